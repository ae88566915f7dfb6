// The canal centre line, the resampled polyline and the canal paths of both sides.
#include <gtest/gtest.h>

#include "canal_fixture.h"
#include "dicom_engine/ai_seg/ai_seg.h"

namespace qv::ai_seg {
namespace {

Array3<std::uint8_t> empty_mask() { return Array3<std::uint8_t>(8, 8, 12); }

TEST(CentreLine, SmallMasksComeBackAsTheirVoxels) {
    EXPECT_TRUE(_centre_line(empty_mask()).empty());
    auto one = empty_mask();
    one(3, 4, 5) = 1;
    EXPECT_EQ(_centre_line(one), (std::vector<Voxel>{{3, 4, 5}}));
}

TEST(CentreLine, ARodRunsFromItsLargestXToItsSmallestX) {
    auto rod = empty_mask();
    for (std::size_t x = 1; x <= 8; ++x) rod(2, 3, x) = 1;
    std::vector<Voxel> expected;
    for (std::int64_t x = 8; x >= 1; --x) expected.push_back({2, 3, x});
    EXPECT_EQ(_centre_line(rod), expected);
}

TEST(CentreLine, TwoPiecesGiveThePathOfThePieceFirstInScanOrder) {
    auto mask = empty_mask();
    for (std::size_t x = 0; x < 3; ++x) mask(1, 1, x) = 1;
    for (std::size_t x = 0; x < 10; ++x) mask(6, 6, x) = 1;
    const auto path = _centre_line(mask);
    ASSERT_EQ(path.size(), 3u);
    for (const auto& v : path) EXPECT_EQ(v[0], 1);
}

TEST(CentreLine, AThickTubeIsFollowedThroughItsMiddle) {
    // A tube of radius 3 voxels along x, bent down by a step of 2 voxels half way: the shortest
    // route would cut the corner along the wall; the deepest stays within a voxel of the axis.
    Array3<std::uint8_t> tube(16, 16, 40);
    auto axis_y = [](std::size_t x) { return x < 20 ? 7.0 : 9.0; };
    for (std::size_t z = 0; z < 16; ++z)
        for (std::size_t y = 0; y < 16; ++y)
            for (std::size_t x = 0; x < 40; ++x)
                tube(z, y, x) = std::hypot(double(z) - 7, double(y) - axis_y(x)) <= 3.0;
    const auto path = _centre_line(tube);
    ASSERT_GT(path.size(), 30u);
    for (const auto& v : path) {
        if (v[2] < 4 || v[2] > 35 || (v[2] > 17 && v[2] < 23)) continue;
        EXPECT_LE(std::hypot(double(v[0]) - 7, double(v[1]) - axis_y(v[2])), 1.0)
            << "path voxel (z " << v[0] << ", y " << v[1] << ", x " << v[2] << ") is off the axis";
    }
}

std::vector<double> xs(const std::vector<Vec3>& points) {
    std::vector<double> out;
    for (const auto& p : points) out.push_back(p[0]);
    return out;
}

TEST(Along, SamplesEveryStepAndEndsOnTheLastPoint) {
    struct Case {
        double length;
        std::vector<double> samples;
    };
    for (const Case& c : {Case{20, {0, 7.5, 15, 20}}, Case{16, {0, 7.5, 16}}, Case{3, {0, 3}}}) {
        const std::vector<Vec3> line{{0, 0, 0}, {c.length / 2, 0, 0}, {c.length, 0, 0}};
        EXPECT_EQ(xs(_along(line, 7.5)), c.samples) << "a polyline of " << c.length << " mm";
    }
    EXPECT_EQ(_along({{1, 2, 3}}, 7.5), (std::vector<Vec3>{{1, 2, 3}}));
    EXPECT_EQ(_along({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 7.5), (std::vector<Vec3>{{1, 2, 3}}));
}

TEST(Along, OnlyMoreThanFivePointsAreSmoothed) {
    // Points 0, 1, ... along x: the five-point mean with repeated ends moves the first point to 0.6
    // (the mean of 0, 0, 0, 1, 2); five points are left as they are.
    std::vector<Vec3> six, five;
    for (int i = 0; i < 6; ++i) six.push_back({double(i), 0, 0});
    for (int i = 0; i < 5; ++i) five.push_back({double(i), 0, 0});
    EXPECT_DOUBLE_EQ(_along(six, 1.0).front()[0], 0.6);
    EXPECT_DOUBLE_EQ(_along(six, 1.0).back()[0], 4.4);
    EXPECT_DOUBLE_EQ(_along(five, 1.0).front()[0], 0.0);
}

TEST(ArchPoint, PositionsAlongAStraightArchAndBeyondItsEnds) {
    ArchSamples arch;
    for (int k = 0; k <= 10; ++k) {
        arch.x.push_back(5.0 * k);
        arch.y.push_back(0.0);
    }
    struct Case {
        Vec3 p;
        double s;
        long long i;
    };
    for (const Case& c : {Case{{21, 3, 7}, 20.0, 4}, Case{{53, 0, 0}, 53.0, 10}, Case{{-2, 0, 0}, -2.0, 0},
                          Case{{49, 1, 0}, 50.0, 10}, Case{{1, -1, 0}, 0.0, 0}}) {
        const NervePoint n = arch_point(c.p, arch);
        EXPECT_DOUBLE_EQ(n.s, c.s) << "point x " << c.p[0];
        EXPECT_EQ(n.i, c.i) << "point x " << c.p[0];
    }
}

double length_of(const std::vector<NervePoint>& points) {
    double L = 0;
    for (std::size_t k = 1; k < points.size(); ++k)
        L += std::hypot(points[k].p[0] - points[k - 1].p[0], points[k].p[1] - points[k - 1].p[1],
                        points[k].p[2] - points[k - 1].p[2]);
    return L;
}

TEST(CanalPaths, ABentTubeIsFollowedAcrossASmallGapAndNotAcrossAWideOne) {
    const auto paths = canal_paths(tubes_fixture::tubes(1.0, 4.0), std::nullopt);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].first, "right");
    EXPECT_EQ(paths[1].first, "left");
    const auto& right = paths[0].second;
    const auto& left = paths[1].second;
    // The whole right arc (80 degrees, 27.9 mm, plus the caps) as one path; on the left only the
    // longer piece, about 17 mm.
    EXPECT_NEAR(length_of(right), 27.9 + 2 * tubes_fixture::TUBE_RADIUS, 1.5);
    EXPECT_NEAR(length_of(left), 17.1 + tubes_fixture::TUBE_RADIUS, 1.5);
    for (const auto& [side, points] : paths) {
        EXPECT_LT(points.front().p[1], points.back().p[1]) << side << " runs from anterior to posterior";
        double s = 0;
        for (std::size_t k = 0; k < points.size(); ++k) {
            Vec3 p = points[k].p;
            if (side == "left") p[0] = 2 * tubes_fixture::MIRROR_X - p[0];
            // Within one voxel of the tube's axis: a voxel's diagonal, as the path runs through voxel centres.
            EXPECT_LE(tubes_fixture::to_arc(p), tubes_fixture::VOXEL * std::sqrt(3.0)) << side << " point " << k << " is off the tube";
            if (k > 0) {
                const double step = std::hypot(points[k].p[0] - points[k - 1].p[0], points[k].p[1] - points[k - 1].p[1],
                                               points[k].p[2] - points[k - 1].p[2]);
                s += step;
                // The one shorter or longer interval is at an end (the first after a reversal).
                if (k > 1 && k + 1 < points.size()) {
                    EXPECT_NEAR(step, NERVE_POINT_EVERY, 0.2) << side << " step " << k;
                }
            }
            EXPECT_EQ(points[k].i, 0);
            EXPECT_DOUBLE_EQ(points[k].s, s);
        }
    }
}

TEST(CanalPaths, MissingOrShortCanalsLeaveTheirSideOut) {
    LabelVolume none = tubes_fixture::tubes(1.0, 4.0);
    for (std::size_t i = 0; i < none.labels.size(); ++i)
        if (none.labels.data()[i] == CANAL) none.labels.data()[i] = 0;
    EXPECT_TRUE(canal_paths(none, std::nullopt).empty());
    // Only the left tube's voxels, and a right canal of under 10 mm.
    LabelVolume one = tubes_fixture::tubes(1.0, 4.0);
    for (std::size_t z = 0; z < one.labels.nz(); ++z)
        for (std::size_t y = 0; y < one.labels.ny(); ++y)
            for (std::size_t x = 0; x < 60; ++x)
                if (one.labels(z, y, x) == CANAL && tubes_fixture::angle_of({x * 0.5, y * 0.5, z * 0.5}) > 115) one.labels(z, y, x) = 0;
    const auto paths = canal_paths(one, std::nullopt);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].first, "left");
}

TEST(CanalPaths, WithoutAMandibleTheSidesSplitAtTheGridsMiddle) {
    // The grid is 120 voxels wide: the sides split at 60 voxels = 30 mm, and both tubes stay whole.
    const auto paths = canal_paths(tubes_fixture::tubes(0.0, 0.0, false), std::nullopt);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NEAR(length_of(paths[0].second), length_of(paths[1].second), 1.0);
}

TEST(CanalPaths, AnArchSplitsTheSidesByItsNearestSample) {
    // An arch of 10 samples across the grid from the patient's right (small x) to the left: its
    // first five samples lie over the right tube.
    ArchSamples arch;
    for (int k = 0; k < 10; ++k) {
        arch.x.push_back(3.0 + 6.0 * k);
        arch.y.push_back(20.0);
    }
    const auto paths = canal_paths(tubes_fixture::tubes(1.0, 4.0), arch);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].first, "right");
    for (const auto& p : paths[0].second) {
        EXPECT_LE(p.i, 4);
        EXPECT_GE(p.i, 0);
    }
    for (const auto& p : paths[1].second) EXPECT_GE(p.i, 4);
}

}  // namespace
}  // namespace qv::ai_seg
