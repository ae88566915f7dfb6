#pragma once
// The steps behind the tooth records: each tooth of a tooth label volume described by its crown
// centre, volume and jaw, numbered by FDI along the arch and painted back as an FDI label volume, and
// the AI's jaw classes on the working grid.
//
// Frames: arrays [z, y, x] on one working grid; spacing, first and points (x, y, z) in volume mm
// (x toward the patient's left, y toward posterior, z toward superior).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

using imaging::Mask2;
using imaging::Mask3;

// Crown widths (mm) of positions 1..8 from the midline outward.
inline constexpr std::array<double, 8> UPPER_WIDTH = {8.5, 6.5, 7.5, 7.0, 6.5, 10.0, 9.0, 8.5};
inline constexpr std::array<double, 8> LOWER_WIDTH = {5.4, 5.9, 7.0, 7.0, 7.2, 11.0, 10.5, 10.0};

// The axial cell of one crown seed with the jaw and crown level of the crown set it came from.
struct Foot {
    Mask2 footprint;          // [y, x] of the working grid
    std::optional<Jaw> jaw;   // none when undecided
    double crown_level = 0.0; // z in volume mm of the middle of the crown layer
};
// Seed label -> its foot, one entry per seed label.
using Feet = std::map<std::int32_t, Foot>;

// One record per label of `lab` (0 is no tooth), in ascending label order. The crown centre is the
// mean index of the max(10, n / 5) voxels nearest in z to the crown level (the foot's, else the
// median slice z of the tooth's voxels); a label without a foot gets no jaw. `z_mm` holds the z of
// every slice of the grid.
std::vector<ToothRecord> describe(const Array3<std::int32_t>& lab, const Feet& feet, const Point3& first,
                                  const Spacing& vsp, const std::vector<double>& z_mm);

// The FDI label volume: each record's FDI number where `lab` holds its label (later records paint
// over earlier ones); unnumbered teeth stay 0.
Array3<std::uint8_t> to_fdi(const Array3<std::int32_t>& lab, const std::vector<ToothRecord>& teeth);

// Gives every record a jaw by its crown height: above `occ` (strictly) is upper; without `occ`,
// below arch_z + 25 mm (strictly) is lower; with neither, upper. Overwrites any jaw it finds.
void assign_jaw_side(std::vector<ToothRecord>& teeth, std::optional<double> occ, std::optional<double> arch_z);

// Numbers the upper and the lower teeth by their distance along the arch from the midline, side by
// side, with the crown widths above, so that a missing tooth leaves its number out. Records of no
// jaw move the arch centre but get no number; a side numbers at most positions 1..8.
void number_teeth(std::vector<ToothRecord>& teeth);

// ---- AI refinement ---------------------------------------------------------------------------------
// The AI's upper-teeth and lower-teeth classes resampled (linearly, above 0.5) onto the working grid
// of `shape` [z, y, x], `vsp` and `first`. A voxel both classes claim is lower only.
std::pair<Mask3, Mask3> ai_jaw_masks(const AiLabels& ai, std::array<std::size_t, 3> shape, const Spacing& vsp,
                                     const Point3& first);

}  // namespace qv::teeth_seg
