#pragma once
// Every tooth of the CT in one call, each numbered by FDI: the threshold pipeline on a working grid
// cut around the CT's bright teeth points, reshaped by the AI's teeth when an AI result is given.
//
// Frames: arrays [z, y, x]; spacing, first and points (x, y, z) in volume mm, z toward superior.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/array.h"
#include "dicom_engine/teeth_seg/records.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "imaging/placed.h"

namespace qv::teeth_seg {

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

}  // namespace qv::teeth_seg
