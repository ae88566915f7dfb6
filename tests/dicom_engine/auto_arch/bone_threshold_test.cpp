#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dicom_engine/auto_arch/auto_arch.h"

namespace qv::auto_arch {
namespace {

// An array whose even-indexed elements (the ones sampled) hold the given values; every other
// element holds a far value that would move the result if it were read.
Array3<float> sampled(std::initializer_list<std::pair<int, float>> groups) {
    std::vector<float> values;
    for (const auto& [n, v] : groups) values.insert(values.end(), static_cast<std::size_t>(n), v);
    Array3<float> a(2, 2, 2 * values.size());
    for (std::size_t k = 0; k < a.size(); ++k) a.data()[k] = 30000.0f;
    for (std::size_t k = 0; k < values.size(); ++k) a(0, 0, 2 * k) = values[k];
    return a;
}

// A small smooth head of n^3 voxels about the centre: a bone core (1900) inside squared radius
// `core` (voxels^2), soft tissue (1050) inside `soft`, air (-1000) outside, with a deterministic
// ripple on each and, when `fine`, a second finer one.
Array3<float> small_head(std::size_t n, double core, double soft, bool fine) {
    Array3<float> a(n, n, n);
    const double c = static_cast<double>(n) / 2 - 0.5;
    for (std::size_t z = 0; z < n; ++z)
        for (std::size_t y = 0; y < n; ++y)
            for (std::size_t x = 0; x < n; ++x) {
                const double dx = x - c, dy = y - c, dz = z - c;
                const double r2 = dx * dx + dy * dy + dz * dz;
                const float base = r2 < core ? 1900.0f : r2 < soft ? 1050.0f : -1000.0f;
                const float ripple = static_cast<float>((x * 7 + y * 13 + z * 3) % 41) - 20.0f;
                const float second = fine ? static_cast<float>((x * 5 + y * 11 + z * 17) % 97) * 0.37f : 0.0f;
                a(z, y, x) = (base + ripple) + second;
            }
    return a;
}

TEST(BoneThreshold, DecidesWhichValuesTheSplitSees) {
    struct Case {
        const char* what;
        Array3<float> a;
        double expected;
    };
    // Soft tissue at 1000 fills the first of 200 bins over 1000..1500 (2.5 wide): its centre 1001.25
    // is the soft-tissue peak.
    std::vector<Case> cases;
    cases.push_back({"100 candidates: the soft-tissue peak",
                     sampled({{10, -1000.0f}, {300, 1000.0f}, {100, 1500.0f}}), 1001.25});
    cases.push_back({"101 candidates: the split (one value: half a bin above it)",
                     sampled({{10, -1000.0f}, {300, 1000.0f}, {101, 1500.0f}}), 1500.00390625});
    cases.push_back({"a value equal to the peak is no candidate",
                     sampled({{10, -1000.0f}, {300, 1000.0f}, {50, 1001.25f}, {100, 1500.0f}}), 1001.25});
    cases.push_back({"metal beyond the window stays out of the split",
                     sampled({{10, -1000.0f}, {300, 1000.0f}, {120, 1500.0f}, {50, 3500.0f}}), 1500.00390625});
    cases.push_back({"99 tissue samples: the histogram takes every sample",
                     sampled({{300, -1000.0f}, {99, 2000.0f}}), -992.5});
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(bone_threshold(c.a), c.expected) << c.what;

    // With 100 tissue samples they alone form the histogram: the peak sits at their value.
    EXPECT_NEAR(bone_threshold(sampled({{300, -1000.0f}, {100, 2000.0f}})), 2000.0, 0.01);
}

TEST(BoneThreshold, TiedPeaksTakeTheLowerBin) {
    // Bins 0 and 199 tie after smoothing; the lower peak lets the middle cluster into the split,
    // the upper one would leave only the 1500 values.
    const double t = bone_threshold(sampled({{10, -1000.0f}, {200, 1000.0f}, {150, 1200.0f}, {200, 1500.0f}}));
    EXPECT_GT(t, 1200.0);
    EXPECT_LT(t, 1500.0);
}

TEST(BoneThreshold, RefusesAnEmptyArrayInsteadOfReadingPastIt) {
    // No caller passes one, but a shrunk CT of a degenerate series must fail cleanly, not index
    // the 1st percentile of nothing.
    EXPECT_THROW(bone_threshold(Array3<float>(0, 4, 4)), std::invalid_argument);
    // A single sample: its histogram spans 699.5..700.5 and the five-bin smoothing spreads its
    // spike over bins 98 to 102, of which the lowest is the peak.
    EXPECT_DOUBLE_EQ(bone_threshold(sampled({{1, 700.0f}})), 699.9924926757812);
}

TEST(BoneThreshold, LiesBetweenSoftTissueAndBone) {
    const double t = bone_threshold(small_head(40, 64, 300, false));
    EXPECT_GT(t, 1100.0);
    EXPECT_LT(t, 1850.0);
}

TEST(BoneThreshold, MatchesTheReferenceToTheBit) {
    // A small head with both ripples, the level computed by a reference written with the array
    // library's own percentile, histogram and float32 rules.
    EXPECT_DOUBLE_EQ(bone_threshold(small_head(30, 36, 180, true)), 1496.3399658203125);
}

}  // namespace
}  // namespace qv::auto_arch
