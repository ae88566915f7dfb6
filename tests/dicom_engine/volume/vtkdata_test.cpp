#include <gtest/gtest.h>

#include "dicom_engine/volume/fixtures.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {
namespace {

using testing::make_volume;

TEST(Vtkdata, HeadersAndBodyLengthPerStep) {
    // 9 slices of 10 rows of 12 columns.
    const auto v = make_volume(9, 10, 12, {0.25, 0.5, 1.0}, 0, 100, [](auto, auto, auto) { return 50; });
    struct Case {
        std::int64_t step;
        const char* dims;
        const char* spacing;
        const char* origin;
    };
    const Case cases[] = {
        {4, "3,2,2", "1.0,2.0,4.0", "0.375,0.75,1.5"},  // the shrunk copy
        {1, "12,10,9", "0.25,0.5,1.0", "0.0,0.0,0.0"},
        {0, "12,10,9", "0.25,0.5,1.0", "0.0,0.0,0.0"},
        {-7, "12,10,9", "0.25,0.5,1.0", "0.0,0.0,0.0"},
        {2, "6,5,4", "0.5,1.0,2.0", "0.125,0.25,0.5"},
        {3, "4,3,3", "0.75,1.5,3.0", "0.25,0.5,1.0"},
        {9, "1,1,1", "2.0,4.0,8.0", "0.875,1.75,3.5"},   // as 8
        {8, "1,1,1", "2.0,4.0,8.0", "0.875,1.75,3.5"},
    };
    for (const auto& c : cases) {
        const ByteVolume b = vtkdata(v, c.step);
        EXPECT_EQ(dims_header(b.dims), c.dims) << "step " << c.step;
        EXPECT_EQ(mm_header(b.spacing), c.spacing) << "step " << c.step;
        EXPECT_EQ(mm_header(b.origin), c.origin) << "step " << c.step;
        EXPECT_EQ(b.bytes.size(), b.dims[0] * b.dims[1] * b.dims[2]) << "step " << c.step;
    }
}

TEST(Vtkdata, CroppedExtentsAndAnAxisShorterThanTheStep) {
    std::array<std::size_t, 3> dims{};
    Array3<std::int16_t> tall(401, 8, 8);
    EXPECT_EQ(block_bytes(tall, 8, 0, 1, dims).size(), 50u);
    EXPECT_EQ(dims[2], 50u) << "slice 400 is dropped";
    Array3<std::int16_t> thin(20, 20, 3);
    EXPECT_EQ(block_bytes(thin, 4, 0, 1, dims).size(), 0u);
    EXPECT_EQ(dims_header(dims), "0,5,5");
}

TEST(Vtkdata, WindowMapsValuesBothWays) {
    // Blocks of 4 x 4 x 4 of one value each, so the shrunk copy and the block means agree.
    const int values[] = {-2000, -1000, 1000, 3000, 5000};
    const int expected[] = {0, 0, 127, 255, 255};
    const auto v = make_volume(4, 4, 20, {1, 1, 1}, -1000, 3000, [&](auto, auto, auto x) { return values[x / 4]; });
    const ByteVolume from_small = vtkdata(v, 4);
    std::array<std::size_t, 3> dims{};
    const std::string from_blocks = block_bytes(v.array, 4, v.lo, v.hi, dims);
    const std::string full = vtkdata(v, 1).bytes;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(from_small.bytes[i]), expected[i]) << "value " << values[i];
        EXPECT_EQ(static_cast<unsigned char>(from_blocks[i]), expected[i]) << "value " << values[i];
        EXPECT_EQ(static_cast<unsigned char>(full[i * 4]), expected[i]) << "value " << values[i];
    }
}

TEST(Vtkdata, BlockMeansAverageEveryVoxelOfTheBlock) {
    // a = 4z + 2y + x on 2 x 2 x 2: one block of mean 3.5, half of the window 0..7.
    const auto v = make_volume(2, 2, 2, {1, 1, 1}, 0, 7, [](auto z, auto y, auto x) { return int(4 * z + 2 * y + x); });
    std::array<std::size_t, 3> dims{};
    const std::string b = block_bytes(v.array, 2, 0, 7, dims);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), 127);
    // Body order: x fastest, then y, then z. The single-precision scale puts the top of this
    // window a hair under 255 (as the array library computes it).
    const std::string full = block_bytes(v.array, 1, 0, 7, dims);
    const int expected[] = {0, 36, 72, 109, 145, 182, 218, 254};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(full[i]), expected[i]) << "voxel " << i;
}

}  // namespace
}  // namespace qv::volume
