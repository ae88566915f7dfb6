// The volumes of a chosen folder, file, DICOMDIR or archive.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/sources/world.h"
#include "fixtures/archives/archives.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::sources {
namespace {

using qv::testing::ImportWorld;
using qv::testing::write_multiframe;
using qv::testing::write_series;
using qv::testing::write_text;

// Reduces entries to path and slice count, keeping their order, so a whole list can be compared at
// once and a wrong order also fails.
std::vector<std::pair<std::string, int>> listed(const std::vector<VolumeEntry>& entries) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : entries) out.emplace_back(e.path, e.slices);
    return out;
}

// Runs the search for its refusal alone and gives back the status and detail a client would get;
// volumes that are found are discarded.
HttpError error_of(const fs::path& path) {
    return qv::testing::answer_of_refusal([&] { volumes_for(path); }, "volumes found in " + path.string());
}

TEST(VolumesFor, FolderIsWalked) {
    ImportWorld world;
    write_series(world / "case/ct", 30);
    write_series(world / "case/scout", 20);
    using V = std::vector<std::pair<std::string, int>>;
    // Both series are listed under their own folders, and the chosen parent, which holds no images
    // itself, does not appear.
    EXPECT_EQ(listed(volumes_for(world / "case")),
              (V{{(world / "case/ct").string(), 30}, {(world / "case/scout").string(), 20}}));
}

TEST(VolumesFor, MultiFrameFileOfExactlyTheProbeSizeIsAnsweredWhenChosen) {
    ImportWorld world;
    write_multiframe(world / "ct/volume.dcm", 200, 120, 100, 5'000'000);
    const auto entries = volumes_for(world / "ct/volume.dcm");
    // An assertion, not an expectation, because the checks below index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, (world / "ct/volume.dcm").string());
    // Frames count as slices, so one file answers with 200; its path is the file itself, not the
    // folder.
    EXPECT_EQ(entries[0].slices, 200);
    EXPECT_EQ(entries[0].date, "2023-04-05");
    EXPECT_EQ(entries[0].description, "multi-frame");
    EXPECT_EQ(entries[0].size, (std::vector<std::int64_t>{120, 100}));
}

TEST(VolumesFor, SingleSliceAnswersTheLargestSeriesOfItsFolder) {
    ImportWorld world;
    // Both series share one folder, so the answer has to choose between them: 25 slices win over
    // the single chosen one, and the path given is the folder.
    auto lone = write_series(world / "mixed", 1, {.file_pattern = "lone.dcm"});
    auto series = write_series(world / "mixed", 25, {.file_pattern = "S%03d.dcm"});
    const auto entries = volumes_for(lone.front());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, (world / "mixed").string());
    EXPECT_EQ(entries[0].slices, 25);
}

TEST(VolumesFor, SingleSliceWithoutALargeSeriesWalksItsFolder) {
    ImportWorld world;
    // Five slices are too few to be offered, so the search goes on below the folder and finds the
    // 22. The chosen file's own series does not appear in the answer.
    auto small = write_series(world / "top", 5);
    write_series(world / "top/below", 22);
    EXPECT_EQ(listed(volumes_for(small.front())),
              (std::vector<std::pair<std::string, int>>{{(world / "top/below").string(), 22}}));
}

TEST(VolumesFor, DicomdirIsNotReadItsFolderIsSearched) {
    ImportWorld world;
    write_series(world / "cd/DICOM/ST1", 20);
    // The name is matched in any mix of case, and the text content shows that the file is never
    // parsed: its folder is searched instead.
    for (const char* name : {"dicomdir", "DICOMDIR", "DicomDir"}) {
        write_text(world / "cd" / name, "not even DICOM");
        EXPECT_EQ(listed(volumes_for(world / "cd" / name)),
                  (std::vector<std::pair<std::string, int>>{{(world / "cd/DICOM/ST1").string(), 20}}))
            << name;
        // Leaves just one of the three spellings in place at a time; on a file system that ignores
        // case they would be the same file.
        fs::remove(world / "cd" / name);
    }
}

TEST(VolumesFor, RealDicomdir) {
    const auto tool = platform::make_native()->find_on_path("dcmmkdir");
    if (!tool) GTEST_SKIP() << "dcmmkdir (dcmtk) is not installed";
    ImportWorld world;
    // The names have no extension and stay within eight capitals and digits, as DICOM requires of
    // files referenced by a DICOMDIR.
    write_series(world / "cd/CT", 21, {.file_pattern = "IM%04d"});
    platform::ProcessSpec spec;
    spec.argv = {tool->string(), "+r", "+I", "-Nxc", "CT"};
    // The tool takes "CT" relative to this folder and writes its DICOMDIR here, next to the
    // images.
    spec.cwd = world / "cd";
    const auto result = platform::make_native()->run(spec, std::chrono::seconds(60));
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    // Without the index the search would be given a missing path, and its failure would say
    // nothing about DICOMDIR handling.
    ASSERT_TRUE(fs::exists(world / "cd/DICOMDIR"));
    EXPECT_EQ(listed(volumes_for(world / "cd/DICOMDIR")),
              (std::vector<std::pair<std::string, int>>{{(world / "cd/CT").string(), 21}}));
}

TEST(VolumesFor, ArchiveIsSearchedInItsImportFolder) {
    ImportWorld world;
    // Twenty-one slices leave room for deleting one later: 20 are still enough to be listed.
    write_series(world / "src/ct", 21, {.file_pattern = "%03d.dcm"});
    std::vector<std::pair<std::string, std::string>> members;
    // Member names get the "ct/" prefix, so the series lands one level below the import folder and
    // has to be found by walking.
    for (const auto& e : fs::directory_iterator(world / "src/ct"))
        members.emplace_back("ct/" + e.path().filename().string(), read_file(e.path()));
    fixtures::write_zip_libzip(world / "scan.ZIP", members);
    const auto first = volumes_for(world / "scan.ZIP");
    ASSERT_EQ(first.size(), 1u);
    // Returns the folder already made by the search above, which gives the test its path without
    // working out the key.
    const fs::path folder = unpacked_root(world / "scan.ZIP");
    EXPECT_EQ(first[0].path, (folder / "ct").string());
    EXPECT_EQ(first[0].slices, 21);
    // Chosen again: the same folder, nothing unpacked again.
    fs::remove(folder / "ct" / "001.dcm");
    const auto again = volumes_for(world / "scan.ZIP");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].path, first[0].path);
    // The count drops from 21 to 20: the folder is read afresh, but the archive is not extracted
    // again, which would have restored the deleted slice.
    EXPECT_EQ(again[0].slices, 20);
    EXPECT_FALSE(fs::exists(folder / "ct" / "001.dcm"));
}

TEST(VolumesFor, Refusals) {
    ImportWorld world;
    write_text(world / "notes.txt", "hello");
    fs::create_directories(world / "Empty Case");
    // Ten slices are real images but too few to count as a CT, so the folder is refused just as
    // one without images would be.
    write_series(world / "Empty Case/few", 10);
    fixtures::write_zip(world / "nothing.zip", {{"readme.txt", "no CT here"}});
    struct Case {
        fs::path path;
        std::string detail;
    };
    // With a trailing slash the last path component is empty, yet the sentence must still name
    // "Empty Case". A chosen slice is named itself in the sentence, although its whole folder was
    // searched. Only the missing path is given in full; the others appear by name alone.
    const Case cases[] = {
        {world / "notes.txt", "notes.txt is not a DICOM file, a DICOMDIR, or a ZIP or RAR archive."},
        {world / "missing", "Not found: " + (world / "missing").string()},
        {world / "Empty Case", "No CT was found in Empty Case."},
        {world / "Empty Case/", "No CT was found in Empty Case."},
        {world / "nothing.zip", "No CT was found in nothing.zip."},
        {world / "Empty Case/few/IM0001.dcm", "No CT was found in IM0001.dcm."},
    };
    for (const auto& c : cases) {
        // Each refusal, including the one for a missing path, must become a 400 with its exact
        // sentence.
        const HttpError e = error_of(c.path);
        EXPECT_EQ(e.status, 400) << c.path;
        EXPECT_EQ(e.detail, c.detail) << c.path;
    }
}

}  // namespace
}  // namespace qv::sources
