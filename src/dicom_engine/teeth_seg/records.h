#pragma once
// Teeth as records: each tooth of a tooth label volume described by its crown centre, volume and jaw,
// numbered by FDI along the arch, painted back as an FDI label volume, given its display colour, and
// reshaped by the AI's tooth classes when an AI result exists.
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
#include "imaging/masks.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

using imaging::Mask2;
using imaging::Mask3;
using imaging::Point3;

enum class Jaw { upper, lower };
// The jaw of an FDI number: upper for quadrants 1, 2, 5 and 6 (permanent and deciduous), else lower.
Jaw jaw_of(int fdi);

// Crown widths (mm) of positions 1..8 from the midline outward.
inline constexpr std::array<double, 8> UPPER_WIDTH = {8.5, 6.5, 7.5, 7.0, 6.5, 10.0, 9.0, 8.5};
inline constexpr std::array<double, 8> LOWER_WIDTH = {5.4, 5.9, 7.0, 7.0, 7.2, 11.0, 10.5, 10.0};
inline constexpr std::array<double, 2> AI_REACH_MM = {1.0, 4.0};  // how far the AI may widen a tooth: in x and y, in z

// The axial cell of one crown seed with the jaw and crown level of the crown set it came from.
struct Foot {
    Mask2 footprint;          // [y, x] of the working grid
    std::optional<Jaw> jaw;   // none when undecided
    double crown_level = 0.0; // z in volume mm of the middle of the crown layer
};
// Seed label -> its foot, one entry per seed label.
using Feet = std::map<std::int32_t, Foot>;

// One tooth of a tooth label volume.
struct ToothRecord {
    std::int32_t label = 0;   // the tooth's value in the tooth label volume
    Point3 crown_mm{};        // crown centre
    double mm3 = 0.0;         // volume, rounded to 0.1 mm3
    std::optional<Jaw> jaw;
    std::optional<int> fdi;   // quadrant * 10 + position; none for a tooth left unnumbered
};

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

// The display colour (red, green, blue) of an FDI number, each 60..254, the same in every run.
std::array<int, 3> colour(int fdi);

// ---- AI refinement ---------------------------------------------------------------------------------
// An AI label volume: class values [z, y, x] (3 upper teeth, 4 lower teeth; every other value is
// background here), their voxel size and the volume mm of element [0, 0, 0].
using AiLabels = imaging::Placed<std::uint8_t>;

// The AI's upper-teeth and lower-teeth classes resampled (linearly, above 0.5) onto the working grid
// of `shape` [z, y, x], `vsp` and `first`. A voxel both classes claim is lower only.
std::pair<Mask3, Mask3> ai_jaw_masks(const AiLabels& ai, std::array<std::size_t, 3> shape, const Spacing& vsp,
                                     const Point3& first);

// Reshapes an FDI label volume by the AI's teeth: each tooth keeps the AI tooth voxels of its own jaw
// that lie in its watershed basin and within AI_REACH_MM of its own voxels (the largest face-connected
// piece), or its own voxels when that leaves less than MIN_TOOTH_MM3. Returns `fdi` unchanged when
// the AI has no tooth voxel on the grid.
Array3<std::uint8_t> refine_with_ai(Array3<std::uint8_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first);
Array3<std::int32_t> refine_with_ai(Array3<std::int32_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first);

}  // namespace qv::teeth_seg
