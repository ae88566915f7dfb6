#include <gtest/gtest.h>

#include "dicom_engine/volume/fixtures.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {
namespace {

using testing::make_volume;

// A block of bone (1000) behind 8 voxels of air (0) in the upper half of a 32-voxel cube: the
// shrunk copy (8 x 8 x 8) holds the block from y = 2 and z = 4 on, x from 2 to 5.
sessions::Volume block() {
    return make_volume(32, 32, 32, {0.5, 0.5, 0.5}, 0, 1000, [](auto z, auto y, auto x) {
        return (y >= 8 && z >= 16 && x >= 8 && x < 24) ? 1000 : 0;
    });
}

TEST(Render3d, PictureIsThreeTimesTheShrunkCopy) {
    const auto v = make_volume(20, 12, 16, {0.3, 0.3, 0.5}, 0, 100, [](auto, auto, auto) { return 50; });
    const auto im = render3d(v, 0, 0, 45);
    EXPECT_EQ(im.cols, 3u * 4u);  // W = 16 / 4
    EXPECT_EQ(im.rows, 3u * 5u);  // H = 20 / 4
}

TEST(Render3d, FrontalViewShadesAFlatFaceByItsDepthAndPutsSuperiorOnTop) {
    const auto im = render3d(block(), 0, 0, 45);
    ASSERT_EQ(im.rows, 24u);
    ASSERT_EQ(im.cols, 24u);
    // A flat face two layers deep of eight: light 0.8, fade 1 - 0.5 * 2 / 8, so
    // (0.2 + 0.8 * 0.8) * 0.875 = 0.735 -> 187. The face fills the upper half (superior) only.
    EXPECT_EQ(im(4, 11), 187) << "inside the face, upper half";
    EXPECT_EQ(im(20, 11), 0) << "no bone in the lower half";
    EXPECT_EQ(im(4, 1), 0) << "air beside the block";
}

TEST(Render3d, NoVoxelAboveTheLevelGivesABlackPicture) {
    for (double thr : {100.0, 150.0}) {
        const auto im = render3d(block(), 0, 0, thr);
        EXPECT_EQ(im.pixels, std::vector<std::uint8_t>(im.pixels.size(), 0)) << "thr " << thr;
    }
    // Below the window every voxel is a hit in the first layer: nothing black.
    const auto all = render3d(block(), 0, 0, -10);
    for (auto p : all.pixels) ASSERT_GT(p, 0);
}

TEST(Render3d, AFullTurnIsTheFrontalViewAndAHalfTurnShowsTheBack) {
    const auto front = render3d(block(), 0, 0, 45);
    EXPECT_EQ(render3d(block(), 360, 0, 45).pixels, front.pixels);
    EXPECT_EQ(render3d(block(), -360, 0, 45).pixels, front.pixels);
    // Turned half way about z, the block's back face (y = 7) comes to y = 1: a flat face at depth
    // 1 of 8, (0.2 + 0.8 * 0.8) * (1 - 0.5 / 8) = 0.7875 -> 200; the layer y = 0 comes from
    // outside the copy and is air.
    const auto back = render3d(block(), 180, 0, 45);
    EXPECT_EQ(back(4, 14), 200);
    EXPECT_EQ(front(4, 14) == 200, false);
}

// Angles are directions: any number of whole turns shows the same picture, also past the range where
// degrees times pi overflows to infinity (1e308).
TEST(Render3d, HugeAnglesShowTheirDirectionModuloWholeTurns) {
    struct Case {
        double yaw, pitch;
        double same_yaw, same_pitch;  // the direction the angles come to (1e308 = 296 mod 360)
    };
    const Case cases[] = {
        {1e308, 0, 296, 0},
        {-1e308, 0, -296, 0},
        {0, 1e308, 0, 296},
        {1e308, -1e308, 296, -296},
        {1.5e300, 360.0 * 1099511627776.0, 0, 0},
    };
    const auto v = block();
    for (const auto& c : cases) {
        EXPECT_EQ(render3d(v, c.yaw, c.pitch, 45).pixels, render3d(v, c.same_yaw, c.same_pitch, 45).pixels)
            << "yaw " << c.yaw << ", pitch " << c.pitch;
    }
}

TEST(Render3d, ThinVolumeWithOneShrunkLayerHasNoSlopeAlongIt) {
    // 4 slices shrink to one row of the depth map: its gradient along z is taken as zero.
    const auto v = make_volume(4, 16, 16, {1, 1, 1}, 0, 100, [](auto, auto y, auto) { return y >= 4 ? 100 : 0; });
    const auto im = render3d(v, 0, 0, 50);
    EXPECT_EQ(im.rows, 3u);
    EXPECT_GT(im(1, 6), 0);
}

}  // namespace
}  // namespace qv::volume
