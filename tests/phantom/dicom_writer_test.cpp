/*
 * Writes small synthetic volumes with write_dicom_series, reads them back and checks that voxels,
 * positions and header tags survive. Volumes come from marked, whose values encode their own
 * position, so a moved or mirrored voxel shows up as a wrong value. Two tests read the whole
 * folder as a series and pass the image to expect_same_anatomy; others open single files with
 * read_header, and the last expects exceptions. Each series that is read back whole gets its own
 * folder, because read_series takes a folder and not a file list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "phantom/series_reader.h"

namespace qv::phantom {
namespace {

namespace fs = std::filesystem;
using testing::read_header;
using testing::read_series;

// The default constructor lets a test declare several folders in one line, without repeating the
// prefix.
struct TempFolder : qv::testing::TempFolder {
    TempFolder() : qv::testing::TempFolder("qv-phantom") {}
};

// A small array whose every voxel says where it is: value = 100 z + 10 y + x + base.
template <class T>
Array3<T> marked(std::size_t nz, std::size_t ny, std::size_t nx, int base) {
    // Values stay distinct only while nx and ny are at most 10. The sum is unsigned because of
    // std::size_t, so a negative base wraps and the cast to T brings it back: base -700 at (3, 4,
    // 5) gives -355.
    Array3<T> a(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) a(z, y, x) = static_cast<T>(base + 100 * z + 10 * y + x);
    return a;
}

// Every voxel of the read image, found by its physical position, holds the value written there.
template <class T>
void expect_same_anatomy(const testing::ReadImage* image, const Array3<T>& written, Spacing spacing, double slope,
                         double intercept) {
    // The image counts its axes x, y, z while Array3 is indexed z, y, x, hence size[0] against nx.
    // A failed ASSERT leaves only this helper; the calling test carries on.
    const auto size = image->GetLargestPossibleRegion().GetSize();
    ASSERT_EQ(size[0], written.nx());
    ASSERT_EQ(size[1], written.ny());
    ASSERT_EQ(size[2], written.nz());
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(image->GetSpacing()[axis], spacing[axis], 1e-6) << "spacing of axis " << axis;
    }
    // Mismatches are counted and reported once, so a flipped volume does not print a failure for
    // each voxel.
    std::size_t wrong = 0;
    for (std::size_t z = 0; z < written.nz(); ++z)
        for (std::size_t y = 0; y < written.ny(); ++y)
            for (std::size_t x = 0; x < written.nx(); ++x) {
                testing::ReadImage::IndexType index{{static_cast<long>(x), static_cast<long>(y), static_cast<long>(z)}};
                testing::ReadImage::PointType p;
                // This applies the origin, direction and spacing that were read, so the comparison
                // does not depend on storage order. With spacing 0.35, a row read at y = 1.4 gives
                // lround(1.4 / 0.35) = 4 and is compared with written row 4, whatever its index in
                // the image.
                image->TransformIndexToPhysicalPoint(index, p);
                const auto wx = std::lround(p[0] / spacing[0]), wy = std::lround(p[1] / spacing[1]),
                           wz = std::lround(p[2] / spacing[2]);
                // Must come before the lookup below: a negative position would turn into a huge
                // index and read outside the array.
                ASSERT_TRUE(wx >= 0 && wy >= 0 && wz >= 0 && wx < static_cast<long>(written.nx()) &&
                            wy < static_cast<long>(written.ny()) && wz < static_cast<long>(written.nz()))
                    << "voxel (" << x << ", " << y << ", " << z << ") read at a position outside the written volume";
                const double expected = written(wz, wy, wx) * slope + intercept;
                if (std::abs(image->GetPixel(index) - expected) > 1e-3) ++wrong;
            }
    EXPECT_EQ(wrong, 0u) << "voxels whose value moved or changed";
}

// The flips change how slices and rows are stored, not where the anatomy lies, so one set of
// expectations serves all four combinations.
struct LayoutCase {
    const char* name;
    bool flip_z, flip_rows;
};

TEST(WriteDicomSeries, ReadsBackWithTheSameValuesAtTheSamePlaces) {
    const LayoutCase cases[] = {{"plain", false, false}, {"flipped z", true, false},
                                {"flipped rows", false, true}, {"both flipped", true, true}};
    // Three different sizes, and three different spacings below, make swapped axes fail. Sizes are
    // given as z, y, x but the spacing as x, y, z.
    const auto voxels = marked<std::int16_t>(4, 5, 6, -700);
    const Spacing spacing{0.3, 0.35, 0.5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        SeriesTags tags;
        tags.flip_z = c.flip_z;
        tags.flip_rows = c.flip_rows;
        const auto files = write_dicom_series(voxels, spacing, folder.path(), tags);
        ASSERT_EQ(files.size(), 4u);
        const auto read = read_series(folder.path());
        ASSERT_EQ(read.series_count, 1u);
        expect_same_anatomy(read.image.GetPointer(), voxels, spacing, 1.0, 0.0);

        // Disk order: the first file holds the lowest slice, or the highest when flipped.
        const auto first = read_header(files.front());
        // Four slices 0.5 apart put the highest at 3 * 0.5 = 1.5.
        EXPECT_NEAR(first.io->GetOrigin(2), c.flip_z ? 3 * 0.5 : 0.0, 1e-6);
        EXPECT_EQ(first.tag("0020|0037"), c.flip_rows ? "1\\0\\0\\0\\-1\\0" : "1\\0\\0\\0\\1\\0");
    }
}

TEST(WriteDicomSeries, WritesTheTagsAClinicalReaderNeeds) {
    TempFolder folder;
    SeriesTags tags;
    tags.patient_name = "DOE^JANE";
    tags.patient_id = "P-77";
    tags.patient_sex = "M";
    tags.patient_birth_date = "19661231";
    tags.study_date = "20230405";
    tags.manufacturer = "Acme";
    tags.model = "Model 9";
    tags.series_description = "Jaw 0.4";
    tags.series_instance_uid = "1.2.3.4.5";
    tags.study_instance_uid = "1.2.3.4";
    tags.file_pattern = "slice_%03d.dcm";
    tags.extra = {{"0008|0080", "Clinic"}};
    // File numbers start at 1, so files[1] below is slice 2: instance number 2, an instance UID
    // that is the series UID plus ".2", and an origin one spacing up, at 0.4.
    const auto files = write_dicom_series(marked<std::int16_t>(3, 4, 4, 0), {0.4, 0.4, 0.4}, folder.path(), tags);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "slice_001.dcm");
    EXPECT_EQ(files[2].filename(), "slice_003.dcm");

    const auto header = read_header(files[1]);
    const std::pair<const char*, const char*> expected[] = {
        {"0008|0016", "1.2.840.10008.5.1.4.1.1.2"},  // CT Image Storage
        {"0008|0018", "1.2.3.4.5.2"},
        {"0008|0060", "CT"},
        {"0008|0070", "Acme"},
        {"0008|1090", "Model 9"},
        {"0008|103e", "Jaw 0.4"},
        {"0008|0020", "20230405"},
        {"0008|0080", "Clinic"},
        {"0010|0010", "DOE^JANE"},
        {"0010|0020", "P-77"},
        {"0010|0030", "19661231"},
        {"0010|0040", "M"},
        {"0020|000d", "1.2.3.4"},
        {"0020|000e", "1.2.3.4.5"},
        {"0020|0013", "2"},
        {"0028|1052", "0"},
        {"0028|1053", "1"},
    };
    for (const auto& [tag, value] : expected) EXPECT_EQ(header.tag(tag), value) << "tag " << tag;
    EXPECT_EQ(header.io->GetComponentType(), itk::IOComponentEnum::SHORT);
    // Decimal strings may come back in another spelling (".4"): compare their values.
    EXPECT_DOUBLE_EQ(std::stod(header.tag("0018|0050")), 0.4) << "slice thickness";
    EXPECT_DOUBLE_EQ(header.io->GetSpacing(0), 0.4) << "pixel spacing";
    EXPECT_DOUBLE_EQ(header.io->GetSpacing(1), 0.4) << "pixel spacing";
    EXPECT_NEAR(header.io->GetOrigin(2), 0.4, 1e-9);
}

// Both series are written from the same voxels with default tags, so differing series UIDs can
// only come from the writer. Instance UIDs must also differ between two files of one series.
TEST(WriteDicomSeries, FreshUidsDifferBetweenSeries) {
    TempFolder a, b;
    const auto voxels = marked<std::int16_t>(2, 3, 3, 0);
    const auto fa = write_dicom_series(voxels, {1, 1, 1}, a.path());
    const auto fb = write_dicom_series(voxels, {1, 1, 1}, b.path());
    const auto ha = read_header(fa[0]), hb = read_header(fb[0]);
    EXPECT_FALSE(ha.tag("0020|000e").empty());
    EXPECT_NE(ha.tag("0020|000e"), hb.tag("0020|000e"));
    EXPECT_NE(ha.tag("0008|0018"), read_header(fa[1]).tag("0008|0018"));
    EXPECT_LE(ha.tag("0008|0018").size(), 64u) << "a UID longer than DICOM allows";
    EXPECT_EQ(ha.tag("0008|103e"), "") << "no description unless one is given";
}

struct RescaleCase {
    const char* name;
    double slope, intercept;
};

TEST(WriteDicomSeries, StoredValuesKeepTheirRescale) {
    // The first stored value, 900, reads back as 900 - 1024 = -124 in the first case and 900 * 0.5
    // - 1000 = -550 in the second.
    const RescaleCase cases[] = {{"negative intercept", 1.0, -1024.0}, {"fractional slope", 0.5, -1000.0}};
    const auto voxels = marked<std::uint16_t>(3, 4, 5, 900);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        SeriesTags tags;
        tags.rescale_slope = c.slope;
        tags.rescale_intercept = c.intercept;
        const auto files = write_dicom_series(voxels, {0.25, 0.25, 0.25}, folder.path(), tags);
        const auto header = read_header(files[0]);
        // The internal type is the one stored in the file, before the rescale is applied; the type
        // of the rescaled pixels can differ.
        EXPECT_EQ(header.io->GetInternalComponentType(), itk::IOComponentEnum::USHORT);
        EXPECT_DOUBLE_EQ(header.io->GetRescaleSlope(), c.slope);
        EXPECT_DOUBLE_EQ(header.io->GetRescaleIntercept(), c.intercept);
        const auto read = read_series(folder.path());
        expect_same_anatomy(read.image.GetPointer(), voxels, {0.25, 0.25, 0.25}, c.slope, c.intercept);
    }
}

TEST(WriteDicomSeries, RefusesWhatItCannotWrite) {
    TempFolder folder;
    EXPECT_THROW(write_dicom_series(Array3<std::int16_t>(), {1, 1, 1}, folder.path()), std::runtime_error);
    SeriesTags tags;
    tags.file_pattern = "";
    EXPECT_THROW(write_dicom_series(marked<std::int16_t>(1, 2, 2, 0), {1, 1, 1}, folder.path(), tags),
                 std::runtime_error);
    tags.file_pattern = "same.dcm";  // two slices, one name
    // Two slices are the fewest for which a pattern without a number gives the same name twice.
    EXPECT_THROW(write_dicom_series(marked<std::int16_t>(2, 2, 2, 0), {1, 1, 1}, folder.path(), tags),
                 std::runtime_error);
}

}  // namespace
}  // namespace qv::phantom
