// The voxel builder on generated scans: the shell over the scan, the sleeve housings with their
// seats and channels, the box and voxel edge, and the refusals in their order.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "dicom_engine/guide/grid.h"
#include "guide_fixtures.h"
#include "http/http.h"
#include "platform/fake_platform.h"

namespace qv::guide {
namespace {

using namespace testing;

// Builds guides from small scans made in code and checks the result by asking guide_at whether
// single points in millimetres hold material, or by comparing the refusal that build throws. The
// fixture writes a flat plate and an arch as STL files before each of its tests; record then makes
// a valid request on one of them, and a test changes just the fields it is about. status_of folds
// both outcomes into one number, 200 or the HTTP status of the refusal, and hands out the sentence
// on request. It catches Refused alone, so another exception ends the test as a failure. The last
// test needs no scan and calls largest_piece on hand-made masks.
int status_of(const GuideRequest& req, std::string* detail = nullptr) {
    try {
        build(req);
        return 200;
    } catch (const Refused& e) {
        if (detail) *detail = e.refusal.sentence;
        return http::status_of(e.refusal.kind);
    }
}

class Builder : public ::testing::Test {
protected:
    // Must stay declared before plate and arch, whose initialisers call folder.path: members are
    // initialised in the order of declaration.
    Folder folder;
    std::string plate = folder.path("plate.stl"), arch = folder.path("arch.stl");
    void SetUp() override {
        write_bytes(plate, stl_bytes(flat_plate()));
        write_bytes(arch, stl_bytes(arch_of_bumps()));
    }
};

TEST_F(Builder, FlatPlateShellWithHousingAndChannel) {
    BuildStats stats;
    const Guide g = build(record(plate, {{0, 0}}), &stats);
    EXPECT_DOUBLE_EQ(g.h, 0.2);
    EXPECT_EQ(g.dims(), stats.dims);
    // The shell: 0 < z <= 3 above the plate, inside the 22 mm disc round the implant.
    EXPECT_TRUE(guide_at(g, {10, 5, 1.5})) << "shell 1.5 mm above the plate";
    // The points at (10, 5) stand 11.2 mm from the implant axis, well beyond the housing's radius
    // of 4, so they test the shell alone.
    EXPECT_FALSE(guide_at(g, {10, 5, -0.1})) << "no guide at or below the scan";
    EXPECT_FALSE(guide_at(g, {10, 5, 3.5})) << "nothing beyond the shell's thickness";
    // guide_at answers no for an index outside dims before it reads the mask, so a point beyond
    // the box is a valid question.
    EXPECT_FALSE(guide_at(g, {0, 19.5, 1.5 + 30})) << "nothing outside the box";
    // The sleeve: top at z = 5, housing radius 4 reaches 5 mm above the plate, seat radius 2.5 from
    // z = 0 to 6, channel radius 1.1.
    EXPECT_TRUE(guide_at(g, {3.2, 0, 4.0})) << "housing above the shell";
    EXPECT_FALSE(guide_at(g, {0, 0, 1.5})) << "drill channel on the implant axis";
    // 2.0 mm from the axis lies outside the channel (2.2 / 2 = 1.1) but inside the seat (5.0 / 2 =
    // 2.5), so only the seat can have emptied it. The points at 3.2 mm lie in the housing's wall,
    // between 2.5 and 4.
    EXPECT_FALSE(guide_at(g, {2.0, 0, 1.5})) << "seat of the sleeve";
    EXPECT_FALSE(guide_at(g, {3.2, 0, 5.4})) << "housing ends at the sleeve top";
    // Every voxel lies above the plate, in one face-connected piece.
    const auto d = g.dims();
    // The mask is indexed (w, v, u). All layers are visited, but just one row and one column in
    // seven, which keeps the loop short.
    for (std::size_t k = 0; k < d[2]; ++k)
        for (std::size_t j = 0; j < d[1]; j += 7)
            for (std::size_t i = 0; i < d[0]; i += 7)
                if (g.mask(k, j, i)) {
                    // The path is -z, so w is +z and layer k stands at height origin[2] + k * h.
                    // ASSERT stops at the first bad voxel instead of reporting thousands.
                    ASSERT_GT(g.origin[2] + k * g.h, 0.0);
                }
}

TEST_F(Builder, ArchOfBumpsServesEveryImplant) {
    // Crowns stand every 15 degrees from 190, so 205 and 250 fall on a crown while 290 and 335 lie
    // five degrees beside one; the channel must be clear in both situations.
    const std::vector<std::array<double, 2>> sites{arch_point(205), arch_point(250), arch_point(290), arch_point(335)};
    const Guide g = build(record(arch, sites));
    for (const auto& s : sites) {
        // The crown top is at z = 4; the channel is empty at every height the guide reaches there.
        for (double z : {4.5, 5.0, 6.0}) EXPECT_FALSE(guide_at(g, {s[0], s[1], z})) << "channel at z " << z;
        EXPECT_TRUE(guide_at(g, {s[0] + 3.2, s[1], 4.6})) << "housing beside the channel";
    }
    // Between two crowns on the arch the shell covers the gum.
    const auto mid = arch_point(227.5);
    // Halfway between the crowns at 220 and 235 degrees the surface is about 1.05 mm high, so this
    // point is roughly 1 mm above it. The nearest implants are almost 10 mm away, so no housing
    // can fill it.
    EXPECT_TRUE(guide_at(g, {mid[0], mid[1], 2.0}));
}

TEST_F(Builder, OffsetZeroStartsAtTheFirstVoxelOutsideTheSolid) {
    GuideRequest req = record(plate, {{0, 0}});
    req.offset = 0.0;
    // With offset 0 the shell covers distances above 0 up to and including 1 mm: the five layers
    // from z = 0.2 to z = 1.0.
    req.thickness = 1.0;
    const Guide g = build(req);
    // The plate lies at z = 0; lo_w = -3, so voxel centres stand at z = 0, 0.2, ...: z = 0 is solid.
    EXPECT_FALSE(guide_at(g, {10, 5, 0.0}));
    EXPECT_TRUE(guide_at(g, {10, 5, 0.2}));
    EXPECT_TRUE(guide_at(g, {10, 5, 1.0}));
    EXPECT_FALSE(guide_at(g, {10, 5, 1.2}));
}

TEST_F(Builder, BoxReachesAboveTheHighestSleeveTop) {
    GuideRequest req = record(plate, {{0, 0}});
    req.implants[0].sleeve.offset = 30.0;  // sleeve top at z = 25
    const Guide g = build(req);
    // Height of the last layer's centre: n layers span n - 1 edges.
    const double top = g.origin[2] + (g.dims()[2] - 1) * g.h;
    // The 1 mm is the stretch by which the seat runs on above the sleeve top, as from 5 to 6 in
    // the first test. 1e-9 absorbs rounding.
    EXPECT_GE(top, 25.0 + 1.0 + MARGIN - 1e-9);
}

TEST_F(Builder, LargeBoxesGrowTheVoxelEdge) {
    // A 300 mm plate: its box at 0.2 mm would hold far beyond 60 million voxels.
    const std::string wide = folder.path("wide.stl");
    write_bytes(wide, stl_bytes(height_field(-150, 150, -150, 150, 2.0, [](double, double) { return 0.0; })));
    GuideRequest req = record(wide, {{0, 0}});
    // Without a drawn outline the region would be the 22 mm disc round the implant. This one is
    // 280 mm wide, which is 1400 x 1400 cells at 0.2 mm, almost 2 million in a single layer.
    req.outline = {{-140, -140, 0}, {140, -140, 0}, {140, 140, 0}, {-140, 140, 0}};
    BuildStats stats;
    const Guide g = build(req, &stats);
    double h = VOX;
    int steps = 0;
    // Replays the growth from VOX up to the edge that was used. The tolerance keeps a rounding
    // difference from adding one step too many.
    while (h < g.h - 1e-12) {
        h *= 1.25;
        ++steps;
    }
    EXPECT_NEAR(g.h, h, 1e-12) << "edge grows by steps of 1.25";
    EXPECT_GT(steps, 0);
    const double n = static_cast<double>(stats.dims[0]) * stats.dims[1] * stats.dims[2];
    EXPECT_LE(n, MAX_VOXELS * 1.05);
    // Going back one step multiplies the count by 1.25 cubed, about 1.95. If that still fitted,
    // the edge would have grown further than needed.
    EXPECT_GT(n * 1.25 * 1.25 * 1.25, MAX_VOXELS) << "one step less would have been too many";
}

TEST_F(Builder, RefusalsComeInTheirOrder) {
    // A case that breaks two rules shows which check runs first. "sleeve before path" has an inner
    // diameter of -1 and a zero path, and the sentence must be the sleeve's.
    struct Case {
        const char* what;
        std::function<void(GuideRequest&)> change;
        int status;
        std::string detail;
    };
    const std::string sleeve = ": enter its sleeve size (Implant panel, Custom sleeve).";
    const std::vector<Case> cases = {
        {"no implants, bad thickness too", [](GuideRequest& r) { r.implants.clear(); r.thickness = 99; }, 400,
         "No implant is included in the guide."},
        {"inner equals outer", [](GuideRequest& r) { r.implants[0].sleeve.inner = 5.0; }, 400, "Implant 36" + sleeve},
        {"zero height", [](GuideRequest& r) { r.implants[0].sleeve.height = 0.0; }, 400, "Implant 36" + sleeve},
        {"second implant's sleeve", [](GuideRequest& r) {
             // The copy leaves the first implant valid, so the sentence has to name tooth 37, the
             // one at fault. A vector accepts one of its own elements in push_back even when it
             // reallocates.
             r.implants.push_back(r.implants[0]);
             r.implants[1].tooth = "37";
             // NaN makes ordinary comparisons false, so a check written as "refuse if outer <=
             // inner" would let it through.
             r.implants[1].sleeve.outer = NAN;
         }, 400, "Implant 37" + sleeve},
        {"huge sleeve offset", [](GuideRequest& r) { r.implants[0].sleeve.offset = 1e9; }, 400, "Implant 36" + sleeve},
        {"sleeve before path", [](GuideRequest& r) { r.implants[0].sleeve.inner = -1; r.path = {0, 0, 0}; }, 400,
         "Implant 36" + sleeve},
        {"platform of two numbers", [](GuideRequest& r) { r.implants[0].platform = {0, 0}; }, 400,
         "Implant 36: its platform and axis must be three finite numbers."},
        {"zero path", [](GuideRequest& r) { r.path = {0, 0, 0}; }, 400, "The path of insertion is not set."},
        {"scan suffix", [](GuideRequest& r) { r.scan += ".txt"; r.thickness = 0.1; }, 400, "Use an STL, PLY or OBJ file."},
        {"thickness 0.49", [](GuideRequest& r) { r.thickness = 0.49; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"thickness 10.01", [](GuideRequest& r) { r.thickness = 10.01; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"offset -0.01", [](GuideRequest& r) { r.offset = -0.01; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"offset 2.01", [](GuideRequest& r) { r.offset = 2.01; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"thickness NaN", [](GuideRequest& r) { r.thickness = NAN; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"two outline points", [](GuideRequest& r) { r.outline = {{0, 0, 0}, {1, 1, 0}}; }, 400,
         "Draw at least three points around the guide."},
        {"outline beside the scan", [](GuideRequest& r) { r.outline = {{100, 100, 0}, {110, 100, 0}, {110, 110, 0}}; },
         422, "The outline does not cover the scan."},
        {"scan in micrometres", [](GuideRequest& r) { r.matrix = {{{1e3, 0, 0, 0}, {0, 1e3, 0, 0}, {0, 0, 1, 0}}}; }, 400,
         "The posed scan spans more than 2000 mm: check its units and its pose."},
    };
    for (const auto& c : cases) {
        // A fresh request for each case, so that no earlier change leaks into the next.
        GuideRequest req = record(plate, {{0, 0}});
        c.change(req);
        std::string detail;
        EXPECT_EQ(status_of(req, &detail), c.status) << c.what;
        EXPECT_EQ(detail, c.detail) << c.what;
    }
    // Both ends of both ranges are allowed; the cases above refuse values 0.01 beyond them.
    for (auto [t, g] : std::vector<std::pair<double, double>>{{0.5, 0}, {10, 2}}) {
        GuideRequest req = record(plate, {{0, 0}});
        req.thickness = t;
        req.offset = g;
        EXPECT_EQ(status_of(req), 200) << "thickness " << t << " offset " << g;
    }
    // 1e300 is finite, so it passes the platform check although it is far too large for a grid
    // index. The first implant must still get its guide.
    GuideRequest far = record(plate, {{0, 0}, {1e300, 0}});
    EXPECT_EQ(status_of(far), 200) << "an implant far beside the grid adds nothing";
    GuideRequest low = record(plate, {{0, 0}});
    // The sleeve top falls to z = -5 - 3 = -8, below the plate. Whether a guide results is left
    // open; the request just must not count as bad input.
    low.implants[0].sleeve.offset = -3.0;
    EXPECT_NE(status_of(low), 400) << "a sleeve offset below zero is used as it is";
}

TEST_F(Builder, AHundredNearPointsAreEnough) {
    for (int count : {99, 100}) {
        // A point cloud of `count` distinct points on a 1 mm grid at z = 0.
        std::string text;
        // Fills a 10 x 10 square row by row; 99 points leave out (9, 9). The farthest point from
        // the implant at (5, 5) is 7.1 mm away, so the whole cloud lies within its disc.
        for (int n = 0; n < count; ++n) text += "v " + std::to_string(n % 10) + " " + std::to_string(n / 10) + " 0\n";
        const std::string obj = folder.path("cloud" + std::to_string(count) + ".obj");
        write_bytes(obj, text);
        std::string detail;
        status_of(record(obj, {{5, 5}}), &detail);
        // The sentence must appear for 99 points and not for 100. How the build of 100 points ends
        // otherwise is not checked, so the status is dropped.
        EXPECT_EQ(detail == "The scan does not reach the guide's outline.", count == 99) << count << ": " << detail;
    }
}

TEST_F(Builder, NoGuideWhenTheOutlineLiesOverAGapAndTheSleeveIsFarAway) {
    // Two plates 5 mm apart; the outline is a small triangle in the gap, wider than the hole filling
    // can close, and the only implant stands far beside the box.
    const std::string gap = folder.path("gap.stl");
    auto tris = height_field(-20, -2.5, -20, 20, 0.25, [](double, double) { return 0.0; });
    auto right = height_field(2.5, 20, -20, 20, 0.25, [](double, double) { return 0.0; });
    tris.insert(tris.end(), right.begin(), right.end());
    write_bytes(gap, stl_bytes(tris));
    GuideRequest req = record(gap, {{300, 300}});
    // The triangle keeps within 0.6 mm of the gap's middle, 1.9 mm short of either plate's edge.
    req.outline = {{-0.6, -0.5, 0}, {0.6, -0.5, 0}, {0, 0.6, 0}};
    std::string detail;
    EXPECT_EQ(status_of(req, &detail), 422);
    // A different sentence from the one for too few near points: this scan passes that check, and
    // the build finds only at the end that no voxel is left.
    EXPECT_EQ(detail, "No guide could be made: check the outline and the path.");
}

TEST_F(Builder, AGridMemoryCannotHoldIsRefusedBeforeItIsMade) {
    qv::testing::FakePlatformScope fake;
    // 1 MiB. The same request builds in other tests, so the memory check is what refuses it here.
    fake->ram = 1u << 20;
    std::string detail;
    EXPECT_EQ(status_of(record(plate, {{0, 0}}), &detail), 507);
    EXPECT_TRUE(detail.starts_with("Not enough free memory")) << detail;
}

TEST(LargestPiece, FaceNeighboursOnlyAndTheLargestWins) {
    Array3<std::uint8_t> m(3, 3, 4);
    m(0, 0, 0) = m(1, 1, 1) = 1;                       // touch at a corner only: two pieces of one
    m(2, 2, 2) = m(2, 2, 3) = m(2, 1, 3) = 1;          // three face-connected voxels
    const auto out = largest_piece(m);
    EXPECT_EQ(out(2, 2, 2) + out(2, 2, 3) + out(2, 1, 3), 3);
    // (1, 1, 1) also touches (2, 2, 2) at a corner. If corners joined voxels, all five would be
    // one piece and these two would survive.
    EXPECT_EQ(out(0, 0, 0) + out(1, 1, 1), 0);
    // A mask without a set voxel gives an empty array, not one of the same size full of zeros.
    EXPECT_TRUE(largest_piece(Array3<std::uint8_t>(2, 2, 2)).empty());
    Array3<std::uint8_t> tie(1, 1, 5);
    tie(0, 0, 1) = tie(0, 0, 3) = 1;
    EXPECT_EQ(largest_piece(tie)(0, 0, 1), 1) << "equal pieces: the first in the grid's order";
}

}  // namespace
}  // namespace qv::guide
