// Orientation of what the reader gives: every axis order and direction ends up with x toward the
// patient's left, y posterior and z superior, with the voxels and the shrunk copy to match.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/files.h"
#include "dicom_engine/sources/sources.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "dicom_engine/volume/volume.h"
#include "platform/fake_platform.h"

namespace qv::volume {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t NI = 8, NJ = 12, NK = 4;  // extents of the file's index axes
int file_value(std::size_t i, std::size_t j, std::size_t k) { return int(100 * i + 10 * j + k); }

class Reader : public ::testing::Test {
protected:
    void SetUp() override { fake->temp = scratch / "tmp"; }

    // An image file whose index axis j has the direction of column j of `direction` (row-major).
    std::string write(const std::array<double, 9>& direction, Spacing spacing = {0.1, 0.2, 0.3}) {
        Array3<std::int16_t> voxels(NK, NJ, NI);
        for (std::size_t k = 0; k < NK; ++k)
            for (std::size_t j = 0; j < NJ; ++j)
                for (std::size_t i = 0; i < NI; ++i) voxels(k, j, i) = static_cast<std::int16_t>(file_value(i, j, k));
        const std::string path = (scratch / ("ct-" + uuid4_hex() + ".mha")).string();
        phantom::write_image(voxels, path, spacing, direction);
        return path;
    }

    testing::FakePlatformScope fake;
    testing::TempFolder scratch{"qv-reader"};
};

struct Case {
    const char* what;
    std::array<double, 9> direction;
    std::array<int, 3> perm;    // output axis r takes file axis perm[r]
    std::array<bool, 3> flip;
};

TEST_F(Reader, EveryDirectionEndsUpInPatientOrderWithItsShrunkCopy) {
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}, {false, false, false}},
        {"slightly oblique, within tolerance", {1, 0.0009, 0, -0.0009, 1.001, 0, 0, 0.0009, 0.999}, {0, 1, 2},
         {false, false, false}},
        {"columns toward the right", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2}, {true, false, false}},
        {"slices from superior down", {1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 1, 2}, {false, false, true}},
        // Rows and columns swapped and reversed: slices stay slices.
        {"in-plane turn", {0, 1, 0, -1, 0, 0, 0, 0, 1}, {1, 0, 2}, {false, true, false}},
        // Sagittal-like file: its slices become rows of the volume.
        {"axes rotated", {0, 1, 0, 0, 0, 1, 1, 0, 0}, {1, 2, 0}, {false, false, false}},
        {"axes rotated and reversed", {0, -1, 0, 0, 0, -1, 1, 0, 0}, {1, 2, 0}, {true, true, false}},
        // Both in-plane axes lean on y by a hair; the rows still run along x and the columns along y.
        {"strongly oblique", {0.703488, 0.705709, -0.084056, -0.706388, 0.707327, 0.026478, 0.078236, 0.040773, 0.996101},
         {0, 1, 2}, {false, false, false}},
    };
    const Spacing file_spacing{0.1, 0.2, 0.3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadedCt ct = read_ct({write(c.direction, file_spacing)});
        const auto& a = std::get<Array3<std::int16_t>>(ct.array);
        const std::array<std::size_t, 3> file_n{NI, NJ, NK};
        std::array<std::size_t, 3> out{};
        for (int r = 0; r < 3; ++r) out[r] = file_n[c.perm[r]];
        ASSERT_EQ(a.shape(), (std::array<std::size_t, 3>{out[2], out[1], out[0]}));
        for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(ct.spacing[r], file_spacing[c.perm[r]]) << "axis " << r;
        bool same = true;
        for (std::size_t z = 0; z < out[2] && same; ++z)
            for (std::size_t y = 0; y < out[1] && same; ++y)
                for (std::size_t x = 0; x < out[0] && same; ++x) {
                    const std::array<std::size_t, 3> o{x, y, z};
                    std::array<std::size_t, 3> in{};
                    for (int r = 0; r < 3; ++r) in[c.perm[r]] = c.flip[r] ? out[r] - 1 - o[r] : o[r];
                    if (a(z, y, x) != file_value(in[0], in[1], in[2])) {
                        ADD_FAILURE() << "voxel (" << x << ", " << y << ", " << z << ") is " << a(z, y, x);
                        same = false;
                    }
                }
        // The shrunk copy holds the block means of the oriented voxels, halves rounded up.
        const auto& small = std::get<Array3<std::int16_t>>(ct.small);
        ASSERT_EQ(small.shape(), (std::array<std::size_t, 3>{out[2] / 4, out[1] / 4, out[0] / 4}));
        double least = 1e9;
        for (std::size_t z = 0; z < small.nz(); ++z)
            for (std::size_t y = 0; y < small.ny(); ++y)
                for (std::size_t x = 0; x < small.nx(); ++x) {
                    double sum = 0;
                    for (int dz = 0; dz < 4; ++dz)
                        for (int dy = 0; dy < 4; ++dy)
                            for (int dx = 0; dx < 4; ++dx) sum += a(4 * z + dz, 4 * y + dy, 4 * x + dx);
                    EXPECT_EQ(small(z, y, x), std::floor(sum / 64 + 0.5)) << "block (" << x << ", " << y << ", " << z << ")";
                    least = std::min<double>(least, small(z, y, x));
                }
        EXPECT_EQ(ct.small_min, least);
        for (int r = 0; r < 3; ++r) EXPECT_DOUBLE_EQ(ct.small_spacing[r], 4 * ct.spacing[r]);
    }
}

TEST_F(Reader, ASingleFileIsReadInTheTypeItStoresAndItsMeansRoundedAsThatType) {
    // One 4 x 4 x 4 block, half of it one value and half the next: its mean lies half way, which an
    // integer file's shrunk copy rounds up (numpy's rounding would go to the even neighbour) and a
    // float file's keeps. The voxel file is 16-bit where the values fit, else of the file's type.
    auto check = [&](const char* what, auto low, auto file_type, auto small_type, double small_mean) {
        SCOPED_TRACE(what);
        using T = decltype(low);
        Array3<T> voxels(4, 4, 4);
        for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<T>(low + (i < 32 ? 0 : 1));
        const std::string path = (scratch / ("own-" + uuid4_hex() + ".mha")).string();
        phantom::write_image(voxels, path);
        const LoadedCt ct = read_ct({path});
        using File = decltype(file_type);
        using Small = decltype(small_type);
        ASSERT_TRUE(std::holds_alternative<Array3<File>>(ct.array));
        EXPECT_EQ(std::get<Array3<File>>(ct.array)(3, 3, 3), static_cast<File>(low + 1));
        ASSERT_TRUE(std::holds_alternative<Array3<Small>>(ct.small));
        EXPECT_EQ(std::get<Array3<Small>>(ct.small)(0, 0, 0), static_cast<Small>(small_mean));
    };
    check("unsigned 8-bit", std::uint8_t{1}, std::int16_t{}, std::int16_t{}, 2);
    check("signed 8-bit, below zero", std::int8_t{-2}, std::int16_t{}, std::int16_t{}, -1);
    check("float", 1.0f, std::int16_t{}, float{}, 1.5);
    check("signed 32-bit beyond 16 bits", std::int32_t{40000}, std::int32_t{}, std::int32_t{}, 40001);
    check("unsigned 32-bit", std::uint32_t{40000}, double{}, double{}, 40001);
}

// The voxels of a voxel file as stored after its header.
template <class T>
std::vector<T> file_voxels(const fs::path& path) {
    const std::string bytes = read_file(path);
    const std::size_t header = 10 + (static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8));
    std::vector<T> out((bytes.size() - header) / sizeof(T));
    std::memcpy(out.data(), bytes.data() + header, out.size() * sizeof(T));
    return out;
}

TEST_F(Reader, ASeriesDecodedOnManyThreadsWritesEveryVoxelOnceAndItsWindow) {
    // 23 slices: groups of four slices go to the decoding threads and the last group holds three.
    // Odd extents, so that no row or slice falls on a round boundary. The window is numpy's 1st and
    // 99.5th percentile of every 4th voxel of each axis.
    constexpr std::size_t NX = 13, NY = 9, NZ = 23;
    auto check = [&](const auto& voxels, const char* what, auto stored_as) {
        SCOPED_TRACE(what);
        using Stored = decltype(stored_as);
        const fs::path folder = scratch / ("series-" + uuid4_hex());
        phantom::write_dicom_series(voxels, {0.3, 0.3, 0.5}, folder);
        const LoadedCt ct = read_ct(sources::read_names(folder));
        ASSERT_TRUE(std::holds_alternative<Array3<Stored>>(ct.array));
        const auto stored = file_voxels<Stored>(ct.file);
        ASSERT_EQ(stored.size(), NX * NY * NZ);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < stored.size(); ++i) differ += stored[i] != static_cast<Stored>(voxels.data()[i]);
        EXPECT_EQ(differ, 0u) << "voxels of the file that differ from the series";
        const qv::testing::Window window = qv::testing::load_window(voxels);
        EXPECT_EQ(ct.lo, window.lo);
        EXPECT_EQ(ct.hi, window.hi);
    };
    Array3<std::int16_t> signed_values(NZ, NY, NX);
    Array3<std::uint16_t> small_unsigned(NZ, NY, NX), wide_unsigned(NZ, NY, NX);
    for (std::size_t z = 0; z < NZ; ++z)
        for (std::size_t y = 0; y < NY; ++y)
            for (std::size_t x = 0; x < NX; ++x) {
                const int v = static_cast<int>((z * 7919 + y * 613 + x * 97) % 4096);
                signed_values(z, y, x) = static_cast<std::int16_t>(v - 1024);
                small_unsigned(z, y, x) = static_cast<std::uint16_t>(v);
                wide_unsigned(z, y, x) = static_cast<std::uint16_t>(v * 15);  // up to 61425: no 16-bit signed file
            }
    check(signed_values, "signed 16-bit slices kept as they are", std::int16_t{});
    check(small_unsigned, "unsigned 16-bit slices that fit a signed file", std::int16_t{});
    check(wide_unsigned, "unsigned 16-bit slices too large for a signed file", std::uint16_t{});
}

TEST(Orientation, ToleranceOfTheIdentity) {
    EXPECT_TRUE(direction_is_identity({1, 0.001, 0, 0, 1.00101, 0, -0.001, 0, 0.99899}));
    EXPECT_FALSE(direction_is_identity({1, 0.0011, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_FALSE(direction_is_identity({1, 0, 0, 0, 1.0011, 0, 0, 0, 1}));
    EXPECT_FALSE(direction_is_identity({1, 0, 0, 0, 1, 0, 0, 0, std::nan("")}));
}

}  // namespace
}  // namespace qv::volume
