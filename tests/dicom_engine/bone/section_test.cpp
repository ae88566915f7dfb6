/*
 * Checks the steps that turn a scan into a grey-level threshold, from geometry to statistics. A
 * plane grid gives the points of a section, sampling reads the nearest voxel at each, smoothing
 * averages the neighbours, and the soft, air and cortical levels are worked out from the resulting
 * pixels. NaN marks a point outside the scan and travels through the whole chain: smoothing
 * spreads it, the levels leave it out, and the bare histogram split refuses it. The tests share no
 * state; each builds a small input whose answer can be worked out by hand, except one that
 * compares a full-size section with stored reference numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bone_fixtures.h"
#include "core/errors.h"
#include "dicom_engine/bone/bone.h"
#include "http/http.h"

namespace qv::bone {
namespace {

using testing::make_volume;
using testing::voxels;

TEST(PlaneGrid, SpansTheSectionWithTheSiteCentreAtRow25Column75) {
    const Vec3 centre{10.0, 20.0, 30.0};
    const Grid g = plane_grid(centre, {0, 1, 0}, {0, 0, 1});
    ASSERT_EQ(g.rows(), 226u);  // not 225: the range's end is one step past 40 mm
    // From -15 to 15 mm in steps of 0.2 is 150 steps, hence 151 columns, with column 75 exactly on
    // the centre.
    ASSERT_EQ(g.cols(), 151u);
    EXPECT_DOUBLE_EQ(g.dd.front(), -5.0);
    // The far ends get a tolerance because 0.2 has no exact binary form, so a value many steps
    // along may be off in its last bits.
    EXPECT_NEAR(g.dd.back(), 40.0, 1e-9);
    EXPECT_DOUBLE_EQ(g.bb.front(), -15.0);
    EXPECT_NEAR(g.bb.back(), 15.0, 1e-9);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(g.at(25, 75)[a], centre[a], 1e-12);
    // Depth runs along -e3, offset along +e2.
    EXPECT_NEAR(g.at(0, 0)[1], 20.0 - 15.0, 1e-12);
    EXPECT_NEAR(g.at(0, 0)[2], 30.0 + 5.0, 1e-12);
    // The last row lies 40 mm below the centre, which fixes the direction of depth at both ends of
    // the grid.
    EXPECT_NEAR(g.at(225, 150)[2], 30.0 - 40.0, 1e-9);
}

// An axis of length 2 doubles the distance between columns, so the grid is in millimetres only
// when the caller passes unit vectors.
TEST(PlaneGrid, UsesTheAxesWithoutNormalising) {
    const Grid g = plane_grid({0, 0, 0}, {2, 0, 0}, {0, 0, 3});
    EXPECT_NEAR(g.at(25, 76)[0], 0.4, 1e-12);   // one step of 0.2 along 2 * x
    EXPECT_NEAR(g.at(26, 75)[2], -0.6, 1e-12);  // one step of 0.2 deeper along 3 * -z
}

TEST(Sample, TakesTheNearestVoxelWithHalvesToEvenAndNaNOutside) {
    auto v = make_volume(3, 3, 3, {1.0, 1.0, 1.0});
    auto& a = voxels(v);
    // Each voxel's value spells its own index, so a swapped axis shows at once: 212 is z 2, y 1, x
    // 2. Points are given as x, y, z while the array is indexed z, y, x.
    for (std::size_t z = 0; z < 3; ++z)
        for (std::size_t y = 0; y < 3; ++y)
            for (std::size_t x = 0; x < 3; ++x) a(z, y, x) = static_cast<std::int16_t>(100 * z + 10 * y + x);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Vec3 p;
        float expected;  // NaN: outside
    };
    // Converting NaN or 1e300 to an integer is undefined in C++, so the last two cases can hold
    // only if the range is tested before the conversion.
    const std::vector<Case> cases = {
        {{0.5, 0.0, 0.0}, 0.0f},            // half-way goes to the even voxel 0
        {{1.5, 0.0, 0.0}, 2.0f},            // and to 2 from 1.5
        {{-0.5, 0.0, 0.0}, 0.0f},           // rounds to 0: inside
        {{-0.6, 0.0, 0.0}, NAN},            // rounds to -1: outside
        {{2.49, 1.0, 2.0}, 212.0f},
        {{3.0, 0.0, 0.0}, NAN},             // index equal to the size is outside
        {{0.0, 2.5, 0.0}, 20.0f},
        {{0.0, 0.0, 2.6}, NAN},
        {{nan, 0.0, 0.0}, NAN},
        {{1e300, 0.0, 0.0}, NAN},
    };
    std::vector<Vec3> points;
    for (const Case& c : cases) points.push_back(c.p);
    const std::vector<float> got = sample(v, points);
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // NaN compares unequal even to itself, so an expected NaN needs its own test.
        if (std::isnan(cases[k].expected))
            EXPECT_TRUE(std::isnan(got[k])) << "point " << k << " should be outside, got " << got[k];
        else
            EXPECT_EQ(got[k], cases[k].expected) << "point " << k;
    }
}

TEST(Sample, DividesBySpacingPerAxis) {
    auto v = make_volume(2, 2, 4, {0.5, 2.0, 3.0});
    voxels(v)(1, 1, 3) = 77;
    // The first point divides to x 1.5 / 0.5 = 3, y 2 / 2 = 1, z 3 / 3 = 1, the marked voxel. In
    // the second, z is 1.4 / 3 = 0.47 and rounds to slice 0, which is inside the scan but
    // unmarked.
    const std::vector<Vec3> points = {{1.5, 2.0, 3.0}, {1.5, 2.0, 1.4}};
    const auto got = sample(v, points);
    EXPECT_EQ(got[0], 77.0f);
    EXPECT_EQ(got[1], 0.0f);
}

TEST(SectionImage, WhollyOutsideTheScanIsAllNaN) {
    const auto v = make_volume(4, 4, 4, {1.0, 1.0, 1.0}, 500);
    // The grid reaches down to z = 460 mm while the last voxel centre is at 3 mm. The section
    // keeps its full size and no error is raised at this stage.
    const Section img = section_image(v, plane_grid({500.0, 500.0, 500.0}, {1, 0, 0}, {0, 0, 1}));
    ASSERT_EQ(img.rows, 226u);
    ASSERT_EQ(img.cols, 151u);
    for (float p : img.pixels) ASSERT_TRUE(std::isnan(p));
}

TEST(Smooth, ReplicatesTheBorderAndSpreadsNaNToItsNeighbours) {
    Section row(1, 3);
    row.pixels = {1.0f, 2.0f, 3.0f};
    const Section s = smooth(row);
    // Every window of the single row sees the row three times.
    EXPECT_FLOAT_EQ(s(0, 0), (3.0f * (1 + 1 + 2)) / 9.0f);
    EXPECT_FLOAT_EQ(s(0, 1), 2.0f);
    EXPECT_FLOAT_EQ(s(0, 2), (3.0f * (2 + 3 + 3)) / 9.0f);

    Section one(1, 1, 7.0f);
    // All nine samples of the window are the one pixel. The tolerance allows for rounding when
    // ninths are summed.
    EXPECT_NEAR(smooth(one)(0, 0), 7.0f, 1e-5);

    Section img(5, 5, 10.0f);
    img(1, 1) = NAN;
    const Section t = smooth(img);
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t c = 0; c < 5; ++c) {
            // Only the pixels within one step of (1, 1) may turn NaN. A running sum would carry
            // the NaN on to later pixels, and the exact 10 expected there rules that out.
            const bool near = r <= 2 && c <= 2;
            EXPECT_EQ(std::isnan(t(r, c)), near) << "pixel " << r << "," << c;
            if (!near) {
                EXPECT_FLOAT_EQ(t(r, c), 10.0f);
            }
        }
}

// The NaN row doubles the pixel count without adding a usable value, so a level that counted
// pixels instead of finite values would accept 99.
Section values_image(const std::vector<float>& values) {
    // One row holding the values, the rest NaN (never counted).
    Section img(2, values.size(), NAN);
    for (std::size_t c = 0; c < values.size(); ++c) img(0, c) = values[c];
    return img;
}

// Expands pairs of count and value into a flat list, in the order given.
std::vector<float> repeat(std::initializer_list<std::pair<int, float>> groups) {
    std::vector<float> out;
    for (const auto& [n, v] : groups) out.insert(out.end(), static_cast<std::size_t>(n), v);
    return out;
}

TEST(SoftLevel, NeedsOneHundredFiniteValues) {
    EXPECT_DOUBLE_EQ(soft_level(values_image(repeat({{100, 900.0f}}))), 900.0);
    try {
        // Caught by hand instead of with EXPECT_THROW because the refusal's kind and sentence are
        // checked too.
        soft_level(values_image(repeat({{99, 900.0f}})));
        FAIL() << "99 finite values must be refused";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 400);
        EXPECT_EQ(e.refusal.sentence, "Crown is outside the scan.");
    }
    EXPECT_THROW(air_level(values_image(repeat({{99, 900.0f}}))), Refused);
    EXPECT_THROW(cortical_threshold(values_image(repeat({{99, 900.0f}}))), Refused);
}

TEST(SoftLevel, LeavesOutValuesMoreThan500BelowTheMedian) {
    struct Case {
        float low;
        double expected;
    };
    // The median of all is 1000; a value exactly 500 below it stays in the second median.
    const std::vector<Case> cases = {{500.0f, 1000.0}, {499.0f, 1050.0}};
    // Of the 100 values the 50th and 51st are both 1000, so the cut lies at 500. A low value of
    // 500 stays and the median is still 1000; at 499 the ten low values drop out, and the middle
    // pair of the remaining 90 is 1000 and 1100, giving 1050.
    for (const Case& c : cases) {
        const Section img = values_image(repeat({{10, c.low}, {45, 1000.0f}, {45, 1100.0f}}));
        EXPECT_DOUBLE_EQ(soft_level(img), c.expected) << "low value " << c.low;
        EXPECT_DOUBLE_EQ(air_level(img), c.expected - 500.0);
    }
}

TEST(CorticalThreshold, ChoosesTheValuesOfTheSplit) {
    struct Case {
        const char* what;
        std::vector<float> values;
        double lo, hi;  // the threshold lies strictly inside (lo, hi), or equals lo when lo == hi
    };
    // More than 100 values above the soft level are needed for a split, and metal is left out only
    // if more than 100 remain without it. In the last case 100 + 1 values reach that count; if
    // 3000 were taken as metal, the 9000s would join and pull the split above 3000.
    const std::vector<Case> cases = {
        {"100 above the soft level: the soft level itself",
         repeat({{300, 1000.0f}, {50, 1500.0f}, {50, 1800.0f}}), 1000.0, 1000.0},
        {"101 above: the split between them", repeat({{300, 1000.0f}, {50, 1500.0f}, {51, 1800.0f}}), 1500.0,
         1800.0},
        {"too few below metal: metal joins the split", repeat({{300, 1000.0f}, {50, 1500.0f}, {51, 5000.0f}}),
         1500.0, 5000.0},
        {"enough below metal: metal is left out",
         repeat({{400, 1000.0f}, {60, 1500.0f}, {60, 1800.0f}, {60, 5000.0f}}), 1500.0, 1800.0},
        {"exactly soft + 2000 counts as below metal",
         repeat({{300, 1000.0f}, {100, 1500.0f}, {1, 3000.0f}, {10, 9000.0f}}), 1500.0, 3000.0},
    };
    for (const Case& c : cases) {
        const double t = cortical_threshold(values_image(c.values));
        if (c.lo == c.hi)
            EXPECT_DOUBLE_EQ(t, c.lo) << c.what;
        else {
            EXPECT_GT(t, c.lo) << c.what;
            EXPECT_LT(t, c.hi) << c.what;
        }
    }
}

TEST(Otsu2, SplitsAsTheHistogramRuleSays) {
    struct Case {
        const char* what;
        std::vector<float> values;
        double expected;
    };
    std::vector<float> squares;
    for (int i = 0; i < 300; ++i) squares.push_back(static_cast<float>((i * i) % 997) * 1.5f + 200.25f);
    // The sizes of the two clusters do not move the split. Equal values give a level just above
    // themselves, so none of them exceeds it, and an empty list gives a finite number instead of
    // throwing.
    const std::vector<Case> cases = {
        {"two equal clusters: middle of the empty run", repeat({{50, 0.0f}, {50, 100.0f}}), 50.0},
        {"two unequal clusters", repeat({{30, 0.0f}, {70, 100.0f}}), 50.0},
        {"all equal: half a bin above", repeat({{7, 1234.5f}}), 1234.50390625},
        {"empty", {}, 0.50390625},
        {"spread values", squares, 947.25},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(otsu2(c.values), c.expected) << c.what;

    // The values are multiples of 0.25 that a float holds exactly, so both element types must give
    // the same split.
    std::vector<double> squares64(squares.begin(), squares.end());
    EXPECT_DOUBLE_EQ(otsu2(squares64), 947.25);
}

TEST(GreyLevels, MatchAReferenceSectionToTheBit) {
    // Soft tissue with a ripple, a cancellous block under a cortical band, an air pocket and four
    // columns outside the scan; levels from a reference written with the array library's rules.
    Section img(226, 151);
    // The order of the assignments matters: the cortical band overwrites the top of the cancellous
    // block, and the NaN columns come last so that nothing covers them.
    for (int r = 0; r < 226; ++r)
        for (int c = 0; c < 151; ++c) {
            float v = static_cast<float>(40.0 + ((r * 37 + c * 91) % 113) - 56.0);
            if (r > 60 && r < 200 && c > 50 && c < 100) v = 500.0f + static_cast<float>((r * 3 + c * 7) % 29);
            if (r > 60 && r < 70 && c > 50 && c < 100) v = 1500.25f;
            if (r > 100 && r < 120 && c > 110 && c < 140) v = -1000.0f;
            if (c < 4) v = NAN;
            img(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) = v;
        }
    // Smoothing widens the four NaN columns to five, since the window of column 4 touches column
    // 3.
    const Section s = smooth(img);
    double sum = 0;
    for (float v : s.pixels)
        if (!std::isnan(v)) sum += v;
    // The sum is kept in double. One last-bit step of a float near 42 is about 3.8e-6, more than
    // the tolerance, so even a single such pixel rounded differently shows.
    EXPECT_NEAR(sum, 4410147.251331329, 1e-6);
    EXPECT_DOUBLE_EQ(soft_level(s), 41.77777862548828);
    EXPECT_DOUBLE_EQ(air_level(s), 41.77777862548828 - 500.0);
    // The level falls between the ripple's highest value, 96, and the block's lowest, 500: the
    // split parts soft tissue from all bone, not cancellous from cortical.
    EXPECT_DOUBLE_EQ(cortical_threshold(s), 275.45452880859375);
}

// This is a plain invalid_argument, not a Refused with a sentence for the user, so callers must
// drop NaN before they split.
TEST(Otsu2, RefusesNonFiniteValues) {
    const std::vector<float> values = {1.0f, NAN, 3.0f};
    EXPECT_THROW(otsu2(values), std::invalid_argument);
}

}  // namespace
}  // namespace qv::bone
