#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bone_fixtures.h"
#include "core/errors.h"
#include "dicom_engine/bone/bone.h"
#include "http/http.h"

namespace qv::bone {
namespace {

using testing::Block;
using testing::block_volume;

// Volumes of 0.2 mm voxels, 32 x 6 x 48 mm, soft tissue 1000. A lower ridge along y: cortex 2500
// from x 12 to 20 mm up to z 30.8, cancellous 1200 inside it up to z 29, and a crest of cortex
// narrowed to x 14..18 from z 30.8 to 34. Sections through (16, 3, z) with e2 = +x, e3 = +z.
constexpr double VOXEL = 0.2;
constexpr std::size_t NX = 160, NY = 30, NZ = 240;
constexpr double THR = 1800.0;
constexpr double TOL = 1e-9;  // mm: points are sums of a few grid steps

const Vec3 E1{0, 1, 0}, E2{1, 0, 0}, E3{0, 0, 1};

const sessions::Volume& ridge() { return testing::ridge_volume(); }

void expect_point(const Vec3& got, const Vec3& expected, const std::string& what) {
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], expected[a], TOL) << what << " component " << a << ": expected (" << expected[0] << ", "
                                              << expected[1] << ", " << expected[2] << ") mm";
}

bool has_warning(const Measurement& m, const std::string& start) {
    return std::any_of(m.warnings.begin(), m.warnings.end(),
                       [&](const std::string& w) { return w.rfind(start, 0) == 0; });
}

TEST(Measure, ReadsTheRidgeUnderTheCrown) {
    const Measurement m = measure(ridge(), {16, 3, 44}, E1, E2, E3, THR);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.threshold, 1800.0);
    EXPECT_EQ(m.crest_depth_mm, 10.0) << "crest 10 mm below the crown centre";
    EXPECT_EQ(m.height_mm, 24.0) << "bone from z 34 down to z 10";
    expect_point(m.crest, {16, 3, 34}, "crest");
    expect_point(m.end, {16, 3, 10}, "end");
    struct Level {
        double level, width, lingual_x, buccal_x, z;
    };
    // 4 mm wide in the narrowed crest, 8 mm below it. The row of 1.5 mm lies half-way between two
    // rows and is rounded to the deeper one (82.50000000000007 rows from the first).
    const std::vector<Level> levels = {{1.5, 4.0, 14, 18, 32.4}, {2.0, 4.0, 14, 18, 32.0}, {4.0, 8.0, 12, 20, 30.0},
                                       {6.0, 8.0, 12, 20, 28.0}, {8.0, 8.0, 12, 20, 26.0}};
    ASSERT_EQ(m.widths.size(), levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const Width& w = m.widths[k];
        EXPECT_EQ(w.level_mm, levels[k].level);
        EXPECT_EQ(w.width_mm, levels[k].width) << "width at " << levels[k].level << " mm below the crest";
        EXPECT_NEAR(w.lingual[0], levels[k].lingual_x, TOL);
        EXPECT_NEAR(w.buccal[0], levels[k].buccal_x, TOL);
        EXPECT_NEAR(w.buccal[2], levels[k].z, TOL) << "depth of the level " << levels[k].level;
        EXPECT_NEAR(w.lingual[2], levels[k].z, TOL);
        EXPECT_NEAR(w.buccal[1], 3.0, TOL);
    }
    ASSERT_TRUE(m.min_width_mm);
    EXPECT_EQ(*m.min_width_mm, 4.0);
    // The cylinder's 51 depths: 25 in the crest's cortex (2500), 26 in cancellous bone (1200).
    EXPECT_EQ(m.density_mean, 1837.0);
    EXPECT_EQ(m.density_sd, 650.0);
    EXPECT_EQ(m.misch_class, "D1");
    EXPECT_FALSE(m.sinus_floor) << "a lower site has no sinus floor";
    EXPECT_EQ(m.warnings, std::vector<std::string>{NERVE_WARNING});
}

TEST(Measure, WarnsAtTheCrestTheMetalAndTheDepthLimit) {
    struct Case {
        const char* what;
        sessions::Volume volume;
        Vec3 centre;
        const char* warning;
        double crest_depth, height;
    };
    std::vector<Case> cases;
    cases.push_back({"crown centre below the crest", ridge(), {16, 3, 30},
                     "Crown centre is at or below the crest", -4.0, 24.0});
    cases.push_back({"metal on the axis",
                     block_volume(NZ, NY, NX, VOXEL, 1000,
                                  {{12, 20, -1e9, 1e9, 10, 34, 2500}, {15, 17, -1e9, 1e9, 20, 22, 4500}}),
                     {16, 3, 44}, "Metal or a restored tooth is on the crown axis", 10.0, 24.0});
    cases.push_back({"bone beyond the 40 mm section",
                     block_volume(NZ, NY, NX, VOXEL, 1000, {{12, 20, -1e9, 1e9, 0, 34, 2500}}), {16, 3, 44},
                     "Height reached the 40 mm search limit.", 10.0, 30.0});
    for (const Case& c : cases) {
        const Measurement m = measure(c.volume, c.centre, E1, E2, E3, THR);
        ASSERT_TRUE(m.found) << c.what;
        EXPECT_EQ(m.warnings.front(), NERVE_WARNING) << c.what;
        EXPECT_TRUE(has_warning(m, c.warning)) << c.what;
        EXPECT_EQ(m.warnings.size(), 2u) << c.what;
        EXPECT_EQ(m.crest_depth_mm, c.crest_depth) << c.what;
        EXPECT_EQ(m.height_mm, c.height) << c.what;
    }
}

TEST(Measure, SkipsWidthLevelsDeeperThanTheHeight) {
    const auto v = block_volume(NZ, NY, NX, VOXEL, 1000, {{12, 20, -1e9, 1e9, 29, 34, 2500}});
    const Measurement m = measure(v, {16, 3, 44}, E1, E2, E3, THR);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.height_mm, 5.0);
    std::vector<double> levels;
    for (const Width& w : m.widths) levels.push_back(w.level_mm);
    EXPECT_EQ(levels, (std::vector<double>{1.5, 2.0, 4.0}));
    // The height is 5.0000000000000036 mm in the grid's depths, so the cylinder's half-open range of
    // depths holds 27 values, the last 5.2 mm deep in the soft tissue under the block.
    EXPECT_EQ(m.density_mean, 2444.0) << "26 depths of 2500 and one of 1000";
    EXPECT_EQ(m.density_sd, 283.0);
}

TEST(Measure, TakesTheNearestBoneColumnLinguallyOnATie) {
    // Air splits the ridge along the crown axis: bone columns end 1.2 mm either side of it.
    const auto v = block_volume(NZ, NY, NX, VOXEL, 1000,
                                {{12, 20, -1e9, 1e9, 10, 34, 2500}, {15.2, 16.8, -1e9, 1e9, 10, 34, 0}});
    const Measurement m = measure(v, {16, 3, 44}, E1, E2, E3, THR);
    ASSERT_TRUE(m.found);
    ASSERT_GE(m.warnings.size(), 2u);
    EXPECT_EQ(m.warnings[1], "Crown axis misses the bone by 1.2 mm: height was taken at the nearest bone.");
    expect_point(m.crest, {14.8, 3, 34}, "crest moved to the lingual bone");
    expect_point(m.end, {14.8, 3, 10}, "end");
    ASSERT_FALSE(m.widths.empty());
    // Widths stay on the crown axis and measure the lingual run, which holds the axis column.
    EXPECT_EQ(m.widths[0].width_mm, 2.8);
    EXPECT_NEAR(m.widths[0].lingual[0], 12.0, TOL);
    EXPECT_NEAR(m.widths[0].buccal[0], 14.8, TOL);
}

TEST(Measure, AnswersNotFoundOrOutsideTheScan) {
    const Measurement none = measure(ridge(), {16, 3, 44}, E1, E2, E3, 5000.0);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.threshold, 5000.0);
    EXPECT_EQ(none.warnings, std::vector<std::string>{"No bone outline found under this crown centre."});

    const Measurement zero = measure(ridge(), {16, 3, 44}, E1, E2, E3, 0.0);
    EXPECT_EQ(zero.threshold, 0.0) << "a sent 0 is used as sent";

    const Vec3 far{500, 500, 500};
    EXPECT_FALSE(measure(ridge(), far, E1, E2, E3, THR).found) << "a sent threshold needs no grey level";
    try {
        measure(ridge(), far, E1, E2, E3, std::nullopt);
        FAIL() << "an automatic threshold outside the scan must be refused";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 400);
        EXPECT_EQ(e.refusal.sentence, "Crown is outside the scan.");
    }
}

TEST(Measure, FindsTheAutomaticThresholdBetweenSoftTissueAndCortex) {
    const Measurement m = measure(ridge(), {16, 3, 44}, E1, E2, E3, std::nullopt);
    ASSERT_TRUE(m.found);
    EXPECT_GT(m.threshold, 1000.0);
    EXPECT_LT(m.threshold, 2500.0);
}

TEST(Measure, FindsTheSinusFloorAboveAnUpperSite) {
    // An upper ridge (x 12..20, z 10..20) under an air space (x 10..22, z 20.2..30); the crown
    // lies below at z 5 and e3 points down.
    const auto v = block_volume(NZ, NY, NX, VOXEL, 1000,
                                {{12, 20, -1e9, 1e9, 10, 20, 2500}, {10, 22, -1e9, 1e9, 20.2, 30, 0}});
    const Measurement m = measure(v, {16, 3, 5}, E1, E2, {0, 0, -1}, THR);
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.crest_depth_mm, 5.0);
    // The air above darkens the ridge's top row in the smoothed section: the height ends 0.2 mm short.
    EXPECT_EQ(m.height_mm, 9.8);
    ASSERT_TRUE(m.sinus_floor) << "the air space above the ridge is the sinus";
    // The smoothed air reaches down to the first voxel row of the air space beside the ridge.
    EXPECT_NEAR((*m.sinus_floor)[2], 20.2, TOL) << "sinus floor height";
    EXPECT_NEAR((*m.sinus_floor)[1], 3.0, TOL);
    EXPECT_LT((*m.sinus_floor)[0], 12.0) << "lowest air lies beside the ridge's top";
}

// A drawn section: rippled soft tissue, a ridge of cortex round cancellous bone with a canal hole,
// a far bone part beyond the wall search, air over the crown and a dense block off the axis. The
// volume repeats it along y in 0.2 mm voxels so that the section through (15, 2, 40) samples it
// pixel for pixel. The expected answers come from a reference written with the array library.
sessions::Volume drawn_section_volume() {
    auto v = testing::make_volume(226, 21, 151, {0.2, 0.2, 0.2});
    auto& a = testing::voxels(v);
    for (int r = 0; r < 226; ++r)
        for (int c = 0; c < 151; ++c) {
            int value = 40 + ((r * 37 + c * 91) % 61) - 30;
            const int taper = std::max(0, 90 - r) / 2;
            const bool ridge = r >= 70 && r <= 200 && std::abs(c - 80) <= 22 - taper;
            const bool inner = r >= 75 && r <= 195 && std::abs(c - 80) <= 18 - taper;
            if (ridge) value = 500 + (r * 3 + c * 7) % 29;
            if (ridge && !inner) value = 1500 + (r * 11 + c * 5) % 41;
            if (r >= 150 && r <= 156 && std::abs(c - 84) <= 3) value = 100;
            if (r >= 40 && r <= 120 && c >= 2 && c <= 12) value = 1600;
            if (r <= 12) value = -1000;
            if (r >= 30 && r <= 35 && c >= 60 && c <= 66) value = 2600;
            for (std::size_t y = 0; y < 21; ++y)
                a(static_cast<std::size_t>(225 - r), y, static_cast<std::size_t>(c)) = static_cast<std::int16_t>(value);
        }
    return v;
}

TEST(Measure, MatchesTheReferenceOnADrawnSection) {
    struct WidthCase {
        double level, width, buccal_x, lingual_x, z;
    };
    struct Case {
        const char* what;
        std::optional<double> thr;
        double threshold, height, crest_depth, crest_z, end_z, mean, sd;
        std::vector<WidthCase> widths;
    };
    const std::vector<Case> cases = {
        {"automatic threshold", std::nullopt, 789.5, 26.0, 9.0, 30.999999999999986, 4.9999999999999645, 615.0, 306.0,
         {{1.5, 6.4, 19.199999999999932, 12.799999999999955, 29.399999999999984},
          {2.0, 6.8, 19.39999999999993, 12.599999999999955, 28.999999999999986},
          {4.0, 8.8, 20.399999999999928, 11.599999999999959, 26.999999999999986},
          {6.0, 8.8, 20.399999999999928, 11.599999999999959, 24.999999999999982},
          {8.0, 8.8, 20.399999999999928, 11.599999999999959, 22.99999999999998}}},
        {"threshold in the cortex only", 1200.0, 1200.0, 25.6, 9.2, 30.799999999999986, 5.199999999999967, 597.0,
         279.0,
         {{1.5, 6.4, 19.199999999999932, 12.799999999999955, 29.199999999999985},
          {2.0, 6.8, 19.39999999999993, 12.599999999999955, 28.799999999999986},
          {4.0, 8.4, 20.19999999999993, 11.799999999999958, 26.799999999999983},
          {6.0, 8.4, 20.19999999999993, 11.799999999999958, 24.799999999999983},
          {8.0, 8.4, 20.19999999999993, 11.799999999999958, 22.79999999999998}}},
    };
    const sessions::Volume v = drawn_section_volume();
    for (const Case& c : cases) {
        const Measurement m = measure(v, {15, 2, 40}, E1, E2, E3, c.thr);
        ASSERT_TRUE(m.found) << c.what;
        EXPECT_EQ(m.threshold, c.threshold) << c.what;
        EXPECT_EQ(m.height_mm, c.height) << c.what;
        EXPECT_EQ(m.crest_depth_mm, c.crest_depth) << c.what;
        expect_point(m.crest, {14.999999999999947, 2.0, c.crest_z}, c.what);
        expect_point(m.end, {14.999999999999947, 2.0, c.end_z}, c.what);
        EXPECT_EQ(m.density_mean, c.mean) << c.what;
        EXPECT_EQ(m.density_sd, c.sd) << c.what;
        EXPECT_EQ(m.warnings, std::vector<std::string>{NERVE_WARNING}) << c.what;
        ASSERT_EQ(m.widths.size(), c.widths.size()) << c.what;
        for (std::size_t k = 0; k < c.widths.size(); ++k) {
            EXPECT_EQ(m.widths[k].level_mm, c.widths[k].level) << c.what;
            EXPECT_EQ(m.widths[k].width_mm, c.widths[k].width) << c.what << " at level " << c.widths[k].level;
            EXPECT_NEAR(m.widths[k].buccal[0], c.widths[k].buccal_x, TOL) << c.what;
            EXPECT_NEAR(m.widths[k].lingual[0], c.widths[k].lingual_x, TOL) << c.what;
            EXPECT_NEAR(m.widths[k].buccal[2], c.widths[k].z, TOL) << c.what;
        }
    }
}

TEST(MischClass, ClassesTheMeanAtItsLimits) {
    struct Case {
        double value;
        const char* expected;
    };
    const std::vector<Case> cases = {{1250.1, "D1"}, {1250.0, "D2"}, {850.0, "D2"},  {849.6, "D3"},
                                     {350.0, "D3"},  {349.9, "D4"},  {150.0, "D4"},  {149.9, "Below D4"},
                                     {0.0, "Below D4"}};
    for (const Case& c : cases) EXPECT_EQ(misch_class(c.value), c.expected) << "mean " << c.value;
}

TEST(ImplantCheck, MeasuresTheWallsAlongTheImplant) {
    struct Case {
        const char* what;
        Vec3 platform;
        double diameter, length;
        std::optional<double> buccal, lingual;
        double outside;
    };
    // The crest's top row is narrowed to 3.6 mm by the smoothing; below it the crest is 4 mm wide.
    const std::vector<Case> cases = {
        {"platform at the crest", {16, 3, 34}, 3.0, 10.0, 0.3, 0.3, 0.0},
        {"platform 3 mm above the crest", {16, 3, 37}, 3.0, 10.0, 0.3, 0.3, 3.0},
        {"implant wider than the crest", {16, 3, 34}, 6.0, 10.0, -1.2, -1.2, 0.0},
        {"off the ridge: no bone at the axis", {23, 3, 34}, 3.0, 8.5, std::nullopt, std::nullopt, 8.6},
        // The row at 10 mm lies at 10.000000000000014 mm in the grid, beyond an implant of exactly 10.
        {"exactly 10 mm long", {23, 3, 34}, 3.0, 10.0, std::nullopt, std::nullopt, 10.0},
        {"longer than the section", {16, 3, 34}, 3.0, 45.0, 0.3, 0.3, 16.0},
        {"far longer than the section", {16, 3, 34}, 3.0, 100.0, 0.3, 0.3, 16.0},
        {"negative length examines nothing", {16, 3, 34}, 3.0, -1.0, std::nullopt, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        const WallCheck w = implant_check(ridge(), c.platform, E2, E3, c.diameter, c.length, THR);
        ASSERT_TRUE(w.found) << c.what;
        EXPECT_EQ(w.threshold, 1800.0);
        EXPECT_EQ(w.buccal_min_mm, c.buccal) << c.what << ": buccal wall";
        EXPECT_EQ(w.lingual_min_mm, c.lingual) << c.what << ": lingual wall";
        EXPECT_EQ(w.length_outside_bone_mm, c.outside) << c.what << ": length outside bone";
    }
    const WallCheck none = implant_check(ridge(), {16, 3, 34}, E2, E3, 3.0, 10.0, 5000.0);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.threshold, 5000.0);
    EXPECT_THROW(implant_check(ridge(), {500, 500, 500}, E2, E3, 3.0, 10.0, std::nullopt), Refused);
    EXPECT_FALSE(implant_check(ridge(), {500, 500, 500}, E2, E3, 3.0, 10.0, THR).found);
}

TEST(SinusGap, SignedDistancesToTheBodyAndTheZone) {
    struct Case {
        const char* what;
        AirPoint p;
        double radius, length, lateral, apical;
        double gap, zone;
    };
    const std::vector<Case> cases = {
        {"inside the body", {5, 1}, 2, 10, 0, 0, -1.0, -1.0},
        {"beside the body", {5, 3}, 2, 10, 0, 0, 1.0, 1.0},
        {"below the apex", {12, 1}, 2, 10, 0, 0, 2.0, 2.0},
        {"inside the lateral margin", {5, 3}, 2, 10, 2, 0, 1.0, -1.0},
        {"beyond the apex's rim", {13, 6}, 2, 10, 0, 0, 5.0, 5.0},
        {"beyond the cone's tip", {13, 0}, 2, 10, 0, 2, 3.0, 1.0},
        {"inside the cone", {11.5, 0}, 2, 10, 0, 2, 1.5, -std::sqrt(0.125)},
    };
    for (const Case& c : cases) {
        const std::vector<AirPoint> air{c.p};
        EXPECT_NEAR(gap(air, c.radius, c.length), c.gap, 1e-5) << c.what;
        EXPECT_NEAR(zone_gap(air, c.radius + c.lateral, c.length, c.apical), c.zone, 1e-5) << c.what;
    }
    // The nearest point wins; a zone without width or length is still a distance.
    const std::vector<AirPoint> two{{20, 0}, {12, 0}};
    EXPECT_DOUBLE_EQ(gap(two, 2, 10), 2.0);
    EXPECT_NEAR(zone_gap(std::vector<AirPoint>{{4, 3}}, 0, 0, 0), 5.0, 1e-5);
}

// Volumes of 0.5 mm voxels (the box step), 32 x 10 x 30 mm of soft tissue, implant platform at
// (16, 5, 20) pointing up: the body runs down along -z. Box offsets run along e1 = +y and e2 = +x.
constexpr double BOX_VOXEL = 0.5;
const Vec3 PLATFORM{16, 5, 20};

sessions::Volume box_volume(std::initializer_list<Block> air) {
    auto v = block_volume(60, 20, 64, BOX_VOXEL, 1000, {});
    auto& a = testing::voxels(v);
    for (const Block& b : air)
        for (std::size_t z = 0; z < 60; ++z)
            for (std::size_t y = 0; y < 20; ++y)
                for (std::size_t x = 0; x < 64; ++x)
                    if (x * BOX_VOXEL >= b.x0 - 1e-9 && x * BOX_VOXEL <= b.x1 + 1e-9 && y * BOX_VOXEL >= b.y0 - 1e-9 &&
                        y * BOX_VOXEL <= b.y1 + 1e-9 && z * BOX_VOXEL >= b.z0 - 1e-9 && z * BOX_VOXEL <= b.z1 + 1e-9)
                        a(z, y, x) = b.value;
    return v;
}

TEST(ImplantSinus, MeasuresTheDistanceToAir) {
    struct Case {
        const char* what;
        sessions::Volume volume;
        Vec3 e2, e3;
        double length, lateral, apical;
        bool found;
        double gap, zone;
    };
    const Block slab{-1e9, 1e9, -1e9, 1e9, 6, 8, 0};       // air 12 to 14 mm below the platform
    const Block beside{19, 22, -1e9, 1e9, 12, 18, 0};      // air from 3 mm beside the axis
    const Block shallow{-1e9, 1e9, -1e9, 1e9, 18.5, 20, 0};  // air less than 2 mm below the platform
    auto axis_air = [](int n) {
        // n air voxels on the axis from 12 mm below the platform, one box point each.
        return Block{16, 16, 5, 5, 20 - 12 - 0.5 * (n - 1), 8, 0};
    };
    std::vector<Case> cases;
    cases.push_back({"air below the apex", box_volume({slab}), E2, E3, 10, 0, 0, true, 2.0, 2.0});
    cases.push_back({"a cone nearer the air", box_volume({slab}), E2, E3, 10, 0, 1, true, 2.0, 1.0});
    cases.push_back({"air beside the body", box_volume({beside}), E2, E3, 10, 0, 0, true, 1.0, 1.0});
    cases.push_back({"air inside the zone's margin", box_volume({beside}), E2, E3, 10, 2, 0, true, 1.0, -1.0});
    cases.push_back({"axes rebuilt from a skewed, scaled pair", box_volume({beside}), {1, 0, 0.5}, {0, 0, 2}, 10, 2,
                     0, true, 1.0, -1.0});
    cases.push_back({"air within 2 mm of the platform is ignored", box_volume({shallow}), E2, E3, 10, 0, 0, false,
                     0, 0});
    cases.push_back({"11 air points are too few", box_volume({axis_air(11)}), E2, E3, 15, 0, 0, false, 0, 0});
    cases.push_back({"12 air points answer", box_volume({axis_air(12)}), E2, E3, 15, 0, 0, true, -2.0, -2.0});
    for (const Case& c : cases) {
        const SinusDistance s = implant_sinus(c.volume, PLATFORM, c.e2, c.e3, 4.0, c.length, c.lateral, c.apical);
        EXPECT_EQ(s.found, c.found) << c.what;
        if (!s.found || !c.found) continue;
        EXPECT_EQ(s.gap, c.gap) << c.what << ": gap in mm";
        EXPECT_EQ(s.zone_gap, c.zone) << c.what << ": zone gap in mm";
    }
}

TEST(ImplantSinus, RefusesAxesWithoutAFrameAndSitesOutsideTheScan) {
    const auto v = box_volume({});
    struct Case {
        Vec3 platform, e2, e3;
    };
    const std::vector<Case> cases = {
        {PLATFORM, E2, {0, 0, 0}}, {PLATFORM, {0, 0, 3}, E3}, {{500, 500, 500}, E2, E3}};
    for (const Case& c : cases) {
        try {
            implant_sinus(v, c.platform, c.e2, c.e3, 4, 10, 0, 0);
            ADD_FAILURE() << "expected a refusal";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
        }
    }
}

}  // namespace
}  // namespace qv::bone
