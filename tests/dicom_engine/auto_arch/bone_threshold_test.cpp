#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dicom_engine/auto_arch/bone_threshold.h"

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
    // A small smooth head: air outside, soft tissue, a bone core; a deterministic ripple on each.
    Array3<float> a(40, 40, 40);
    for (std::size_t z = 0; z < 40; ++z)
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 40; ++x) {
                const double dx = x - 19.5, dy = y - 19.5, dz = z - 19.5;
                const double r2 = dx * dx + dy * dy + dz * dz;
                const float ripple = static_cast<float>((x * 7 + y * 13 + z * 3) % 41) - 20.0f;
                a(z, y, x) = (r2 < 64 ? 1900.0f : r2 < 300 ? 1050.0f : -1000.0f) + ripple;
            }
    const double t = bone_threshold(a);
    EXPECT_GT(t, 1100.0);
    EXPECT_LT(t, 1850.0);
}

TEST(BoneThreshold, MatchesTheReferenceToTheBit) {
    // A small head with two ripples, the level computed by a reference written with the array
    // library's own percentile, histogram and float32 rules.
    Array3<float> a(30, 30, 30);
    for (std::size_t z = 0; z < 30; ++z)
        for (std::size_t y = 0; y < 30; ++y)
            for (std::size_t x = 0; x < 30; ++x) {
                const double dx = x - 14.5, dy = y - 14.5, dz = z - 14.5;
                const double r2 = dx * dx + dy * dy + dz * dz;
                const float base = r2 < 36 ? 1900.0f : r2 < 180 ? 1050.0f : -1000.0f;
                const float ripple = static_cast<float>((x * 7 + y * 13 + z * 3) % 41) - 20.0f;
                const float fine = static_cast<float>((x * 5 + y * 11 + z * 17) % 97) * 0.37f;
                a(z, y, x) = (base + ripple) + fine;
            }
    EXPECT_DOUBLE_EQ(bone_threshold(a), 1496.3399658203125);
}

}  // namespace
}  // namespace qv::auto_arch
