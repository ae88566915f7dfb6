#include <gtest/gtest.h>

#include "core/errors.h"
#include "dicom_engine/volume/fixtures.h"
#include "dicom_engine/volume/volume.h"
#include "http/http.h"

namespace qv::volume {
namespace {

using testing::make_volume;

// a = 100 x + 10 y + z on a 5 x 5 x 5 grid with 1 mm voxels (values tell the voxel).
const sessions::Volume grid =
    make_volume(5, 5, 5, {1, 1, 1}, 0, 1, [](auto z, auto y, auto x) { return int(100 * x + 10 * y + z); });

TEST(Density, BallsAroundPoints) {
    struct Case {
        const char* what;
        std::array<double, 3> point;
        double radius;
        Density expected;
    };
    const Case cases[] = {
        {"voxel centre, radius below half a voxel", {2, 3, 1}, 0.3, {231, 0, 1}},
        {"zero radius is half a voxel", {2, 3, 1}, 0.0, {231, 0, 1}},
        {"negative radius is half a voxel", {2, 3, 1}, -4.0, {231, 0, 1}},
        // Midway on x only: both neighbours lie on the surface and count.
        {"midway on one axis", {2.5, 3, 1}, 0.5, {281, 50, 2}},
        // Midway on every axis: no centre is inside, so the whole 2 x 2 x 2 box is taken.
        {"midway on all axes", {2.5, 3.5, 1.5}, 0.5, {286, 50, 8}},
        {"radius of one voxel", {2, 2, 2}, 1.0, {222, 54, 7}},
        {"huge radius is clipped to the volume", {2, 2, 2}, 100, {222, 142, 125}},
        // Outside on x by less than 1 + 0.5 voxels: the clipped box of edge voxels answers, all of
        // it, since no centre is inside the ball.
        {"slightly outside", {-1.2, 0, 0}, 0.5, {6, 5, 4}},
    };
    for (const auto& c : cases) {
        const Density d = density(grid, c.point, c.radius);
        EXPECT_EQ(d.mean, c.expected.mean) << c.what;
        EXPECT_EQ(d.sd, c.expected.sd) << c.what;
        EXPECT_EQ(d.voxels, c.expected.voxels) << c.what;
    }
}

TEST(Density, MeansRoundHalfToEven) {
    const auto v = make_volume(1, 1, 4, {1, 1, 1}, 0, 1, [](auto, auto, auto x) { return int(10 + x); });
    EXPECT_EQ(density(v, {0.5, 0, 0}, 0.5).mean, 10);  // 10.5
    EXPECT_EQ(density(v, {1.5, 0, 0}, 0.5).mean, 12);  // 11.5
    EXPECT_EQ(density(v, {1.5, 0, 0}, 0.5).sd, 0);     // 0.5
}

TEST(Density, PointsTooFarOutsideAreRefused) {
    for (std::array<double, 3> p : {std::array<double, 3>{-1.5, 2, 2}, {2, 5.5, 2}, {2, 2, 400},
                                    {std::nan(""), 2, 2}}) {
        try {
            density(grid, p, 0.5);
            ADD_FAILURE() << "answered for (" << p[0] << ", " << p[1] << ", " << p[2] << ")";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, "The point is outside the scan.");
        }
    }
}

TEST(Density, SpacingTurnsTheBallIntoAnEllipsoid) {
    // 2 mm along z: a 1 mm ball reaches one voxel either way in x and y but only half a voxel in z.
    const auto v = make_volume(5, 5, 5, {1, 1, 2}, 0, 1, [](auto z, auto, auto) { return int(z); });
    const Density d = density(v, {2, 2, 4}, 1.0);
    EXPECT_EQ(d.voxels, 5);
    EXPECT_EQ(d.mean, 2);
    EXPECT_EQ(d.sd, 0);
}

}  // namespace
}  // namespace qv::volume
