#pragma once
// One seed per tooth crown, and the marker watershed that grows labels through a binary mask along
// its distance map (narrow necks become the borders).
//
// Frames: arrays [z, y, x] on one working grid; footprints [y, x]; spacing (x, y, z) mm. Distances,
// heights and connectivities of the filters are in voxels.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/crowns.h"
#include "imaging/masks.h"

namespace qv::teeth_seg {

// The crown voxels of one jaw or one tooth, the jaw (copied into the feet only) and the z (volume mm)
// of the middle of the crown layer.
struct CrownSet {
    imaging::Mask3 crown;
    std::optional<Jaw> jaw;
    double level = 0.0;
};

// The seed image and, per seed label 1 .. K, its foot (records.h): the seed's axial cell with the
// jaw and crown level of its crown set.
struct Seeds {
    Array3<std::int32_t> image;  // 0 no seed, k >= 1 the crown voxels of seed k, labels 1 .. K
    Feet feet;
};

// The crown seeds of the tooth mask: per crown set (or, when `crown_sets` is none, one per crown row),
// its axial footprint cut into cells by a watershed of the footprint's distance map; cells under
// 4 mm2 or with too little enamel dropped; the crown voxels under each remaining cell one label.
// Only vsp's x and y are read.
Seeds seeds(const imaging::Mask3& mask, const Array3<float>& a, double thr_tooth, double thr_enamel,
            const Spacing& vsp, const std::vector<double>& z_mm, const std::vector<CrownRow>& rows,
            const std::optional<std::vector<CrownSet>>& crown_sets = std::nullopt);

// Grows the marker labels (>= 1; 0 none) through the mask's bounding box widened by `pad` voxels
// along the mask's distance map, with 26-connectivity and no watershed line. Labels are the markers'
// own; voxels outside the box are 0, and inside it background voxels are labelled too: the caller
// keeps its own mask's voxels.
Array3<std::int32_t> mask_watershed(const imaging::Mask3& mask, const Array3<std::int32_t>& markers, int pad = 2);

// mask_watershed's labels on the voxels of `mask` (0 elsewhere) for a mask whose every 26-connected
// piece holds a marker, reached faster: the distance map is the whole box's, but each piece is flooded
// on its own box, pieces in parallel. A flood enters another piece only through background, which
// lies above every mask voxel in the relief, so no piece's voxels see another piece's flood.
Array3<std::int32_t> mask_watershed_by_piece(const imaging::Mask3& mask, const Array3<std::int32_t>& markers,
                                             int pad = 2);

}  // namespace qv::teeth_seg
