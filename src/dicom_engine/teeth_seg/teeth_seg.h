#pragma once
// The teeth segmentation's shared pieces: the lower arch in volume mm as the jaw and teeth steps take
// it, the working grid cut from the CT, and its grey levels.
//
// Frames: arrays [z, y, x]; spacing, first and points (x, y, z) in volume mm.
#include <array>
#include <vector>

#include "core/array.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

constexpr double VOX = 0.3;             // mm, the teeth's working voxel size
constexpr double MIN_TOOTH_MM3 = 30.0;  // smallest tooth kept

// The automatically found lower arch: the height of its axial slice and its points (x, y), in
// volume mm, in curve order.
struct ArchCurve {
    double z = 0.0;
    std::vector<std::array<double, 2>> pts;
};

// The box lo_mm..hi_mm (volume mm, x, y, z) of the CT `full` (spacing `sp`) cut out and shrunk by
// whole factors to about `vox`: each voxel the mean of one block of CT voxels, computed in the CT's
// own type, as 32-bit floats, with the working grid's spacing and the centre of its first block as
// first. The box is clipped to the CT and holds at least one voxel per axis before it is trimmed to
// whole blocks; a box too small for one block on some axis is widened to one block where the CT
// allows it. Reads the box in slabs of 16 blocks along z.
imaging::PlacedGrey crop_and_shrink(const AnyArray3& full, const Spacing& sp, const imaging::Point3& lo_mm,
                                    const imaging::Point3& hi_mm, double vox = VOX);

// The shrink factor of one axis: vox / sp rounded half to even, at least 1.
int shrink_factor(double vox, double sp);

// The grey levels of a working grid: bone (from the whole shrunk CT), tooth and enamel.
struct Levels {
    double bone = 0.0, tooth = 0.0, enamel = 0.0;
};
// `small` is the CT shrunk 4 times as 32-bit floats, `a` a grey crop.
Levels thresholds(const Array3<float>& small, const Array3<float>& a);
// The same from the two whole-CT levels, for callers that have them already.
Levels thresholds(double bone, double tooth0, const Array3<float>& a);

}  // namespace qv::teeth_seg
