#pragma once
// The teeth segmentation: every tooth of the CT in one call, each numbered by FDI (the threshold
// pipeline on a working grid cut around the CT's bright teeth points, reshaped by the AI's teeth when
// an AI result is given), one tooth from a click on its crown, and the pieces its callers share: the
// lower arch in volume mm as the jaw and teeth steps take it, the working grid cut from the CT, its
// grey levels, the tooth records and their colours.
//
// Frames: arrays [z, y, x]; spacing, first and points (x, y, z) in volume mm (x toward the patient's
// left, y toward posterior, z toward superior).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/array.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

using imaging::Point3;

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

// ---- Teeth as records -------------------------------------------------------------------------------
enum class Jaw { upper, lower };
// The jaw of an FDI number: upper for quadrants 1, 2, 5 and 6 (permanent and deciduous), else lower.
Jaw jaw_of(int fdi);

// One tooth of a tooth label volume.
struct ToothRecord {
    std::int32_t label = 0;   // the tooth's value in the tooth label volume
    Point3 crown_mm{};        // crown centre
    double mm3 = 0.0;         // volume, rounded to 0.1 mm3
    std::optional<Jaw> jaw;
    std::optional<int> fdi;   // quadrant * 10 + position; none for a tooth left unnumbered
};

// The display colour (red, green, blue) of an FDI number, each 60..254, the same in every run.
std::array<int, 3> colour(int fdi);

// An AI label volume: class values [z, y, x] (3 upper teeth, 4 lower teeth; every other value is
// background here), their voxel size and the volume mm of element [0, 0, 0].
using AiLabels = imaging::Placed<std::uint8_t>;
inline constexpr std::array<double, 2> AI_REACH_MM = {1.0, 4.0};  // how far the AI may widen a tooth: in x and y, in z

// Reshapes an FDI label volume by the AI's teeth: each tooth keeps the AI tooth voxels of its own jaw
// that lie in its watershed basin and within AI_REACH_MM of its own voxels (the largest face-connected
// piece), or its own voxels when that leaves less than MIN_TOOTH_MM3. Returns `fdi` unchanged when
// the AI has no tooth voxel on the grid.
Array3<std::uint8_t> refine_with_ai(Array3<std::uint8_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first);
Array3<std::int32_t> refine_with_ai(Array3<std::int32_t> fdi, const AiLabels& ai, const Spacing& vsp,
                                    const Point3& first);

// ---- Every tooth at once -------------------------------------------------------------------------------
constexpr bool SPLIT_BY_BONE = true;  // whether auto_teeth splits the jaws by their bone

// The answer of auto_teeth (and of the click path): the FDI label volume on the working grid with
// its spacing and first (a placed mask), the tooth records in ascending label order, the settled
// occlusal level, the grey crop itself and its grey levels.
struct TeethResult {
    Array3<std::uint8_t> labels;
    Spacing spacing{};
    Point3 first{};
    std::vector<ToothRecord> teeth;
    std::optional<double> occ;
    Array3<float> image;
    Levels thresholds;
};

// Seconds spent in each step of one call, for whoever wants to see where the time goes.
struct TeethTimes {
    double crop = 0, levels = 0, rows = 0, mask = 0, jaws = 0, seeds = 0, split = 0, numbering = 0, ai = 0;
};

// `full` the CT [z, y, x] with spacing `sp`; `small` the CT shrunk 4 times per axis as floats;
// `teeth_pts` the centres of the CT's bright teeth voxels (volume mm); `arch_z` the height of the
// automatic lower arch's slice; `occ` the occlusal level; `arch` the automatic arch curve; `ai` a
// finished AI label volume. Always answers a whole result: no teeth gives an empty list and zero
// labels (with no teeth points at all, an empty grid).
TeethResult auto_teeth(const AnyArray3& full, const Spacing& sp, const Array3<float>& small,
                       std::span<const std::array<double, 3>> teeth_pts, std::optional<double> arch_z = std::nullopt,
                       std::optional<double> occ = std::nullopt, const std::optional<ArchCurve>& arch = std::nullopt,
                       const AiLabels* ai = nullptr, TeethTimes* times = nullptr);

// ---- One tooth from a click ----------------------------------------------------------------------------
// The teeth steps on a box around the click, long toward the tooth's root, with one crown row and one
// crown set made from the click; and, when that finds nothing there, the teeth seeded by balls around
// clicks.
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
