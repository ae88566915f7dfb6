// Discovery of CT volumes in folder trees, header fields and the series key.
#include "dicom_engine/sources/sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <itkObjectFactoryBase.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json.h"
#include "dicom_engine/sources/fixtures.h"
#include "dicom_engine/sources/answers.h"

// Series tags are written with designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::sources {
namespace {

using qv::testing::TempDir;
using qv::testing::write_multiframe;
using qv::testing::write_series;
using qv::testing::write_text;

// Expected values can then be written without the temporary folder's own path, and with forward
// slashes.
std::string rel(const TempDir& dir, const std::string& path) {
    return fs::relative(text_path(path), dir.path()).generic_string();
}

// Keeps the order of find_volumes, so comparing the result checks the sorting as well as the
// entries.
std::vector<std::pair<std::string, int>> found(const TempDir& dir, const fs::path& root) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& entry : find_volumes(root)) out.emplace_back(rel(dir, entry.path), entry.slices);
    return out;
}

// Readers are found through ITK's object factories at run time. A format that is not registered
// would still compile and show up only as a file that cannot be read.
TEST(ImageReaders, EveryItkImageFormatIsRegistered) {
    std::set<std::string> names;
    for (const auto& object : itk::ObjectFactoryBase::CreateAllInstance("itkImageIOBase"))
        names.insert(object->GetNameOfClass());
    for (const char* needed : {"GDCMImageIO", "PNGImageIO", "NiftiImageIO", "NrrdImageIO", "MetaImageIO", "TIFFImageIO"})
        EXPECT_TRUE(names.count(needed)) << needed << " is not registered";
}

// Both series lie in one folder. The different file patterns keep the second from overwriting
// files of the first.
TEST(SeriesIn, LargestSeriesOfTheFolderWins) {
    TempDir dir;
    write_series(dir.path(), 21, {.file_pattern = "A%03d.dcm"});
    auto big = write_series(dir.path(), 30, {.file_pattern = "B%03d.dcm"});
    const Names names = series_in(dir.path());
    ASSERT_EQ(names.size(), 30u);
    std::set<std::string> expected;
    for (const auto& p : big) expected.insert(path_text(p));
    // Compared as sets: this test is about which series is chosen, not about the order of its
    // files.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

// The winner is taken from series_ids instead of being written down, because a tie goes to
// whichever series is listed first. The walk and read_names must settle on the same one, or the
// list would show a volume other than the one loaded.
TEST(SeriesIn, EqualSeriesGiveTheFirstListed) {
    TempDir dir;
    write_series(dir.path(), 20, {.file_pattern = "A%03d.dcm"});
    write_series(dir.path(), 20, {.file_pattern = "B%03d.dcm"});
    const auto ids = series_ids(dir.path());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(series_in(dir.path()), series_file_names(dir.path(), ids.front()));
    EXPECT_EQ(find_volumes(dir.path()).front().slices, 20);
    EXPECT_EQ(read_names(dir.path()), series_file_names(dir.path(), ids.front()));
}

TEST(SeriesIn, SeriesDetailsDoNotSplitASeries) {
    // Two halves of one series with different series numbers: one series by its instance UID.
    TempDir dir;
    write_series(dir.path(), 12, {.series_instance_uid = "1.2.3.4", .series_number = 1, .file_pattern = "A%03d.dcm"});
    write_series(dir.path(), 12, {.series_instance_uid = "1.2.3.4", .series_number = 2, .file_pattern = "B%03d.dcm"});
    EXPECT_EQ(series_ids(dir.path()).size(), 1u);
    // 12 + 12 = 24. If the series number took part in the grouping, only half of the slices would
    // come back.
    EXPECT_EQ(series_in(dir.path()).size(), 24u);
}

// The search does not descend, and it answers with an empty list instead of an exception for a
// path that is a file or does not exist.
TEST(SeriesIn, NothingForFilesOrMissingPaths) {
    TempDir dir;
    auto files = write_series(dir / "s", 3);
    EXPECT_TRUE(series_in(dir / "missing").empty());
    EXPECT_TRUE(series_in(files.front()).empty());
    EXPECT_TRUE(series_in(dir.path()).empty());   // files only in a subfolder
}

// Each case builds a tree and names the entries the walk must give, in order.
struct TreeCase {
    std::string name;
    // Runs inside the test, after the temporary folder exists; the case list itself is built
    // earlier and must not touch the disk.
    std::function<void(const TempDir&)> build;
    std::string root;   // searched folder, relative to the temporary folder
    std::vector<std::pair<std::string, int>> expected;
};
// GoogleTest calls this to print a parameter. Without it, failures would show the raw bytes of the
// structure.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class FindVolumes : public ::testing::TestWithParam<TreeCase> {};

TEST_P(FindVolumes, GivesTheEntriesOfTheTree) {
    const TreeCase& c = GetParam();
    TempDir dir;
    c.build(dir);
    // The search starts at the case's root, but the expected paths are relative to the temporary
    // folder, so they include the root's name.
    EXPECT_EQ(found(dir, dir / c.root), c.expected);
}

// deep(2) is "root/d1/d2", so the number of levels is counted below the searched folder, and
// deep(0) is the root itself.
std::string deep(int levels) {
    std::string path = "root";
    for (int i = 1; i <= levels; ++i) path += "/d" + std::to_string(i);
    return path;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. In the probe size cases 5,000,002 is the next size above the limit that can be
// written, because DICOM values are padded to an even length.
INSTANTIATE_TEST_SUITE_P(
    Trees, FindVolumes,
    ::testing::Values(
        TreeCase{"two_levels_down", [](const TempDir& d) { write_series(d / "root/patient/ct", 25); },
                 "root", {{"root/patient/ct", 25}}},
        TreeCase{"nineteen_files_are_no_volume_twenty_are",
                 [](const TempDir& d) {
                     // 20 files is the smallest count that makes a volume; these two folders lie
                     // on either side of that limit.
                     write_series(d / "root/a", 19);
                     write_series(d / "root/b", 20);
                 },
                 "root", {{"root/b", 20}}},
        TreeCase{"one_entry_per_folder_the_largest",
                 [](const TempDir& d) {
                     // Both series would be large enough on their own, yet the folder gives one
                     // entry, with the count of the larger.
                     write_series(d / "root", 30, {.file_pattern = "A%03d.dcm"});
                     write_series(d / "root", 22, {.file_pattern = "B%03d.dcm"});
                 },
                 "root", {{"root", 30}}},
        TreeCase{"skipped_folder_names",
                 [](const TempDir& d) {
                     // The folder names are skipped in upper, lower or mixed case, but the ending
                     // .part only in lower case, as scan.PART below is still searched. The two
                     // spellings need a file system that tells them apart.
                     for (const char* name : {"Cache", "REPORTS", "__MACOSX", "captures", "Analyses", "thumbnails",
                                              "scan.part"})
                         write_series(d / "root" / name, 20);
                     write_series(d / "root/scan.PART", 21);
                 },
                 "root", {{"root/scan.PART", 21}}},
        TreeCase{"a_searched_folder_named_cache_is_searched",
                 [](const TempDir& d) { write_series(d / "cache", 20); }, "cache", {{"cache", 20}}},
        TreeCase{"eight_levels_down_is_found_nine_is_not",
                 [](const TempDir& d) {
                     // The ninth level holds the larger series. Were it reached, its 30 slices
                     // would put it ahead of the expected entry.
                     write_series(d / deep(8), 20);
                     write_series(d / (deep(8) + "/d9"), 30);
                 },
                 "root", {{deep(8), 20}}},
        TreeCase{"equal_counts_in_walk_order",
                 [](const TempDir& d) {
                     // Larger counts come first, so the innermost folder leads with 25. The three
                     // with 20 keep the order of the walk: a folder before its subfolders, and
                     // names in byte order, where "B" sorts before "a". Sorting by count must
                     // therefore be stable.
                     write_series(d / "root/a", 20);
                     write_series(d / "root/B", 20);
                     write_series(d / "root", 20);
                     write_series(d / "root/a/inner", 25);
                 },
                 "root", {{"root/a/inner", 25}, {"root", 20}, {"root/B", 20}, {"root/a", 20}}},
        TreeCase{"small_series_folder_probes_nothing_but_its_subfolders_are_walked",
                 [](const TempDir& d) {
                     // A series of 12 is too small to be a volume but still keeps the files of its
                     // folder from being probed, although big.dcm is over the probe size. A single
                     // slice, as in the last case, does not.
                     write_series(d / "root", 12);
                     write_multiframe(d / "root/big.dcm", 40, 256, 256, 5'300'000);
                     write_series(d / "root/sub", 20);
                 },
                 "root", {{"root/sub", 20}}},
        TreeCase{"multi_frame_file_over_the_probe_size",
                 [](const TempDir& d) { write_multiframe(d / "root/ct/volume.dcm", 200, 120, 100, 5'000'002); },
                 "root", {{"root/ct/volume.dcm", 200}}},
        TreeCase{"multi_frame_file_of_exactly_the_probe_size_is_not_probed",
                 [](const TempDir& d) { write_multiframe(d / "root/ct/volume.dcm", 200, 120, 100, 5'000'000); },
                 "root", {}},
        TreeCase{"multi_frame_file_without_extension_beside_one_slice",
                 [](const TempDir& d) {
                     write_series(d / "root", 1, {.file_pattern = "single.dcm"});
                     // 30 x 300 x 300 voxels of 2 bytes are 5,400,000 bytes, and the comment pads
                     // them to 5,500,000, over the probe size. The entry names the file itself,
                     // not its folder.
                     write_multiframe(d / "root/VOLUME", 30, 300, 300, 5'500'000);
                     // Holds the same kind of DICOM data at the same size, so only its extension
                     // can keep it out of the result.
                     write_multiframe(d / "root/volume.raw", 30, 300, 300, 5'500'000);
                 },
                 "root", {{"root/VOLUME", 30}}}),
    [](const auto& info) { return info.param.name; });

// The target holds a full volume, so an empty result can only mean that the link was not followed.
TEST(FindVolumes, LinksToFoldersAreNotEntered) {
    TempDir dir;
    write_series(dir / "elsewhere", 20);
    fs::create_directories(dir / "root");
    fs::create_directory_symlink(dir / "elsewhere", dir / "root/link");
    EXPECT_TRUE(find_volumes(dir / "root").empty());
}

TEST(FindVolumes, UnlistableFoldersArePassedOver) {
    // The superuser can list a folder without permissions, so the locked one would be found and
    // the test would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    write_series(dir / "root/locked", 20);
    write_series(dir / "root/open", 20);
    fs::permissions(dir / "root/locked", fs::perms::none);
    EXPECT_EQ(found(dir, dir / "root"), (std::vector<std::pair<std::string, int>>{{"root/open", 20}}));
    // Restored so that the temporary folder can be removed. The check above is an EXPECT so that
    // this line is reached even when it fails.
    fs::permissions(dir / "root/locked", fs::perms::owner_all);
}

TEST(Describe, EntryFieldsFromTheFirstFile) {
    struct Case {
        std::string study_date, series_description;
        std::vector<std::pair<std::string, std::string>> extra;
        std::string date, description;
    };
    // A date of eight digits gets dashes and other text stays as it is. An empty series
    // description is replaced by the study description, tag 0008|1030, and with neither the field
    // stays empty.
    const Case cases[] = {
        {"20240102", "Jaw CBCT", {}, "2024-01-02", "Jaw CBCT"},
        {"2024.01.02", "", {{"0008|1030", "Study of the jaw"}}, "2024.01.02", "Study of the jaw"},
        {"", "", {}, "", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_series(dir / "s", 20, {.study_date = c.study_date, .series_description = c.series_description, .extra = c.extra});
        const auto entries = find_volumes(dir.path());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].date, c.date) << "stored date " << c.study_date;
        EXPECT_EQ(entries[0].description, c.description) << "stored date " << c.study_date;
        // Width before height: the fixture's slices have 4 columns and 3 rows.
        EXPECT_EQ(entries[0].size, (std::vector<std::int64_t>{4, 3}));
        EXPECT_EQ(to_json(entries[0]).dump(),
                  Json({{"path", entries[0].path}, {"slices", 20}, {"date", c.date}, {"description", c.description},
                        {"size", {4, 3}}})
                      .dump());
    }
}

// The count is handed in by the caller and survives, while the fields that come from the header
// stay empty and no exception gets out.
TEST(Describe, UnreadableFirstFileKeepsEmptyFields) {
    TempDir dir;
    write_text(dir / "notes.txt", "not an image");
    const VolumeEntry entry = _describe(dir.path(), 42, dir / "notes.txt");
    EXPECT_EQ(entry.slices, 42);
    EXPECT_EQ(entry.date, "");
    EXPECT_EQ(entry.description, "");
    EXPECT_TRUE(entry.size.empty());
}

TEST(Frames, CountsFramesOfAnyImage) {
    TempDir dir;
    auto slices = write_series(dir / "s", 2);
    // Far below the probe size of the walk, which shows that frame_count itself has no such limit.
    write_multiframe(dir / "multi.dcm", 25, 8, 8, 20'000);
    write_text(dir / "notes.txt", "hello");
    EXPECT_EQ(frame_count(dir / "multi.dcm"), 25);
    EXPECT_EQ(frame_count(slices.front()), 1);
    // 0 means that the file could not be read as an image; a readable single slice gives 1.
    EXPECT_EQ(frame_count(dir / "notes.txt"), 0);
    EXPECT_EQ(frame_count(dir / "missing.dcm"), 0);
}

// The folder's own series is taken if it is large enough to be a volume. Otherwise the best find
// of the walk below is used, and the small series only if there is none.
TEST(ReadNames, ChoosesTheSeriesToLoad) {
    TempDir dir;
    // Folder with its own 5 files and nothing bigger below: those 5.
    auto five = write_series(dir / "five", 5);
    EXPECT_EQ(read_names(dir / "five").size(), 5u);
    // Own 25 beat 40 in a subfolder; own 15 lose to them.
    write_series(dir / "own25", 25);
    // More slices than the folder's own 25, so the check would fail if the choice went by size
    // alone.
    write_series(dir / "own25/sub", 40);
    EXPECT_EQ(read_names(dir / "own25").size(), 25u);
    write_series(dir / "own15", 15);
    auto sub = write_series(dir / "own15/sub", 40);
    const Names from_sub = read_names(dir / "own15");
    ASSERT_EQ(from_sub.size(), 40u);
    // The count alone does not tell where the files come from, so their folder is checked too.
    EXPECT_EQ(text_path(from_sub.front()).parent_path(), dir / "own15/sub");
    // A file is itself; an empty or missing folder gives nothing.
    EXPECT_EQ(read_names(five.front()), Names{path_text(five.front())});
    fs::create_directories(dir / "empty");
    EXPECT_TRUE(read_names(dir / "empty").empty());
    EXPECT_TRUE(read_names(dir / "missing").empty());
    // A pipe is no file to read: handing it on would leave the reader waiting for data.
    ASSERT_EQ(::mkfifo((dir / "pipe.dcm").c_str(), 0600), 0);
    EXPECT_TRUE(read_names(dir / "pipe.dcm").empty());
    // A multi-frame file found by the walk is the one name.
    write_multiframe(dir / "mf/deeper/v.dcm", 30, 300, 300, 5'500'000);
    EXPECT_EQ(read_names(dir / "mf"), Names{path_text(dir / "mf/deeper/v.dcm")});
}

// What the walk reports must be what is loaded later: the path of an entry gives as many files as
// it announced. The names are compared as ordered lists, so the slice order has to agree as well.
TEST(ReadNames, AnEntryPathGivesBackItsFiles) {
    TempDir dir;
    write_series(dir / "root/a", 20);
    write_series(dir / "root/b", 33, {.flip_z = true});
    for (const auto& entry : find_volumes(dir / "root")) {
        const Names names = read_names(text_path(entry.path));
        EXPECT_EQ(static_cast<int>(names.size()), entry.slices) << entry.path;
        EXPECT_EQ(names, series_in(text_path(entry.path)));
    }
}

TEST(ReadImage, ReadsTheSeriesInSliceOrder) {
    TempDir dir;
    write_series(dir / "s", 6, {.flip_z = true});
    const imaging::Image image = read_image(read_names(dir / "s"));
    // The voxels can be of several types; a null pointer here means another one was chosen. The
    // ASSERT below must stop the test before the pointer is used.
    const auto* typed = std::get_if<Array3<std::int16_t>>(&image.voxels);
    ASSERT_NE(typed, nullptr) << "stored as int16";
    EXPECT_EQ(typed->nz(), 6u);
    // The fixture's voxel i holds i % 1000; slice order must put z = 5 last.
    EXPECT_EQ((*typed)(5, 0, 0), 5 * 12);
}

TEST(ReadPatient, FieldsByTheirRules) {
    struct Case {
        phantom::SeriesTags tags;
        Patient expected;
    };
    // Carets become single spaces and the ends are trimmed, so "A^B^^^" gives "A B", but inner
    // runs are kept and "A^^B" has two spaces. A birth date of seven digits is left alone. Maker
    // and model are joined by a space only if both are there. Fields not named in a case come from
    // the defaults of SeriesTags.
    const Case cases[] = {
        {{.patient_name = "A^B^^^", .patient_id = " 77 ", .patient_birth_date = "19800101", .study_date = "20240102",
          .modality = "CT", .manufacturer = "Maker", .model = "Model 9"},
         {"A B", "77", "1980-01-01", "2024-01-02", "CT", "Maker Model 9"}},
        {{.patient_name = "A^^B", .patient_birth_date = "1980011", .study_date = "2024-01-02", .manufacturer = "Maker", .model = ""},
         {"A  B", "QV-PHANTOM-1", "1980011", "2024-01-02", "CT", "Maker"}},
        {{.patient_name = "", .patient_birth_date = "", .manufacturer = "", .model = "Only Model"},
         {"", "QV-PHANTOM-1", "", "2024-01-02", "CT", "Only Model"}},
        {{.manufacturer = "", .model = ""}, {"PHANTOM JAW", "QV-PHANTOM-1", "1980-01-01", "2024-01-02", "CT", ""}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto files = write_series(dir.path(), 1, c.tags);
        const Patient p = read_patient(files.front());
        // Compared as JSON, which covers the fields in one check and prints both sides on a
        // failure.
        EXPECT_EQ(to_json(p), to_json(c.expected)) << "written name " << c.tags.patient_name;
    }
}

TEST(ReadPatient, UnreadableGivesEmptyFields) {
    TempDir dir;
    write_text(dir / "notes.txt", "plain text");
    for (const fs::path& path : {dir / "notes.txt", dir / "missing.dcm"})
        EXPECT_EQ(to_json(read_patient(path)), to_json(Patient{})) << path;
}

TEST(ReadPatient, NamesAreDecodedByTheirCharacterSet) {
    struct Case {
        std::string charset, stored, expected;
    };
    // ISO_IR 100 is Latin-1, where the single byte FC becomes the two bytes C3 BC. ISO_IR 192 is
    // already UTF-8 and passes unchanged. ISO_IR 144 is Cyrillic, and its six letters become
    // twelve bytes.
    const Case cases[] = {
        {"ISO_IR 100", "M\xFCller^J\xE9r\xF4me", "M\xC3\xBCller J\xC3\xA9r\xC3\xB4me"},
        {"ISO_IR 192", "M\xC3\xBCller^Ana", "M\xC3\xBCller Ana"},
        {"ISO_IR 144", "\xBF\xD5\xE2\xE0\xDE\xD2", "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2"},
        // Bytes that are no UTF-8 under the default set become replacement characters.
        {"", "Bad\xFF^Name", "Bad\xEF\xBF\xBD Name"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        phantom::SeriesTags tags{.patient_name = c.stored};
        // With an empty charset the tag is left out altogether, which is how the default set comes
        // into play.
        if (!c.charset.empty()) tags.extra.push_back({"0008|0005", c.charset});
        auto files = write_series(dir.path(), 1, tags);
        const Patient p = read_patient(files.front());
        EXPECT_EQ(p.name, c.expected) << "character set " << c.charset;
        // The name also has to pass through the JSON output, so the decoded text must be valid
        // UTF-8.
        EXPECT_NO_THROW(dump_compact(to_json(p)));
    }
}

TEST(FmtDate, DateRule) {
    // Only exactly eight digits are rewritten. "2024010a" has the right length but a letter in it,
    // and seven or nine digits are returned as they came.
    const std::pair<std::string, std::string> cases[] = {
        {"20240102", "2024-01-02"}, {"2024010", "2024010"},   {"2024.01.02", "2024.01.02"},
        {"", ""},                   {"2024010a", "2024010a"}, {"202401021", "202401021"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_fmt_date(in), out) << in;
}

TEST(SourceKey, SortedNamesEachEndedByALineFeed) {
    // The line feed after each name keeps lists apart that would otherwise join to the same text,
    // such as {"ab"} and {"a", "b"}.
    EXPECT_EQ(source_key({"b", "a"}), sha1_hex("a\nb\n"));
    EXPECT_EQ(source_key({"/x/2.dcm", "/x/1.dcm", "/x/10.dcm"}), source_key({"/x/10.dcm", "/x/1.dcm", "/x/2.dcm"}));
    // Whole paths are hashed, so files of the same name in another folder give another key.
    EXPECT_NE(source_key({"/x/1.dcm", "/x/2.dcm"}), source_key({"/y/1.dcm", "/x/2.dcm"}));
    EXPECT_EQ(source_key({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Repeated names are kept, not merged, so a doubled file changes the key.
    EXPECT_EQ(source_key({"a", "a"}), sha1_hex("a\na\n"));
    // A byte that is not valid UTF-8 is hashed as a question mark, whereas valid sequences such as
    // the one below go in unchanged.
    EXPECT_EQ(source_key({"bad\xFFname"}), sha1_hex("bad?name\n"));
    EXPECT_EQ(source_key({"\xC3\xA9"}), sha1_hex("\xC3\xA9\n"));
}

}  // namespace
}  // namespace qv::sources
