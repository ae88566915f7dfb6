#pragma once
// The tooth mask split into one label per tooth, grown from the crown seeds.
//
// Frames: arrays [z, y, x] on one working grid; spacing (x, y, z) mm; `z_mm` one z per slice.
#include <optional>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/masks.h"

namespace qv::teeth_seg {

constexpr double ROOT_SIDE_MM = 4.0;    // how far a tooth may reach sideways beyond its crown footprint
constexpr double TOOTH_LEN_MM = 23.0;   // how far a tooth may reach in z from its crown level

// The tooth label volume: the face-connected parts of `mask` holding a seed, flooded from the seeds;
// each tooth then trimmed to the columns near its footprint, to TOOTH_LEN_MM from its crown level
// toward its root (only with `z_mm` and a jaw), to its largest face-connected piece, and dropped under
// MIN_TOOTH_MM3 (teeth_seg.h). Labels are the seed labels, never renumbered; every labelled voxel lies in `mask`.
Array3<std::int32_t> split_teeth(const imaging::Mask3& mask, const Array3<std::int32_t>& seed_im, const Feet& feet,
                                 const Spacing& vsp, const std::optional<std::vector<double>>& z_mm = std::nullopt);

}  // namespace qv::teeth_seg
