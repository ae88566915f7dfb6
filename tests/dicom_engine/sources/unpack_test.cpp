// Unpacking ZIP archives into import folders: names, damage, room, reuse and the progress record.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "core/json.h"
#include "core/errors.h"
#include "core/files.h"
#include "dicom_engine/sources/answers.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/sources/world.h"
#include "fixtures/archives/archives.h"
#include "http/http.h"

// Fixture records are written with aggregate initializers naming only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::sources {
namespace {

using fixtures::write_zip;
using fixtures::ZipMember;
using qv::testing::ImportWorld;
using qv::testing::TempDir;
using qv::testing::write_text;

// The whole sentence is compared, so a change of wording in the unpacker has to be made here as
// well.
constexpr const char* DAMAGED = "This ZIP file is damaged or not a ZIP file.";
constexpr const char* OUTSIDE = "This archive is damaged (a file points outside it).";

// Every file under `folder` (relative generic path -> content).
std::map<std::string, std::string> files_under(const fs::path& folder) {
    // The sorted map makes the comparison independent of the order in which the directory is
    // walked. Only regular files are entered, so a folder shows up only through the files in it.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = read_file(e.path());
    return out;
}

// Folders left anywhere under the imports folder whose names end in ".part".
bool work_folder_left(const ImportWorld& world) {
    // The length test comes first because size() - 5 would wrap around for a shorter name and make
    // substr throw. A name that is nothing but ".part" is not counted.
    for (const auto& name : world.import_folders())
        if (name.size() > 5 && name.substr(name.size() - 5) == ".part") return true;
    return false;
}

// One archive and its outcome. An empty error selects the success branch, where files is compared;
// a non-empty one selects the refusal branch, where files is ignored.
struct ZipCase {
    // Also becomes the suffix of the test's name, so it may hold only letters, digits and
    // underscores and must differ from the other rows.
    std::string name;
    std::vector<ZipMember> members;
    bool zip64 = false;
    // The ".unpacked" marker is left out here, because its content depends on the temporary
    // folder; the test adds it.
    std::map<std::string, std::string> files;   // expected content of the import folder
    std::string error;                           // expected 400 detail instead
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ZipCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ZipCase& c, std::ostream* out) { *out << c.name; }

class UnzipCases : public ::testing::TestWithParam<ZipCase> {};

// Writes the archive, unpacks it and compares either the resulting folder or the refusal. Both
// branches then meet in the same two checks: the progress record is no longer active and no
// ".part" folder is left.
TEST_P(UnzipCases, ImportFolderHoldsWhatTheArchiveSays) {
    const ZipCase& c = GetParam();
    ImportWorld world;
    const fs::path archive = world / "in" / "scan.zip";
    write_zip(archive, c.members, c.zip64);
    if (c.error.empty()) {
        const fs::path folder = unpack(archive);
        // The parameter is const and shared, so a copy takes the marker file, whose content is the
        // path of the archive.
        auto expected = c.files;
        expected[".unpacked"] = (world / "in" / "scan.zip").string();
        EXPECT_EQ(files_under(folder), expected);
        // Adds up the sizes the archive states for its file entries, skipping folder entries,
        // whose names end in a slash or backslash. The empty name is tested first because back()
        // on an empty string is undefined. Duplicates count twice: "old" and "new!" give 3 + 4 =
        // 7, though the file left on disk has 4 bytes.
        std::int64_t stated = 0;
        for (const auto& m : c.members)
            if (m.name.empty() || (m.name.back() != '/' && m.name.back() != '\\')) stated += m.stated_size.value_or(m.data.size());
        // The figures outlive the run: finishing clears the active flag but leaves total and done
        // readable.
        const auto after = progress.read();
        EXPECT_EQ(after.total, stated);
        EXPECT_EQ(after.done, stated);
    } else {
        // Only Refused is caught. Another exception type would escape to GoogleTest and fail the
        // case, so damage has to arrive as a refusal with a sentence.
        try {
            unpack(archive);
            ADD_FAILURE() << "unpacked; expected 400 " << c.error;
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, c.error);
        }
        EXPECT_EQ(world.import_folders(), std::vector<std::string>{}) << "nothing may stay in the imports folder";
        // The listing of the imports folder would not show a file written above it, so two places
        // outside it are looked at directly.
        EXPECT_FALSE(fs::exists(world / "evil.dcm"));
        EXPECT_FALSE(fs::exists(world / "cases" / "evil.dcm"));
    }
    EXPECT_FALSE(progress.read().active);
    EXPECT_FALSE(work_folder_left(world));
}

// One repeated byte deflates to a small fraction of its 300,000 bytes, which keeps the archives
// small. It is also far more than the 1,000 bytes that two of the damage cases state for it.
const std::string big(300'000, 'x');

// A member lists name, content, deflated, UTF-8 flag, then an optional false checksum and stated
// size. Paths are judged by where they resolve: "a/../../evil.dcm" enters a, leaves it and then
// leaves the import folder, so it is refused. "x/.." ends at the folder itself and is refused too,
// while "a/." still names the file "a". In the code page case the bytes 84 C7 E4 become U+0084,
// U+255F and U+063A.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnzipCases,
    ::testing::Values(
        ZipCase{"stored_and_deflated",
                {{"ct/IM0001.dcm", "first"}, {"ct/IM0002.dcm", big, true}},
                false,
                {{"ct/IM0001.dcm", "first"}, {"ct/IM0002.dcm", big}}},
        ZipCase{"zip64_records", {{"a/b.dcm", "sixty-four", true}}, true, {{"a/b.dcm", "sixty-four"}}},
        ZipCase{"utf8_flagged_name",
                {{"\xC3\x9Cn\xC3\xAF" "code/a.dcm", "u", false, true}},
                false,
                {{"\xC3\x9Cn\xC3\xAF" "code/a.dcm", "u"}}},
        ZipCase{"utf8_name_without_flag", {{"\xC3\xA9t\xC3\xA9.dcm", "e"}}, false, {{"\xC3\xA9t\xC3\xA9.dcm", "e"}}},
        ZipCase{"other_bytes_read_as_code_page_720",
                {{"\x84\xC7\xE4.dcm", "arabic"}},
                false,
                {{"\xC2\x84\xE2\x95\x9F\xD8\xBA.dcm", "arabic"}}},
        ZipCase{"backslash_is_a_separator", {{"a\\b.dcm", "b"}}, false, {{"a/b.dcm", "b"}}},
        ZipCase{"name_cut_at_zero_byte", {{std::string("cut.dcm\0tail", 12), "z"}}, false, {{"cut.dcm", "z"}}},
        ZipCase{"empty_folder_entry_makes_no_folder", {{"empty/", ""}, {"x.dcm", "x"}}, false, {{"x.dcm", "x"}}},
        ZipCase{"later_duplicate_wins", {{"d.dcm", "old"}, {"d.dcm", "new!"}}, false, {{"d.dcm", "new!"}}},
        ZipCase{"no_file_entries", {}, false, {}},
        ZipCase{"climbing_out", {{"ok.dcm", "fine"}, {"../evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"climbing_out_through_a_folder", {{"a/../../evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"climbing_out_with_backslashes", {{"..\\evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"name_resolving_to_the_folder_itself", {{"x/..", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"name_ending_in_a_dot_names_the_file", {{"a/.", "dot"}}, false, {{"a", "dot"}}},
        ZipCase{"absolute_name", {{"/tmp/evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"drive_letter", {{"C:/evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"drive_letter_backslash", {{"c:\\evil.dcm", "evil"}}, false, {}, OUTSIDE},
        ZipCase{"bad_checksum", {{"x.dcm", big, true, false, 0x12345678u}}, false, {}, DAMAGED},
        ZipCase{"stored_entry_bigger_than_stated",
                {{"x.dcm", big, false, false, std::nullopt, std::uint64_t{1000}}},
                false,
                {},
                DAMAGED},
        ZipCase{"entry_bigger_than_stated",
                {{"x.dcm", big, true, false, std::nullopt, std::uint64_t{1000}}},
                false,
                {},
                DAMAGED}),
    [](const auto& info) { return info.param.name; });

// Content decides, not the extension: each of these files is named .zip and must give the same
// refusal as a damaged archive.
TEST(Unzip, NotAZipFile) {
    // The last content starts with a local file header signature but has no end record. Both
    // string lengths there matter: the signature's is given as 4, and the zeros are built by count
    // because a literal would end at the first one.
    const std::pair<std::string, std::string> cases[] = {
        {"text named zip", "just some notes, not an archive\n"},
        {"empty file", ""},
        {"cut short", std::string("PK\x03\x04", 4) + std::string(40, '\0')},
    };
    // A new world for each content keeps the check for an empty imports folder from seeing what an
    // earlier one left.
    for (const auto& [label, content] : cases) {
        ImportWorld world;
        write_text(world / "notes.zip", content);
        try {
            unpack(world / "notes.zip");
            ADD_FAILURE() << label << ": unpacked";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400) << label;
            EXPECT_EQ(e.refusal.sentence, DAMAGED) << label;
        }
        EXPECT_EQ(world.import_folders(), std::vector<std::string>{}) << label;
    }
}

TEST(Unzip, TruncatedArchiveIsDamage) {
    ImportWorld world;
    write_zip(world / "full.zip", {{"a.dcm", big, true}, {"b.dcm", big, true}});
    std::string bytes = read_file(world / "full.zip");
    // Drops bytes from the middle and keeps the last 200, which include the end record. The file
    // can therefore still be recognised as a ZIP from its tail, and the damage lies in what the
    // records point to.
    write_text(world / "cut.zip", bytes.substr(0, bytes.size() / 2) + bytes.substr(bytes.size() - 200));
    EXPECT_THROW(unpack(world / "cut.zip"), Refused);
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
}

TEST(Unzip, EntryCountAtTheLimitOfTheShortRecordWithoutZip64) {
    // 65,535 entries fill the end record's count exactly; no ZIP64 records are needed then.
    ImportWorld world;
    // Empty entries of one name keep the run short: one file, rewritten with nothing.
    std::vector<ZipMember> members(65'535, ZipMember{"same.dcm", ""});
    // Shows that the final entry was reached: if reading stopped early, the file would still be
    // empty.
    members.back().data = "last";
    write_zip(world / "many.zip", members);
    const fs::path folder = unpack(world / "many.zip");
    EXPECT_EQ(read_file(folder / "same.dcm"), "last");
    // 65,534 empty entries and one of 4 bytes add up to 4.
    EXPECT_EQ(progress.read().done, 4);
}

TEST(Unzip, NameFlaggedUtf8ThatIsNotFailsWithoutLeavingAnything) {
    ImportWorld world;
    // The byte FF cannot occur in UTF-8, so the flag makes a false promise. Without the flag the
    // same byte would be read through the code page instead. The good entry stands first, so the
    // failure comes with a valid file already listed.
    write_zip(world / "bad.zip", {{"ok.dcm", "1"}, {"bad\xFF.dcm", "2", false, true}});
    // Any exception type will do here; what counts is that neither files nor an active progress
    // record remain.
    EXPECT_ANY_THROW(unpack(world / "bad.zip"));
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
    EXPECT_FALSE(progress.read().active);
}

TEST(Unzip, LibzipAndZipToolArchives) {
    ImportWorld world;
    // Archives written by other programs guard against the reader agreeing only with the fixture's
    // own writer.
    fixtures::write_zip_libzip(world / "lib.zip", {{"ct/1.dcm", "one"}, {"ct/2.dcm", big}, {"\xC3\xA9.dcm", "e"}});
    EXPECT_EQ(files_under(unpack(world / "lib.zip")),
              (std::map<std::string, std::string>{{".unpacked", (world / "lib.zip").string()},
                                                  {"ct/1.dcm", "one"},
                                                  {"ct/2.dcm", big},
                                                  {"\xC3\xA9.dcm", "e"}}));

    const auto zip_tool = platform::make_native()->find_on_path("zip");
    // Skipping here leaves the libzip half above already checked; only the command-line half
    // depends on the installed tool.
    if (!zip_tool) GTEST_SKIP() << "the zip tool is not installed";
    write_text(world / "tree/series/a.dcm", "A");
    write_text(world / "tree/series/b.dcm", big);
    platform::ProcessSpec spec;
    spec.argv = {zip_tool->string(), "-r", "-q", (world / "tool.zip").string(), "series"};
    // Running inside "tree" makes the stored names start at "series/" instead of carrying the path
    // of the temporary folder.
    spec.cwd = world / "tree";
    auto result = platform::make_native()->run(spec, std::chrono::seconds(30));
    // Stops the test on failure, since there may be no archive to unpack; the tool's error output
    // goes into the message.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(files_under(unpack(world / "tool.zip")),
              (std::map<std::string, std::string>{
                  {".unpacked", (world / "tool.zip").string()}, {"series/a.dcm", "A"}, {"series/b.dcm", big}}));
}

// Calls the name decoder directly, which allows bytes and flag values to be paired without
// building an archive.
TEST(ZipName, DecodingRules) {
    struct Case {
        std::string stored;
        std::uint16_t flags;
        std::string expected;
    };
    // 0x0800 is the ZIP flag bit for UTF-8 names. Without it, bytes that form valid UTF-8 are
    // still taken as UTF-8, and others go through code page 720: FF becomes U+00A0 and A0 becomes
    // U+0628. Bytes such as 80 or 81 keep their own number as code point. The explicit length 3
    // keeps the zero byte and what follows it in the input.
    const Case cases[] = {
        {"plain/name.dcm", 0, "plain/name.dcm"},
        {"a\\b\\c.dcm", 0, "a/b/c.dcm"},
        {"\xC3\xA9.dcm", 0x0800, "\xC3\xA9.dcm"},
        {"\xC3\xA9.dcm", 0, "\xC3\xA9.dcm"},
        {"\x80\x81\x84\x86\x8D\x8E\x8F\x90", 0, "\xC2\x80\xC2\x81\xC2\x84\xC2\x86\xC2\x8D\xC2\x8E\xC2\x8F\xC2\x90"},
        {"\xFF\xA0", 0, "\xC2\xA0\xD8\xA8"},
        {std::string("x\0y", 3), 0, "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(_zip_name(c.stored, c.flags), c.expected) << c.stored;
}

TEST(Unpack, SameArchiveIsUnpackedOnce) {
    ImportWorld world;
    write_zip(world / "scan.zip", {{"s/1.dcm", "one"}});
    const fs::path first = unpack(world / "scan.zip");
    fs::remove(first / "s/1.dcm");   // a second extraction would bring it back
    // Unpacking another archive in between puts its name and 5 bytes into the progress record, so
    // a second run over scan.zip would be visible there.
    write_zip(world / "other.zip", {{"o.dcm", "12345"}});
    unpack(world / "other.zip");
    const auto before = progress.read();
    // The finished folder is returned as it stands, even with a file deleted from it; its content
    // is not compared with the archive.
    EXPECT_EQ(unpack(world / "scan.zip"), first);
    EXPECT_FALSE(fs::exists(first / "s/1.dcm"));
    const auto after = progress.read();
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.done, before.done);
    EXPECT_EQ(after.name, "other.zip");
}

TEST(Unpack, TouchedOrCopiedArchiveGetsANewFolder) {
    ImportWorld world;
    write_zip(world / "scan.zip", {{"1.dcm", "one"}});
    const fs::path first = unpack(world / "scan.zip");
    // The key counts whole seconds, so the shift must be at least one second to be sure of a new
    // key. Size and path stay the same.
    fs::last_write_time(world / "scan.zip", fs::last_write_time(world / "scan.zip") + std::chrono::seconds(10));
    const fs::path touched = unpack(world / "scan.zip");
    fs::create_directories(world / "copy");
    // The copy differs in its path, which is part of the key, so it gets its own folder even
    // though the bytes are equal.
    fs::copy_file(world / "scan.zip", world / "copy/scan.zip");
    const fs::path copied = unpack(world / "copy/scan.zip");
    EXPECT_NE(first, touched);
    EXPECT_NE(touched, copied);
    // The folder of the earlier state is kept, not replaced, which is why three folders are
    // expected in the end.
    EXPECT_TRUE(fs::exists(first / ".unpacked"));
    EXPECT_EQ(world.import_folders().size(), 3u);
}

TEST(Unpack, LeftoversOfAnInterruptedRunAreReplaced) {
    ImportWorld world;
    write_zip(world / "scan.zip", {{"1.dcm", "one"}});
    // Works out the folder name beforehand, so that leftovers can be planted exactly where the
    // unpacker will work.
    const std::string folder = "scan-" + archive_key(world / "scan.zip");
    // Two kinds of leftover: a work folder ending in ".part", and a folder with the final name but
    // no ".unpacked" marker. Neither may count as finished, and neither stale.dcm nor half.dcm may
    // survive in the result.
    write_text(world.imports() / (folder + ".part") / "stale.dcm", "stale");
    write_text(world.imports() / folder / "half.dcm", "no marker");
    const fs::path done = unpack(world / "scan.zip");
    EXPECT_EQ(done, world.imports() / folder);
    EXPECT_EQ(files_under(done), (std::map<std::string, std::string>{{".unpacked", (world / "scan.zip").string()},
                                                                     {"1.dcm", "one"}}));
    EXPECT_FALSE(work_folder_left(world));
}

TEST(Unpack, ImportFolderNamedByCleanedNameAndKey) {
    ImportWorld world;
    // In the first name "#", "[" and "]" each turn into "_" while the space stays. The second has
    // only spaces before its extension, so the fallback "archive" is used.
    const std::pair<std::string, std::string> cases[] = {{"CT#1 [final].zip", "CT_1 _final_-"}, {"   .zip", "archive-"}};
    for (const auto& [file, prefix] : cases) {
        write_zip(world / file, {{"1.dcm", "one"}});
        const std::string name = unpack(world / file).filename().string();
        EXPECT_EQ(name, prefix + archive_key(world / file)) << file;
        // Eight characters of key follow the prefix, and the next check finds no character among
        // them that is not a lower-case hexadecimal digit.
        EXPECT_EQ(name.size(), prefix.size() + 8);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << name;
    }
}

TEST(ArchiveKey, HashOfLowerCasePathSizeAndSeconds) {
    TempDir dir;
    // File names and their lower case by Python's str.lower: a final sigma, a dotted capital I that
    // lowers to two characters, a numeral letter.
    const std::pair<std::string, std::string> cases[] = {
        {"Scan \xC3\x9C.ZIP", "scan \xC3\xBC.zip"},
        {"SCAN \xCE\x9F\xCE\x94\xCE\x9F\xCE\x9D\xCE\xA4\xCE\x91\xCE\xA3 \xC4\xB0.ZIP",
         "scan \xCE\xBF\xCE\xB4\xCE\xBF\xCE\xBD\xCF\x84\xCE\xB1\xCF\x82 i\xCC\x87.zip"},
        {"\xE2\x85\xAB.ZIP", "\xE2\x85\xBB.zip"},
    };
    for (const auto& [file, lowered] : cases) {
        // Five bytes of content give the "|5|" in the hashed text below.
        write_text(dir / file, "12345");
        const fs::path archive = dir / file;
        // The epoch of the file clock depends on the library, so the time is converted to the
        // system clock before it is cut to whole seconds.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(fs::last_write_time(archive)).time_since_epoch())
                                 .count();
        std::string lower = fs::canonical(archive).string();
        // Swaps only the file name for its expected lower case, measured in bytes from the end.
        // The folder part is used as it is, so the comparison relies on a temporary path without
        // capitals.
        lower = lower.substr(0, lower.size() - file.size()) + lowered;
        EXPECT_EQ(archive_key(archive), sha1_hex(lower + "|5|" + std::to_string(seconds)).substr(0, 8)) << file;
    }
    // The size and time of a missing file cannot be read, and the error is passed on instead of
    // giving a key for nothing.
    EXPECT_THROW(archive_key(dir / "missing.zip"), fs::filesystem_error);
}

TEST(CleanedName, PatternRuns) {
    // The extension is dropped, then each run of characters other than word characters, spaces,
    // hyphens and parentheses becomes one "_": "###" gives "_", not "___". A result of spaces
    // alone becomes "archive". Literals such as "\xAF" "code" are split because the hex escape
    // would otherwise swallow the "c".
    const std::pair<std::string, std::string> cases[] = {
        {"CT#1 [final].zip", "CT_1 _final_"},
        {"jaw.scan (copy).rar", "jaw_scan (copy)"},
        {"\xC3\x9Cn\xC3\xAF" "code scan (2).zip", "\xC3\x9Cn\xC3\xAF" "code scan (2)"},
        {"###.zip", "_"},
        // Word characters as Python's patterns take them: letters and every kind of digit or numeral.
        {"x\xC2\xB2y \xE2\x85\xAB\xD9\xA3.zip", "x\xC2\xB2y \xE2\x85\xAB\xD9\xA3"},
        {"a\xC2\xB7" "b.zip", "a_b"},
        {"   .zip", "archive"},
        {"a-b_c.zip", "a-b_c"},
        {"tab\there.zip", "tab_here"},
        {"\xD8\xA3\xD8\xB4\xD8\xB9\xD8\xA9.zip", "\xD8\xA3\xD8\xB4\xD8\xB9\xD8\xA9"},
        {"a\xFF" "b.zip", "a_b"},            // a byte that is not UTF-8 is no word character
        {"x\xC1\x81y.zip", "x_y"},          // nor is an overlong form of "A"
    };
    for (const auto& [file, cleaned] : cases) EXPECT_EQ(cleaned_name(file), cleaned) << file;
}

TEST(NeedRoom, FreeSpaceRule) {
    ImportWorld world;
    // The folder does not exist; the free space is set for the imports folder that would contain
    // it.
    const fs::path dest = world.imports() / "x-00000000.part";
    world->disk_by_folder[world.imports()] = 1'600'000'000;   // 1e9 x 1.1 + 5e8 exactly
    EXPECT_NO_THROW(need_room(dest, 1'000'000'000));
    // One byte below the limit, which shows that the exact amount is still enough and anything
    // less is not.
    world->disk_by_folder[world.imports()] = 1'599'999'999;
    EXPECT_THROW(need_room(dest, 1'000'000'000), Refused);
    // With nothing to unpack the rule still asks for 500,000,000 bytes, and this is one byte
    // short.
    world->disk_by_folder[world.imports()] = 499'999'999;
    try {
        need_room(dest, 0);
        ADD_FAILURE() << "half a gigabyte is always asked for";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 507);
    }
    try {
        // 2e9 x 1.1 + 5e8 = 2.7e9, which the sentence shows as 2.7 GB in units of a thousand
        // million.
        need_room(dest, 2'000'000'000);
        ADD_FAILURE() << "no room expected";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 507);
        EXPECT_EQ(e.refusal.sentence, "Not enough disk space to unpack this file: it needs about 2.7 GB free on " +
                                world.imports().string() + ".");
    }
}

TEST(NeedRoom, UnpackWithoutRoomLeavesNothing) {
    ImportWorld world;
    // Even 3 bytes of content need a little over 500,000,000 free, so the refusal comes from the
    // fixed part of the rule.
    world->disk_by_folder[world.imports()] = 100;
    write_zip(world / "scan.zip", {{"1.dcm", "one"}});
    try {
        unpack(world / "scan.zip");
        ADD_FAILURE() << "unpacked without room";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 507);
    }
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
    EXPECT_FALSE(progress.read().active);
}

// Sizes an archive states are added without wrapping: two entries of 2^63 - 1 bytes each once summed
// to -2, which passed the room check.
TEST(NeedRoom, StatedSizesBeyondAnyDiskAreRefused) {
    const std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    // The sums are 2^64 - 2 and 2^63 + 2. Both fit an unsigned 64-bit number but would turn
    // negative as signed ones, and a negative need would fit on any disk.
    const std::uint64_t stated[][2] = {{most, most}, {most, 3}};
    for (const auto& sizes : stated) {
        ImportWorld world;
        // The members really hold 3 bytes each. The final true asks for ZIP64 records, as the
        // ordinary size fields have only 32 bits.
        write_zip(world / "scan.zip", {{"1.dcm", "one", true, false, std::nullopt, sizes[0]},
                                       {"2.dcm", "two", true, false, std::nullopt, sizes[1]}},
                  true);
        try {
            unpack(world / "scan.zip");
            ADD_FAILURE() << "unpacked an archive stating " << sizes[0] << " + " << sizes[1] << " bytes";
        } catch (const Refused& e) {
            // The refusal has to be about room, not about damage: the stated sizes are judged
            // before the false ones could be noticed by extracting.
            EXPECT_EQ(http::status_of(e.refusal.kind), 507) << e.refusal.sentence;
        }
        EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
        EXPECT_FALSE(progress.read().active);
    }
}

TEST(UnpackedRoot, FolderToSearch) {
    ImportWorld world;
    // The capital extension shows that archives are recognised whatever the case of their ending.
    write_zip(world / "scan.ZIP", {{"1.dcm", "one"}});
    fs::create_directories(world / "folder");
    EXPECT_EQ(unpacked_root(world / "folder"), world / "folder");
    // Both calls give the same path because the second finds the finished folder of the first.
    EXPECT_EQ(unpacked_root(world / "scan.ZIP"), unpack(world / "scan.ZIP"));
    // Neither this file nor, in the next check, its folder exists; the parent is returned without
    // asking for either.
    EXPECT_EQ(unpacked_root(world / "folder/IM0001.dcm"), world / "folder");
    EXPECT_EQ(unpacked_root(world / "nowhere/IM0001.dcm"), world / "nowhere");
}

TEST(Unpack, MissingArchiveIsAFileSystemError) {
    ImportWorld world;
    // A missing file is told apart from a damaged one: it gives the file system's error, not a
    // refusal.
    EXPECT_THROW(unpack(world / "missing.zip"), fs::filesystem_error);
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
}

TEST(Progress, TheStartOfAnUnpackIsSeenWhole) {
    // Each start comes with its own figures: a view that pairs one name with the other's figures
    // has mixed the old record with the new one.
    std::atomic<bool> stop{false};
    // Figure 1 belongs to a.zip and 2 to b.zip, so each name has just one valid non-zero figure.
    // The start must clear the old figures together with changing the name; otherwise a reader
    // could see b.zip with a 1.
    std::thread writer([&] {
        while (!stop) {
            for (const std::int64_t n : {1, 2}) {
                progress.start(n == 1 ? "a.zip" : "b.zip");
                progress.set_done(n);
                progress.set_total(n);
                progress.finish();
            }
        }
    });
    int mixed = 0;
    for (int i = 0; i < 200'000; ++i) {
        const auto view = progress.read();
        // Until the writer's first start the record may carry another name, and such views are
        // passed over.
        const std::int64_t own = view.name == "a.zip" ? 1 : view.name == "b.zip" ? 2 : -1;
        if (own < 0) continue;
        // Zero is allowed, since a started run has it until its figures are set. A view of a.zip
        // with done or total at 2 counts as mixed.
        if ((view.done != 0 && view.done != own) || (view.total != 0 && view.total != own)) ++mixed;
    }
    // The flag must be set before the join, or the writer would never end. No fatal assertion
    // stands between start and join, because leaving with a joinable thread would terminate the
    // program.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

TEST(Progress, RecordJsonKeys) {
    const Json record = to_json(progress.read());
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    // The order is compared too: keys sorted by name would put "name" before "total".
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "done", "total", "name"}));
}

}  // namespace
}  // namespace qv::sources
