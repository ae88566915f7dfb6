// The working grid cut from the CT and its grey levels.
#include <gtest/gtest.h>

#include <cmath>

#include "dicom_engine/teeth_seg/teeth_seg.h"

namespace qv::teeth_seg {
namespace {

TEST(ShrinkFactor, RoundsTheQuotientHalfToEvenAndIsNeverBelowOne) {
    struct Case {
        double vox, sp;
        int k;
    };
    const Case cases[] = {
        {0.3, 0.2, 1},    // 1.4999999999999998
        {0.5, 0.2, 2},    // 2.5 goes to the even 2
        {0.3, 0.1, 3},    // 2.9999999999999996
        {0.3, 0.125, 2},  // 2.4
        {0.3, 0.4, 1},    // 0.75
        {0.5, 0.25, 2},
        {0.5, 0.15, 3},   // 3.33
        {0.3, 0.15, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(shrink_factor(c.vox, c.sp), c.k) << c.vox << " / " << c.sp;
}

// A CT whose voxel [z, y, x] holds 10 z + 1000 y + 2 x, so that the mean of a block with even sizes
// along z, y and x is a whole number.
Array3<std::int16_t> ramp(std::size_t nz, std::size_t ny, std::size_t nx) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) a(z, y, x) = std::int16_t(10 * z + 1000 * (y % 20) + 2 * x);
    return a;
}

TEST(CropAndShrink, GridOriginAndSpacingAtCommonVoxelSizes) {
    struct Case {
        double sp, vox;
        double vsp, first;  // expected on every axis, for a box from 0
    };
    const Case cases[] = {
        {0.25, 0.5, 0.5, 0.125},
        {0.2, 0.5, 0.4, 0.1},
        {0.15, 0.5, 0.45, 0.15},
        {0.25, 0.3, 0.25, 0.0},
        {0.2, 0.3, 0.2, 0.0},
        {0.15, 0.3, 0.3, 0.075},
    };
    const AnyArray3 ct = ramp(24, 24, 24);
    for (const Case& c : cases) {
        const auto g = crop_and_shrink(ct, {c.sp, c.sp, c.sp}, {0, 0, 0}, {24 * c.sp, 24 * c.sp, 24 * c.sp}, c.vox);
        const std::size_t n = 24 / std::size_t(std::lround(c.vsp / c.sp));
        EXPECT_EQ(g.array.shape(), (std::array<std::size_t, 3>{n, n, n})) << c.sp << " at " << c.vox;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(g.spacing[a], c.vsp, 1e-12) << c.sp << " at " << c.vox;
            EXPECT_NEAR(g.first[a], c.first, 1e-12) << c.sp << " at " << c.vox;
        }
    }
}

TEST(CropAndShrink, CutsTheBoxClipsItAndReadsItInSlabs) {
    const Array3<std::int16_t> a = ramp(45, 12, 12);
    const Spacing sp{0.25, 0.25, 0.25};
    // x: 1.0 / 0.25 = 4 .. ceil(2.4 / 0.25) = 10, six voxels, three blocks of 2; y from below the CT;
    // z: 41 slices from 2, trimmed to 40 and read as slabs of 32 and 8 slices.
    const auto g = crop_and_shrink(AnyArray3(a), sp, {1.0, -3.0, 0.5}, {2.4, 1.5, 0.5 + 41 * 0.25}, 0.5);
    EXPECT_EQ(g.array.shape(), (std::array<std::size_t, 3>{20, 3, 3}));
    EXPECT_NEAR(g.first[0], 4 * 0.25 + 0.125, 1e-12);
    EXPECT_NEAR(g.first[1], 0.125, 1e-12);
    EXPECT_NEAR(g.first[2], 2 * 0.25 + 0.125, 1e-12);
    for (std::size_t z : {std::size_t(0), std::size_t(15), std::size_t(16), std::size_t(19)})
        for (std::size_t y = 0; y < 3; ++y)
            for (std::size_t x = 0; x < 3; ++x) {
                // The mean of voxels z0, z0 + 1 (and the same for y and x) of the ramp.
                const double expected = 10 * (2 + 2 * z + 0.5) + 1000 * (2 * y + 0.5) + 2 * (4 + 2 * x + 0.5);
                EXPECT_EQ(g.array(z, y, x), expected) << "slice " << z << " row " << y << " column " << x;
            }

    // A corner on a voxel centre leaves that voxel out; a box beyond the CT ends at its edge.
    const auto k1 = crop_and_shrink(AnyArray3(a), sp, {0, 0, 0}, {1.0, 100, 100}, 0.25);
    EXPECT_EQ(k1.array.shape(), (std::array<std::size_t, 3>{45, 12, 4}));
    EXPECT_EQ(k1.array(3, 2, 1), a(3, 2, 1));
    // An inverted box still gives a grid of one block per axis.
    const auto inverted = crop_and_shrink(AnyArray3(a), sp, {2.0, 2.0, 2.0}, {0.0, 0.0, 0.0}, 0.5);
    EXPECT_EQ(inverted.array.shape(), (std::array<std::size_t, 3>{1, 1, 1}));
    EXPECT_EQ(inverted.array(0, 0, 0), (10 * 8.5 + 1000 * 8.5 + 2 * 8.5));
}

TEST(Thresholds, EnamelIsThe95thPercentileOfTheCropsTissueAndCapsTheToothLevel) {
    Array3<float> a(2, 6, 10);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = float(25.0 * double(i));  // 0 .. 2975
    struct Case {
        double tooth0;
        double tooth, enamel;  // computed with numpy
    };
    const Case cases[] = {{2200.0, 2200.0, 2823.7499999999995},
                          {1500.0, 1500.0, 2823.7499999999995},
                          {3000.0, 2339.0, 2823.7499999999995}};
    for (const Case& c : cases) {
        const Levels l = thresholds(400.0, c.tooth0, a);
        EXPECT_EQ(l.bone, 400.0);
        EXPECT_NEAR(l.enamel, c.enamel, 1e-9);
        EXPECT_NEAR(l.tooth, c.tooth, 1e-9) << "whole-CT tooth level " << c.tooth0;
    }
    // Bone 400, enamel 2400: the tooth level is at most 80 % of the way.
    Array3<float> flat(1, 1, 3);
    flat.data()[0] = 0, flat.data()[1] = 2400, flat.data()[2] = 9000;
    EXPECT_NEAR(thresholds(400.0, 2200.0, flat).tooth, 2000.0, 1e-9);
    // Nothing between the bone level and the crop's maximum: the whole-CT level stands in for enamel.
    Array3<float> dark(1, 2, 2);
    for (std::size_t i = 0; i < 4; ++i) dark.data()[i] = i == 3 ? 3000.f : 100.f;
    const Levels l = thresholds(400.0, 1500.0, dark);
    EXPECT_EQ(l.enamel, 1500.0);
    EXPECT_EQ(l.tooth, 400.0 + 0.8 * (1500.0 - 400.0));
}

}  // namespace
}  // namespace qv::teeth_seg
