// Our NIfTI files against ITK's writer: the same decoded bytes, and ITK reads ours back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/files.h"
#include "core/gzip.h"
#include "fixtures/files/temp_folder.h"
#include "imaging/itk.h"
#include "imaging/nifti.h"

namespace qv::imaging {
namespace {

namespace fs = std::filesystem;

// The inflated bytes of a .nii.gz of `voxel_bytes` bytes a voxel, read as far as its header says.
std::string inflated(const std::string& gz, std::size_t voxel_bytes) {
    // Position in the compressed bytes, kept between calls of the reader below.
    std::size_t at = 0;
    // Hands out at most n bytes and returns how many. Once the string is used up it returns 0,
    // which marks the end of the input.
    const ReadSome read = [&](char* buffer, std::size_t n) {
        const std::size_t k = std::min(n, gz.size() - at);
        std::copy(gz.data() + at, gz.data() + at + k, buffer);
        at += k;
        return k;
    };
    const BodySize body = [&](std::string_view head) -> std::optional<std::size_t> {
        std::int16_t dim[4];
        std::memcpy(dim, head.data() + 40, sizeof dim);
        // dim[0] is the number of dimensions, so the sizes start at dim[1]. The 4 bytes are the
        // extension flag between the 348-byte header and the voxels. A 5 x 4 x 3 grid of 16-bit
        // voxels gives 4 + 60 * 2 = 124.
        return 4 + std::size_t(dim[1]) * std::size_t(dim[2]) * std::size_t(dim[3]) * voxel_bytes;
    };
    // A stream that cannot be read fails the expectation here and yields an empty string, so the
    // caller's comparison still runs.
    const auto bytes = gunzip_exactly(read, 348, body);
    EXPECT_TRUE(bytes) << "a whole gzip stream of exactly the header's voxels";
    return bytes.value_or("");
}

// The sizes are in array order z, y, x, but spacing and first are in x, y, z.
struct Grid {
    std::size_t nz, ny, nx;
    Spacing spacing;
    Point3 first;
};

// Fills the grid with runs of one value, starting with 0 and drawing a new one about every 64
// voxels. The cast keeps the low bits of the draw, so 16-bit images hold negative values too.
template <class T>
Placed<T> random_image(const Grid& g, std::mt19937& random) {
    Placed<T> p{Array3<T>(g.nz, g.ny, g.nx), g.spacing, g.first};
    // Runs of values, as labels and CT crops have, so that deflate finds matches across pieces.
    T value = 0;
    for (std::size_t i = 0; i < p.array.size(); ++i) {
        if (random() % 64 == 0) value = static_cast<T>(random());
        p.array.data()[i] = value;
    }
    return p;
}

TEST(Nifti, FilesDecodeToWhatItksWriterWrites) {
    const qv::testing::TempFolder scratch("qv-nifti");
    const fs::path& dir = scratch.path();
    // The small grids cover one slice, one row and one column. Those with -0.0 in the origin
    // matter for the byte comparison, since == treats both zeros as equal.
    const Grid grids[] = {
        {3, 4, 5, {0.3, 0.4, 0.7}, {1.1, 0.0, 2.5}},
        {1, 4, 5, {0.5, 0.5, 0.5}, {0.0, 0.0, 0.0}},
        {3, 1, 5, {0.25, 0.5, 1.5}, {-3.0, 4.5, 12.0}},
        {2, 2, 1, {1e-3, 7.0, 123.456}, {-0.0, -1e-9, 1e6}},
        {2, 2, 2, {1.0, 1.0, 1.0}, {-0.0, 0.0, -0.0}},
        // Several megabytes: compressed in pieces on several cores.
        {100, 120, 130, {0.3, 0.3, 0.3}, {-2.5, 3.5, -4.5}},
    };
    // One generator serves all grids in turn, so adding or moving a grid changes the voxels of
    // those after it.
    std::mt19937 random(11);
    for (const Grid& g : grids) {
        const auto labels = random_image<std::uint8_t>(g, random);
        const auto grey = random_image<std::int16_t>(g, random);
        write_image(dir / "itk8.nii.gz", labels);
        write_image(dir / "itk16.nii.gz", grey);
        const std::string ours8 = nifti_gz(labels), ours16 = nifti_gz(grey);
        const std::string where = std::to_string(g.nx) + " x " + std::to_string(g.ny) + " x " + std::to_string(g.nz);
        // Compared after inflating, because two compressors may pack the same content into
        // different bytes.
        EXPECT_EQ(inflated(ours8, 1), inflated(read_file(dir / "itk8.nii.gz"), 1)) << where << ", 8-bit";
        EXPECT_EQ(inflated(ours16, 2), inflated(read_file(dir / "itk16.nii.gz"), 2)) << where << ", 16-bit";

        // ITK's reader takes ours: the same voxels on the same grid.
        write_file(dir / "ours.nii.gz", ours16);
        const Image back = read_image(dir / "ours.nii.gz");
        // The reader picks the voxel type from the file. Without this check std::get would throw
        // on another type.
        ASSERT_TRUE(std::holds_alternative<Array3<std::int16_t>>(back.voxels)) << where;
        const auto& v = std::get<Array3<std::int16_t>>(back.voxels);
        // Must hold before the voxels are compared, as std::equal walks v.size() elements of both
        // arrays.
        ASSERT_EQ(v.shape(), grey.array.shape()) << where;
        EXPECT_TRUE(std::equal(v.data(), v.data() + v.size(), grey.array.data())) << where;
        for (int a = 0; a < 3; ++a) {
            // The header stores 32-bit floats, so 0.3 comes back as about 0.3000000119. The
            // expected value takes the same rounding.
            EXPECT_EQ(back.geometry.spacing[a], double(float(g.spacing[a]))) << where;
            EXPECT_EQ(back.geometry.origin[a], double(float(g.first[a]))) << where;
        }
    }
}

TEST(Nifti, OwnFilesReadBackWithTheirGrid) {
    const qv::testing::TempFolder scratch("qv-nifti");
    const fs::path& dir = scratch.path();
    std::mt19937 random(5);
    const auto labels = random_image<std::uint8_t>({40, 50, 60, {0.4, 0.5, 0.6}, {0.0, -1.25, 7.5}}, random);
    write_file(dir / "a.nii.gz", nifti_gz(labels, "made by model 7"));
    NiftiGrid seen;
    // The callback sees the grid and decides whether the file is accepted. It keeps a copy for the
    // checks below.
    const auto back = read_nifti_gz(dir / "a.nii.gz", [&](const NiftiGrid& grid) {
        seen = grid;
        return true;
    });
    ASSERT_TRUE(back);
    // The grid lists x, y, z, the reverse of the 40, 50, 60 the array was built with.
    EXPECT_EQ(seen.size, (std::array<std::size_t, 3>{60, 50, 40}));
    EXPECT_EQ(seen.description, "made by model 7");
    ASSERT_EQ(back->array.shape(), labels.array.shape());
    EXPECT_TRUE(std::equal(labels.array.data(), labels.array.data() + labels.array.size(), back->array.data()));
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(back->spacing[a], double(float(labels.spacing[a])));
        // Needs no rounding through float, unlike the spacing: 0.0, -1.25 and 7.5 are exact in 32
        // bits.
        EXPECT_EQ(back->first[a], labels.first[a]);
    }
    EXPECT_FALSE(read_nifti_gz(dir / "a.nii.gz", [](const NiftiGrid&) { return false; }))
        << "a grid the caller refuses";
    // The callback accepts this grid, so the refusal can only come from the voxel type.
    write_file(dir / "b.nii.gz", nifti_gz(Placed<std::int16_t>{Array3<std::int16_t>(2, 2, 2), {1, 1, 1}, {0, 0, 0}}));
    EXPECT_FALSE(read_nifti_gz(dir / "b.nii.gz", [](const NiftiGrid&) { return true; }))
        << "16-bit voxels are not labels";
    // A file that does not exist gives an empty result and no exception, which would fail the
    // test.
    EXPECT_FALSE(read_nifti_gz(dir / "missing.nii.gz", [](const NiftiGrid&) { return true; }));
}

}  // namespace
}  // namespace qv::imaging
