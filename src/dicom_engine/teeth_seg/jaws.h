#pragma once
// The tooth mask split between the jaws by the bones that hold the teeth, and the crown band of each
// jaw's biting edge as a crown set.
//
// Frames: arrays [z, y, x] on one working grid; spacing, first and arch points in volume mm.
#include <optional>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

constexpr double CROWN_MM = 6.0;  // depth of a crown band, mm

// The mandible grown from the bone near the lower arch, the maxilla from the bone of the box's top
// 8 mm, the tooth voxels in each marked and the whole tooth mask flooded from those marks; then the
// crown bands of both jaws. None (seed from the crown rows instead) without a usable arch, with too
// small a mandible seed, a mandible that leaks upward, or no jaw with enough crown. `thr_enamel` is
// not read.
std::optional<std::vector<CrownSet>> split_jaws(const Array3<float>& a, const imaging::Mask3& mask, const Spacing& vsp,
                                                const imaging::Point3& first, double thr_bone, double thr_tooth,
                                                double thr_enamel, const std::optional<ArchCurve>& arch);

// Per jaw ("lower" first), the CROWN_MM of each column's biting edge of its teeth, brighter than the
// tooth level, with its median z as the crown level; none when neither jaw has enough.
std::optional<std::vector<CrownSet>> crown_bands(const Array3<float>& a, const imaging::Mask3& lower,
                                                 const imaging::Mask3& upper, const Spacing& vsp,
                                                 const imaging::Point3& first, double thr_tooth);

}  // namespace qv::teeth_seg
