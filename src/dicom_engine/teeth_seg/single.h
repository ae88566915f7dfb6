#pragma once
// One tooth from a click on its crown: the teeth steps on a box around the click, long toward the
// tooth's root, with one crown row and one crown set made from the click; and, when that finds
// nothing there, the teeth seeded by balls around clicks.
//
// Frames: arrays [z, y, x]; spacing, first and points (x, y, z) in volume mm, z toward superior.
#include <optional>
#include <vector>

#include "dicom_engine/teeth_seg/auto_teeth.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

constexpr double CLICK_FOOT_MM = 5.5;        // crown footprint radius around a click
constexpr double ONE_TOOTH_SIDE_MM = 12.0;   // half-width of the single-tooth box
constexpr double ONE_TOOTH_DEPTH_MM = 27.0;  // depth of the single-tooth box toward the root

// A tooth chosen in the chart (FDI number) and the point clicked on its crown.
struct Click {
    int fdi = 0;
    Point3 p{};
};

// The tooth `fdi` at the click `p` on its own working grid; none when no tooth lies at the click or
// within 3 mm of it, and the click seeds find none either. `full`, `sp` and `small` as auto_teeth
// takes them.
std::optional<imaging::PlacedMask> one_tooth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                                             int fdi, const Point3& p);

// The teeth marked by the clicks (at least one), tooth k seeded by a 2.5 mm ball around click k and
// numbered by its FDI number, never cut by length.
TeethResult clicked_teeth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                          const std::vector<Click>& clicks);

}  // namespace qv::teeth_seg
