/*
 * Checks trilinear sampling of voxel arrays, one point at a time and in batches. Positions are
 * given as x, y, z in voxel units while arrays are indexed z, y, x, so swapped axes show up as
 * wrong values. The single-point results are first pinned by tables and then serve as the
 * reference for the batch form.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "dicom_engine/volume/volume.h"

namespace qv::volume {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// a[z, y, x] = 4z + 2y + x on a 2 x 2 x 2 array.
template <class T>
AnyArray3 cube() {
    Array3<T> a(2, 2, 2);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) a(z, y, x) = static_cast<T>(4 * z + 2 * y + x);
    return a;
}

TEST(Trilinear, TableOfPositionsOnTheEightValueCube) {
    struct Case {
        double x, y, z, expected;
    };
    const double fill = -99;
    // The cube is linear in its indices, so the expected value between voxels is 4z + 2y + x
    // itself: (0.25, 0, 1) gives 4.25. The far face at 1 still counts as inside, while 1.0001, NaN
    // and the infinities give the fill.
    const Case cases[] = {
        {0.5, 0.5, 0.5, 3.5}, {1, 1, 1, 7},       {0, 0, 0, 0},        {1.0, 0, 0, 1},
        {0.25, 0, 1, 4.25},   {1, 0.5, 0, 2},     {1.0001, 0, 0, fill}, {-0.0001, 0.5, 0.5, fill},
        {0.5, 1.5, 0.5, fill}, {0.5, 0.5, -3, fill}, {NaN, 0.5, 0.5, fill}, {0.5, Inf, 0.5, fill},
        {-Inf, 0, 0, fill},
    };
    for (const AnyArray3& a : {cube<std::int16_t>(), cube<std::int32_t>(), cube<double>(), cube<float>()})
        for (const auto& c : cases)
            EXPECT_FLOAT_EQ(trilinear(a, c.x, c.y, c.z, fill), c.expected)
                << "at (" << c.x << ", " << c.y << ", " << c.z << ") element type #" << a.index();
}

TEST(Trilinear, SingleVoxelArrayIsOnlyInsideAtItsCentre) {
    // With one voxel per axis the first and last centres coincide, so the valid range shrinks to
    // the point 0.
    Array3<std::int16_t> one(1, 1, 1);
    one(0, 0, 0) = 42;
    EXPECT_EQ(trilinear(one, 0, 0, 0, 7), 42.0f);
    EXPECT_EQ(trilinear(one, 0.01, 0, 0, 7), 7.0f);
    EXPECT_EQ(trilinear(one, 0, 0, -0.01, 7), 7.0f);
}

TEST(Trilinear, AdditionsRoundToSinglePrecisionAsTheVectorisedForm) {
    // 16777217 is not a float: the int32 voxel times weight 1 is formed in double and rounded on
    // the addition, giving the float nearest, 16777216.
    Array3<std::int32_t> a(1, 1, 2);
    a(0, 0, 0) = 16777217;
    a(0, 0, 1) = 16777219;
    EXPECT_EQ(trilinear(a, 0, 0, 0, 0), 16777216.0f);
    // The halves 8388608.5 and 8388609.5 add up to 16777218, which is a float: just above 2^24
    // floats are 2 apart.
    EXPECT_EQ(trilinear(a, 0.5, 0, 0, 0), 16777218.0f);
}

TEST(Trilinear, BatchAgreesWithSinglePointsOnALargeCloud) {
    Array3<std::int16_t> a(9, 11, 13);
    std::mt19937 random(5);
    // The subtraction is unsigned and wraps for small remainders; the cast to 16 bits brings the
    // values back to -1000..2999.
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::int16_t>(random() % 4000 - 1000);
    std::uniform_real_distribution<float> u(-1.5f, 14.0f);
    const std::size_t n = 400 * 300;  // several threads' worth
    std::vector<float> x(n), y(n), z(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = u(random);
        y[i] = u(random);
        z[i] = u(random);
    }
    x[17] = std::numeric_limits<float>::quiet_NaN();
    trilinear(AnyArray3(a), std::span<const float>(x), std::span<const float>(y), std::span<const float>(z), -5.0,
              std::span<float>(out));
    std::size_t outside = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Exact equality is meant: the batch must round just as the single-point form does, not
        // merely come close.
        ASSERT_EQ(out[i], trilinear(a, x[i], y[i], z[i], -5.0)) << "point " << i;
        outside += out[i] == -5.0f;
    }
    EXPECT_EQ(out[17], -5.0f);
    EXPECT_GT(outside, n / 10);  // the cloud reaches outside on every side
}

TEST(Trilinear, BatchRefusesSpansOfDifferentLengths) {
    Array3<std::int16_t> a(2, 2, 2);
    // Only z is short, so comparing x with y alone would not catch it.
    std::vector<double> x(3), y(3), z(2);
    EXPECT_THROW(trilinear(AnyArray3(a), x, y, z, 0.0), std::invalid_argument);
}

}  // namespace
}  // namespace qv::volume
