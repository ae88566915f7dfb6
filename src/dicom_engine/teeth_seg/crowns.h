#pragma once
// The crowns of a working grid before the teeth are told apart: the slabs of slices that hold each
// jaw's crowns (crown rows) with the bite between them, and the binary tooth mask.
//
// Frames: arrays [z, y, x] on one working grid; `z_mm` holds one z (volume mm) per slice, growing
// with the slice index (z grows toward superior); spacing (x, y, z) mm.
#include <optional>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/records.h"
#include "imaging/masks.h"

namespace qv::teeth_seg {

constexpr double ROOT_MM = 22.0;  // how far beyond a crown row the tooth mask reaches in z, mm

// The slices bottom..top (volume mm, both values of z_mm, both included) holding one layer of crowns.
struct CrownRow {
    double bottom = 0.0, top = 0.0;
    std::optional<Jaw> jaw;  // none: the row carries no jaw
};

struct CrownRows {
    std::vector<CrownRow> rows;  // none, one row without a jaw, or "upper" then "lower"
    std::optional<double> occ;   // z of the bite between the two rows (volume mm)
};

// The crown rows from the per-slice count of enamel-bright voxels of the grey crop `a`: peaks of the
// profile, smoothed over 2 mm, that a deep valley separates give two rows and the bite; otherwise one
// row around the highest peak; nothing when no voxel lies in the enamel band. Only vsp's z is read.
CrownRows crown_rows(const Array3<float>& a, const std::vector<double>& z_mm, double thr_bone, double thr_enamel,
                     const Spacing& vsp);

// Dense voxels (halfway from bone to tooth level) joined by faces to tooth-bright ones, opened by a
// ball of radius 1 voxel, pieces without a tooth-bright voxel left dropped, enclosed cavities filled;
// with rows, only slices within ROOT_MM of a row. `vsp` does not change the result (radii in voxels).
imaging::Mask3 tooth_mask(const Array3<float>& a, const Spacing& vsp, double thr_tooth, double thr_bone,
                          const std::vector<double>& z_mm, const std::vector<CrownRow>& rows);

}  // namespace qv::teeth_seg
