/*
 * Checks that arrays and ITK images share voxel memory in both directions and keep it alive while
 * one side still holds it. A numbered array goes through to_itk, and a weak pointer shows when its
 * memory is let go; a filter's output comes back through from_itk and is read after the filter and
 * image are gone. Arrays are indexed (z, y, x) but ITK indexes and sizes run x, y, z, so the
 * shapes have unequal sides.
 */
#include "imaging/itk_image.h"

#include <gtest/gtest.h>
#include <itkBinaryThresholdImageFilter.h>

namespace qv {
namespace {

template <class T>
Array3<T> numbered(std::size_t nz, std::size_t ny, std::size_t nx) {
    Array3<T> a(nz, ny, nx);
    // The digits of a voxel spell its index while y and x stay below 10: z 3, y 2, x 1 holds 321.
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) a(z, y, x) = static_cast<T>(100 * z + 10 * y + x);
    return a;
}

template <class T>
class ItkAdapter : public ::testing::Test {};
using PixelTypes = ::testing::Types<std::int16_t, std::uint16_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(ItkAdapter, PixelTypes);

TYPED_TEST(ItkAdapter, ImageSharesTheArrayAndIndexesXYZ) {
    using T = TypeParam;
    Array3<T> array = numbered<T>(4, 3, 2);
    const T* memory = array.data();
    // Weak, so that watching the memory does not itself keep it alive.
    std::weak_ptr<const void> alive = array.keeper();
    auto image = to_itk(array, Spacing{0.25, 0.3, 0.5});
    array = Array3<T>();  // the image alone must keep the voxels
    ASSERT_FALSE(alive.expired());
    EXPECT_EQ(image->GetBufferPointer(), memory);

    const auto size = image->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 2u);
    EXPECT_EQ(size[1], 3u);
    EXPECT_EQ(size[2], 4u);
    EXPECT_EQ(spacing_of(*image), (Spacing{0.25, 0.3, 0.5}));
    EXPECT_EQ(image->GetOrigin()[0], 0.0);
    EXPECT_EQ(image->GetOrigin()[2], 0.0);
    EXPECT_EQ(image->GetDirection()(0, 0), 1.0);
    EXPECT_EQ(image->GetDirection()(0, 2), 0.0);
    EXPECT_EQ(image->GetPixel({{1, 2, 3}}), static_cast<T>(321));  // x 1, y 2, z 3

    image = nullptr;
    EXPECT_TRUE(alive.expired());
}

TYPED_TEST(ItkAdapter, ArrayViewKeepsAFilterOutputAlive) {
    using T = TypeParam;
    const Array3<T> array = numbered<T>(3, 4, 5);
    using Threshold = itk::BinaryThresholdImageFilter<ItkImage3<T>, ItkImage3<std::uint8_t>>;
    auto filter = Threshold::New();
    filter->SetInput(to_itk(array, Spacing{1, 1, 1}));
    filter->SetLowerThreshold(static_cast<T>(200));
    filter->SetInsideValue(1);
    filter->SetOutsideValue(0);
    filter->Update();
    ItkImage3<std::uint8_t>::Pointer output = filter->GetOutput();
    const std::uint8_t* buffer = output->GetBufferPointer();
    Array3<std::uint8_t> mask = from_itk<std::uint8_t>(output);
    output = nullptr;
    filter = nullptr;
    EXPECT_EQ(mask.data(), buffer);
    EXPECT_EQ(mask.shape(), (std::array<std::size_t, 3>{3, 4, 5}));
    // Slice 1 ends at 134 and slice 2 starts at 200, so the expected mask is exactly the last
    // slice.
    for (std::size_t z = 0; z < 3; ++z)
        for (std::size_t y = 0; y < 4; ++y)
            for (std::size_t x = 0; x < 5; ++x) ASSERT_EQ(mask(z, y, x), array(z, y, x) >= 200 ? 1 : 0);

    const Array3<T> copy = copy_from_itk(*to_itk(array, Spacing{1, 1, 1}));
    EXPECT_NE(copy.data(), array.data());
    EXPECT_EQ(copy(2, 3, 4), array(2, 3, 4));
}

}  // namespace
}  // namespace qv
