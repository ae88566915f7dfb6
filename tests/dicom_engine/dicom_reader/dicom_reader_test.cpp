/*
 * Checks the route that reads the geometry of a DICOM folder: size, spacing, origin and direction.
 * Each test writes small series or multi-frame files into a scratch folder, posts the folder's
 * path and compares the returned record or the refusal. Voxel arrays are built in slice, row,
 * column order, while the record lists x first, so expected sizes appear reversed. The last test
 * sends the same request through the whole served program to show that a case prefix changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include <itkGDCMImageIO.h>
#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <itkRGBPixel.h>

#include "core/files.h"
#include "dicom_engine/dicom_reader/dicom_reader.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/app/served_app.h"

namespace qv::dicom_reader {
namespace {

namespace fs = std::filesystem;

// Fills the array with values from -1000 to 999, starting again after 2000 voxels, so they fit
// int16 at any size.
Array3<std::int16_t> ramp(std::size_t nz, std::size_t ny, std::size_t nx) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<std::int16_t>(i % 2000 - 1000);
    return a;
}

// Writes go below `root`, which is taken from `scratch`; members are built in the order they are
// declared, so `scratch` has to come first.
class GeometryReader : public ::testing::Test {
protected:
    std::pair<int, Json> read(const fs::path& folder) const {
        return served.post("/dicom/read", {{"folder_path", folder.string()}});
    }
    // Compares numbers with a tolerance of 1e-9. The length is checked first because the loop
    // indexes by the expected list; a mismatch leaves this helper only, and the calling test goes
    // on.
    static void expect_near(const Json& got, const std::vector<double>& expected, const char* what) {
        ASSERT_EQ(got.size(), expected.size()) << what << ": " << got;
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i].get<double>(), expected[i], 1e-9) << what << " " << i;
    }

    test::ServedRouters served{router()};
    qv::testing::TempFolder scratch{"qv-geometry"};
    fs::path root = scratch.path();
};

TEST_F(GeometryReader, ReportsTheSeriesGeometry) {
    // Three different sizes and three different spacings make any swapped axis visible: ramp(6, 5,
    // 4) must come back as [4, 5, 6], while the spacing is already given x first.
    phantom::write_dicom_series(ramp(6, 5, 4), {0.4, 0.5, 0.75}, root / "ct");
    auto [status, body] = read(root / "ct");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["status"], "success");
    const Json& record = body["dicom_metadata"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"number_of_slices", "size_voxels", "spacing_mm", "origin", "direction"}));
    EXPECT_EQ(record["number_of_slices"], 6);
    EXPECT_EQ(record["size_voxels"], Json::array({4, 5, 6}));
    expect_near(record["spacing_mm"], {0.4, 0.5, 0.75}, "spacing mm");
    expect_near(record["origin"], {0, 0, 0}, "origin mm");
    expect_near(record["direction"], {1, 0, 0, 0, 1, 0, 0, 0, 1}, "direction");
}

TEST_F(GeometryReader, ReportsTheOrientationAsStored) {
    phantom::SeriesTags tags;
    // Rows along (1, 0, 0) and columns along (0, -1, 0) give the normal (0, 0, 1 * -1), that is
    // (0, 0, -1). This is why two signs change in the expected direction and not just one.
    tags.flip_rows = true;
    phantom::write_dicom_series(ramp(5, 4, 3), {0.5, 0.5, 1.0}, root / "ct", tags);
    auto [status, body] = read(root / "ct");
    ASSERT_EQ(status, 200) << body;
    // The slice normal is the cross product of the stored row and column directions: no turn to LPS.
    expect_near(body["dicom_metadata"]["direction"], {1, 0, 0, 0, -1, 0, 0, 0, -1}, "direction (rows stored bottom-up)");
}

TEST_F(GeometryReader, TakesTheFirstListedSeriesNotTheLargest) {
    // Both series go into one folder, so they need different file patterns to keep from
    // overwriting each other and different ids to count as two. The one expected has 3 slices
    // against 7, so a choice by size would fail.
    phantom::SeriesTags first, second;
    first.series_instance_uid = "1.2.826.0.1.3680043.2.1125.1";
    first.file_pattern = "A%04d.dcm";
    second.series_instance_uid = "1.2.826.0.1.3680043.2.1125.2";
    second.file_pattern = "B%04d.dcm";
    phantom::write_dicom_series(ramp(3, 4, 4), {1, 1, 1}, root / "two", first);
    phantom::write_dicom_series(ramp(7, 4, 4), {1, 1, 2}, root / "two", second);
    auto [status, body] = read(root / "two");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["dicom_metadata"]["number_of_slices"], 3);
    EXPECT_EQ(body["dicom_metadata"]["size_voxels"], Json::array({4, 4, 3}));
}

// One DICOM file holding `frames` frames of nx x ny pixels of type `Pixel`, all `fill`.
template <class Pixel = std::int16_t>
void write_multiframe(const fs::path& path, unsigned frames, unsigned nx, unsigned ny, std::array<double, 3> spacing,
                      Pixel fill = Pixel(300)) {
    using Image = itk::Image<Pixel, 3>;
    auto image = Image::New();
    typename Image::RegionType region;
    // ITK takes the size x first, so the frames are the third axis. The region must be set before
    // Allocate(), which reserves memory for it.
    region.SetSize({{nx, ny, frames}});
    image->SetRegions(region);
    image->SetSpacing(spacing.data());
    image->Allocate();
    // Allocate() leaves the pixels undefined, so they are filled before writing.
    image->FillBuffer(fill);
    auto& dictionary = image->GetMetaDataDictionary();
    itk::EncapsulateMetaData<std::string>(dictionary, "0008|0060", "CT");
    // The series id is fixed, so files written by this helper must go to separate folders if they
    // are not to count as one series.
    itk::EncapsulateMetaData<std::string>(dictionary, "0020|000e", "1.2.826.0.1.3680043.2.1125.77");
    // The writer opens its file directly in this folder, so the folder has to exist before
    // Update(), the call that does the writing.
    fs::create_directories(path.parent_path());
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetInput(image);
    writer->SetImageIO(itk::GDCMImageIO::New());
    writer->SetFileName(path.string());
    writer->Update();
}

TEST_F(GeometryReader, OneFileIsStackedAsTheSeriesReaderStacksIt) {
    // A multi-frame file gains a fourth axis of one file; a single slice is a volume one slice deep.
    write_multiframe(root / "multi" / "volume.dcm", 5, 4, 3, {0.5, 0.5, 0.8});
    phantom::write_dicom_series(ramp(1, 3, 4), {0.25, 0.25, 1.0}, root / "single");
    struct Case {
        const char* what;
        fs::path folder;
        Json size;
        std::vector<double> spacing, origin, direction;
    };
    // Five frames in one file give [4, 3, 5, 1]: the last axis counts files and has spacing 1 and
    // origin 0, and the direction grows from 9 numbers to 16. A single slice stays at three axes.
    const Case cases[] = {
        {"one multi-frame file", root / "multi", Json::array({4, 3, 5, 1}), {0.5, 0.5, 0.8, 1}, {0, 0, 0, 0},
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
        {"one single-frame file", root / "single", Json::array({4, 3, 1}), {0.25, 0.25, 1}, {0, 0, 0},
         {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto [status, body] = read(c.folder);
        ASSERT_EQ(status, 200) << c.what << ": " << body;
        const Json& record = body["dicom_metadata"];
        EXPECT_EQ(record["number_of_slices"], 1) << c.what << ": files, not frames";
        EXPECT_EQ(record["size_voxels"], c.size) << c.what;
        expect_near(record["spacing_mm"], c.spacing, c.what);
        expect_near(record["origin"], c.origin, c.what);
        expect_near(record["direction"], c.direction, c.what);
    }
}

TEST_F(GeometryReader, TheGridIsTheSameForEveryStoredPixelType) {
    // The grid does not depend on how the pixels are stored: colour pixels and unsigned 16-bit ones
    // give the geometry an int16 file of the same grid gives.
    itk::RGBPixel<unsigned char> orange;
    // Three different channel values make this a true colour pixel rather than a grey one.
    orange.Set(250, 140, 20);
    write_multiframe(root / "int16" / "volume.dcm", 3, 5, 4, {0.5, 0.25, 0.8});
    write_multiframe<itk::RGBPixel<unsigned char>>(root / "colour" / "volume.dcm", 3, 5, 4, {0.5, 0.25, 0.8}, orange);
    // 60000 is above 32767, the largest int16 value, so these pixels cannot be read as int16
    // unchanged.
    write_multiframe<std::uint16_t>(root / "uint16" / "volume.dcm", 3, 5, 4, {0.5, 0.25, 0.8}, 60000);
    const auto [status, expected] = read(root / "int16");
    ASSERT_EQ(status, 200) << expected;
    // Checks the reference itself first; otherwise three records that are wrong in the same way
    // would pass the comparison below.
    EXPECT_EQ(expected["dicom_metadata"]["size_voxels"], Json::array({5, 4, 3, 1}));
    for (const char* stored : {"colour", "uint16"}) {
        const auto [got_status, got] = read(root / stored);
        ASSERT_EQ(got_status, 200) << stored << ": " << got;
        EXPECT_EQ(got["dicom_metadata"], expected["dicom_metadata"]) << stored << " pixels";
    }
}

TEST_F(GeometryReader, Refusals) {
    phantom::write_dicom_series(ramp(3, 4, 4), {1, 1, 1}, root / "nested" / "inner");
    fs::create_directories(root / "empty");
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the folder is read.
    std::ofstream(root / "empty" / "notes.txt") << "no DICOM here";
    struct Case {
        std::string folder;
        const char* detail;
    };
    // A path to a file and an empty path are answered like a missing folder. "nested" exists but
    // holds its series one level further down, and the search does not go there.
    const Case cases[] = {
        {(root / "missing").string(), "The selected folder does not exist."},
        {(root / "nested" / "inner" / "IM0001.dcm").string(), "The selected folder does not exist."},
        {"", "The selected folder does not exist."},
        {(root / "nested").string(), "No DICOM series found in the selected folder."},
        {(root / "empty").string(), "No DICOM series found in the selected folder."},
    };
    for (const auto& c : cases) {
        auto [status, body] = served.post("/dicom/read", {{"folder_path", c.folder}});
        EXPECT_EQ(status, 400) << c.folder;
        EXPECT_EQ(body, Json({{"detail", c.detail}})) << c.folder;
    }
    // A missing or wrongly typed field is refused with 422 before any folder is looked at, in
    // contrast to the 400 for a well-formed request that cannot be met.
    EXPECT_EQ(served.post("/dicom/read", Json::object()).first, 422);
    EXPECT_EQ(served.post("/dicom/read", {{"folder_path", 5}}).first, 422);
}

TEST_F(GeometryReader, InconsistentSeriesAnswersTheReadersText) {
    // Two slice sizes under one series id: the listing takes all files, the read fails.
    phantom::SeriesTags tags;
    tags.series_instance_uid = "1.2.826.0.1.3680043.2.1125.9";
    phantom::write_dicom_series(ramp(4, 8, 8), {1, 1, 1}, root / "mixed", tags);
    // Only the file pattern changes; the series id stays, so the 6 x 6 slices join the 8 x 8 ones
    // as one series without overwriting them.
    tags.file_pattern = "Z%04d.dcm";
    phantom::write_dicom_series(ramp(2, 6, 6), {1, 1, 3}, root / "mixed", tags);
    auto [status, body] = read(root / "mixed");
    EXPECT_EQ(status, 400) << body;
    ASSERT_TRUE(body["detail"].is_string()) << body;
    // Only "ITK" is looked for, because the rest of the sentence is the library's own wording.
    EXPECT_NE(body["detail"].get<std::string>().find("ITK"), std::string::npos) << body;
}

TEST_F(GeometryReader, ProgramAnswersUnderACasePrefixAndLeavesTheCaseAlone) {
    // The server below is given this fake platform, so it is declared first and destroyed last.
    testing::FakePlatformScope fake;
    phantom::write_dicom_series(ramp(4, 3, 3), {0.3, 0.3, 0.6}, root / "ct");
    testing::ServedApp serving(*fake, root / "tmp");
    std::string body = Json({{"folder_path", (root / "ct").string()}}).dump();
    auto plain = serving.client().Post("/dicom/read", body, "application/json");
    auto prefixed = serving.client().Post("/c/geometry-k9/dicom/read", body, "application/json");
    // A result is empty when no answer came, so both are checked before they are dereferenced.
    ASSERT_TRUE(plain && prefixed);
    EXPECT_EQ(plain->status, 200) << plain->body;
    EXPECT_EQ(prefixed->body, plain->body);
    // Naming a case in the address must not by itself create a session for it.
    EXPECT_FALSE(sessions::detail::has_session("geometry-k9")) << "the read touches no case state";
}

}  // namespace
}  // namespace qv::dicom_reader
