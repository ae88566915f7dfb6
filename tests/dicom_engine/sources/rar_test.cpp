// RAR archives through planted fake extractors (shell scripts standing where UnRAR.exe and 7z.exe
// are looked for): choice of the extractor, command lines, expected size, progress and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/errors.h"
#include "core/files.h"
#include "dicom_engine/sources/sources.h"
#include "dicom_engine/sources/world.h"
#include "fixtures/archives/archives.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::sources {
namespace {

using namespace std::chrono_literals;
using fixtures::FakeExtractor;
using fixtures::logged_runs;
using fixtures::write_fake_extractor;
using qv::testing::ImportWorld;
using qv::testing::write_text;

// Compared as a whole with the detail of the refusal, so a change of wording in the program must
// be repeated here.
constexpr const char* NO_EXTRACTOR =
    "RAR files need UnRAR, which was not found. Unpack the file with WinRAR or 7-Zip, then choose the folder.";
// The trailing space belongs to the text: the extractor's own errors are appended straight after
// it, and with no errors the detail still ends in that space.
constexpr const char* FAILED = "Could not unpack the RAR file. It may be damaged or need a password. ";

// The totals line is the last one that is not blank, and its first field is the unpacked size:
// 7000 = 3000 + 4000.
const std::string UNRAR_LISTING =
    "\nUNRAR 6.21 freeware      Copyright (c) 1993-2023 Alexander Roshal\n\n"
    "Archive: scan.rar\nDetails: RAR 5\n\n"
    " Attributes      Size     Date    Time   Name\n"
    "----------- ---------  ---------- -----  ----\n"
    " -rw-r--r--      3000  2024-01-02 10:15  ct/IM0001.dcm\n"
    " -rw-r--r--      4000  2024-01-02 10:15  ct/IM0002.dcm\n"
    "----------- ---------  ---------- -----  ----\n"
    "                 7000                    2\n\n";
// The totals line here begins with a date and a time, so the size is the third field, 7000. The
// fourth, 5000, is the compressed size and must not be taken.
const std::string SEVEN_ZIP_LISTING =
    "\n7-Zip 23.01 (x64)\n\nScanning the drive for archives:\n1 file, 5000 bytes\n\n"
    "   Date      Time    Attr         Size   Compressed  Name\n"
    "------------------- ----- ------------ ------------  ------------------------\n"
    "2024-01-02 10:15:00 ....A         3000         2500  ct/IM0001.dcm\n"
    "2024-01-02 10:15:00 ....A         4000         2500  ct/IM0002.dcm\n"
    "------------------- ----- ------------ ------------  ------------------------\n"
    "2024-01-02 10:15:00               7000         5000  2 files\n";

// This helper and the three below name the places searched for an extractor. They take the world
// because each test has its own temporary program folders.
fs::path delivered(const ImportWorld& w) { return w->program / "tools" / "UnRAR.exe"; }
fs::path packaged(const ImportWorld& w) { return w->program / "packaging" / "tools" / "UnRAR.exe"; }
fs::path winrar(const ImportWorld& w, int base) { return w->program_files.at(base) / "WinRAR" / "UnRAR.exe"; }
fs::path seven_zip(const ImportWorld& w, int base) { return w->program_files.at(base) / "7-Zip" / "7z.exe"; }

// A RAR file's bytes do not matter to a fake extractor; its size sets the fallback estimate.
fs::path archive_of(const ImportWorld& w, const std::string& name, std::size_t bytes = 1000) {
    write_text(w / "in" / name, std::string(bytes, 'r'));
    return w / "in" / name;
}

// Gives the refusal of unpack back as a value, so that tests can check its status and detail. The
// second argument names the archive for the case where nothing was refused.
HttpError unpack_error(const fs::path& archive) {
    return qv::testing::answer_of_refusal([&] { unpack(archive); }, "unpacked " + archive.string());
}

// Each case plants two extractors and expects the one that ranks higher. Together they show that
// the bases are gone through one after the other, with WinRAR before 7-Zip inside each, rather
// than WinRAR in all bases first.
TEST(RarTool, CandidatesInOrder) {
    struct Case {
        std::string name;
        // Functions rather than paths, because the world they point into is made only inside the
        // loop.
        std::vector<std::function<fs::path(const ImportWorld&)>> present;
        std::function<fs::path(const ImportWorld&)> chosen;
    };
    const Case cases[] = {
        {"delivered beats winrar", {delivered, [](auto& w) { return winrar(w, 0); }}, delivered},
        {"packaging folder next", {packaged, [](auto& w) { return seven_zip(w, 0); }}, packaged},
        {"seven zip of the first base beats winrar of the second",
         {[](auto& w) { return seven_zip(w, 0); }, [](auto& w) { return winrar(w, 1); }},
         [](auto& w) { return seven_zip(w, 0); }},
        {"winrar before seven zip of one base",
         {[](auto& w) { return winrar(w, 1); }, [](auto& w) { return seven_zip(w, 1); }},
         [](auto& w) { return winrar(w, 1); }},
    };
    for (const auto& c : cases) {
        // A new world for each case, otherwise extractors planted earlier would still be found.
        ImportWorld world;
        for (const auto& where : c.present) write_fake_extractor(where(world), {}, world / "log");
        EXPECT_EQ(_rar_tool(), c.chosen(world)) << c.name;
    }
}

// The steps build on one another in a single world. The folder at the delivered place stays to the
// end, so the last check also shows that it is passed over in favour of the packaged file.
TEST(RarTool, FolderNamedLikeTheToolIsNoCandidateAndPathComesLast) {
    ImportWorld world;
    fs::create_directories(delivered(world));   // a folder, not a file
    EXPECT_EQ(_rar_tool(), std::nullopt);
    write_fake_extractor(world / "bin" / "unrar", {}, world / "log");
    // The file alone is not in any of the searched folders; planting the name is what lets the
    // lookup by name find it.
    world->plant("unrar", nullptr, world / "bin");
    EXPECT_EQ(_rar_tool(), world / "bin" / "unrar");
    write_fake_extractor(packaged(world), {}, world / "log");
    EXPECT_EQ(_rar_tool(), packaged(world));
}

TEST(Unrar, NoExtractorFound) {
    ImportWorld world;
    const HttpError e = unpack_error(archive_of(world, "scan.rar"));
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, NO_EXTRACTOR);
    // The refusal comes before any size is estimated, so the total is still 0, and no import
    // folder has been made.
    EXPECT_EQ(progress.read().total, 0);
    EXPECT_FALSE(progress.read().active);
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
}

// Pins the exact arguments of both runs, their order included. The archive has a space and an
// upper-case extension in its name, so it also checks that the path stays one argument and that
// the extension is matched without regard to case.
TEST(Unrar, UnrarCommandLines) {
    ImportWorld world;
    write_fake_extractor(delivered(world), {.listing = UNRAR_LISTING, .files = {{"ct/IM0001.dcm", 3000}}},
                         world / "log");
    const fs::path archive = archive_of(world, "CT scan.RAR");
    const fs::path folder = unpack(archive);
    EXPECT_EQ(fs::file_size(folder / "ct/IM0001.dcm"), 3000u);
    EXPECT_TRUE(fs::exists(folder / ".unpacked"));
    // One argument list for each run, in the order of the runs and without the program's own name:
    // first the listing, then the extraction.
    const auto runs = logged_runs(world / "log");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"l", "-c-", "-p-", archive.string()}));
    // The work folder has a space in its name and reaches UnRAR as one argument ending in a separator.
    const std::string work = folder.string() + ".part/";
    // Extraction goes into a folder ending in .part, while the result is found under the name
    // without it. The switches -y, -o+ and -p- keep UnRAR from stopping at a question nobody can
    // answer.
    EXPECT_EQ(runs[1], (std::vector<std::string>{"x", "-y", "-idq", "-o+", "-c-", "-p-", archive.string(), work}));
    EXPECT_EQ(progress.read().total, 7000);
    EXPECT_EQ(unpacked_root(archive), folder);
    EXPECT_EQ(logged_runs(world / "log").size(), 2u) << "a finished archive is not extracted again";
}

// 7-Zip takes its target glued to -o, without a separator at the end, and the archive comes last.
// The bare -p passes an empty password in place of a prompt.
TEST(Unrar, SevenZipCommandLines) {
    ImportWorld world;
    write_fake_extractor(seven_zip(world, 0), {.listing = SEVEN_ZIP_LISTING, .files = {{"a.dcm", 10}}}, world / "log");
    const fs::path archive = archive_of(world, "scan.rar");
    const fs::path folder = unpack(archive);
    const auto runs = logged_runs(world / "log");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"l", "-p", archive.string()}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"x", "-y", "-p", "-o" + folder.string() + ".part", archive.string()}));
    EXPECT_EQ(progress.read().total, 7000);
    EXPECT_EQ(fs::file_size(folder / "a.dcm"), 10u);
}

// The size is read from the last line that is not blank: the first field for UnRAR, the third for
// 7-Zip. If that is not possible, the estimate is four times the archive size, here 4 x 1000 =
// 4000.
TEST(Unrar, ExpectedSizeFromTheListing) {
    struct Case {
        std::string name;
        bool seven;
        std::string listing;
        std::int64_t total;   // archive of 1,000 bytes: 4,000 when the listing tells nothing
    };
    // In the third case the good totals line no longer counts, because "All OK" follows it. "x 12"
    // has two fields where 7-Zip needs a third. In the last case the blank CRLF lines are skipped
    // and 123456 is read from the line before them.
    const Case cases[] = {
        {"unrar totals line", false, UNRAR_LISTING, 7000},
        {"seven zip totals line", true, SEVEN_ZIP_LISTING, 7000},
        {"last line starts with a word", false, UNRAR_LISTING + "All OK\n", 4000},
        {"empty listing", false, "", 4000},
        {"blank lines only", true, "\n  \r\n\t\n", 4000},
        {"too few fields for seven zip", true, "x 12\n", 4000},
        {"crlf lines and trailing blanks", false, "header\r\n   123456   9   \r\n\r\n", 123456},
    };
    for (const auto& c : cases) {
        ImportWorld world;
        write_fake_extractor(c.seven ? seven_zip(world, 0) : delivered(world), {.listing = c.listing}, world / "log");
        unpack(archive_of(world, "scan.rar", 1000));
        // The total stays readable after the unpack has ended, which is why it can be checked
        // here.
        EXPECT_EQ(progress.read().total, c.total) << c.name;
    }
}

TEST(Unrar, RoomIsCheckedBeforeExtracting) {
    ImportWorld world;
    write_fake_extractor(delivered(world), {.listing = "", .files = {{"a.dcm", 10}}}, world / "log");
    // Estimate 4 x 1,000,000 bytes: needs 504.4 MB.
    world->disk_by_folder[world.imports()] = 504'399'999;
    const HttpError e = unpack_error(archive_of(world, "scan.rar", 1'000'000));
    EXPECT_EQ(e.status, 507);
    EXPECT_EQ(logged_runs(world / "log").size(), 1u) << "only the listing may run";
    EXPECT_EQ(world.import_folders(), std::vector<std::string>{});
}

// Exit codes 0 and 1 count as success, 2 and 3 as failure. On failure the error output is trimmed
// and at most its last 300 characters are kept.
TEST(Unrar, ExitCodes) {
    // The letters run through the alphabet, so a tail cut at the wrong place is noticed: position
    // 700 holds 'y', since 700 % 26 = 24.
    const std::string thousand = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
        return s;
    }();
    struct Case {
        std::string name;
        int code;
        std::string errors;
        std::string detail;   // "" for success
    };
    // In the long case trimming must come before cutting. Cut first, the last 300 characters would
    // include the three blanks at the end and leave only 297 letters.
    const Case cases[] = {
        {"zero", 0, "", ""},
        {"one is a warning", 1, "some warning", ""},
        {"three with long errors", 3, "  \n" + thousand + "\n\n ", std::string(FAILED) + thousand.substr(700)},
        {"three without errors", 3, "", FAILED},
        {"undecodable error bytes dropped", 2, "bad\xFF\xFE end", std::string(FAILED) + "bad end"},
    };
    for (const auto& c : cases) {
        ImportWorld world;
        write_fake_extractor(delivered(world),
                             {.listing = UNRAR_LISTING, .files = {{"x.dcm", 5}}, .errors = c.errors, .exit_code = c.code},
                             world / "log");
        const fs::path archive = archive_of(world, "scan.rar");
        if (c.detail.empty()) {
            EXPECT_TRUE(fs::exists(unpack(archive) / "x.dcm")) << c.name;
        } else {
            const HttpError e = unpack_error(archive);
            EXPECT_EQ(e.status, 400) << c.name;
            EXPECT_EQ(e.detail, c.detail) << c.name;
            // The failing extractor is also told to write x.dcm, so the empty list shows that
            // partial output is not left behind.
            EXPECT_EQ(world.import_folders(), std::vector<std::string>{}) << c.name;
        }
        EXPECT_FALSE(progress.read().active) << c.name;
    }
}

TEST(Unrar, ExtractorAskingForAPasswordGetsNoInputAndFails) {
    ImportWorld world;
    write_fake_extractor(delivered(world), {.listing = UNRAR_LISTING, .reads_input = true}, world / "log");
    const auto started = std::chrono::steady_clock::now();
    const HttpError e = unpack_error(archive_of(world, "locked.rar"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the extractor waited for input";
    EXPECT_EQ(e.detail, std::string(FAILED) + "no password given");
    // Run 1 is the extraction, and argument 5 is the switch that tells UnRAR not to ask for a
    // password.
    EXPECT_EQ(logged_runs(world / "log").at(1).at(5), "-p-");
}

TEST(Unrar, ProgressMovesWhileTheExtractorWrites) {
    ImportWorld world;
    // 3 files of 200,000 bytes written 50,000 at a time, 0.25 s apart: about 3 s.
    write_fake_extractor(delivered(world),
                         {.listing = "\n        600000   3\n",
                          .files = {{"ct/1.dcm", 200'000}, {"ct/2.dcm", 200'000}, {"ct/3.dcm", 200'000}},
                          .step_bytes = 50'000,
                          .step_seconds = 0.25},
                         world / "log");
    const fs::path archive = archive_of(world, "slow.rar");
    // Unpacking runs on its own thread so that this one can read the progress meanwhile, about
    // thirty times at 100 ms over 3 s.
    auto running = std::async(std::launch::async, [&] { return unpack(archive); });
    std::vector<Progress::View> seen;
    while (running.wait_for(100ms) != std::future_status::ready) seen.push_back(progress.read());
    const fs::path folder = running.get();
    ASSERT_FALSE(seen.empty());
    std::int64_t partial = 0;
    for (const auto& view : seen) {
        // The first polls may come before the unpack has begun, so the name is checked only in
        // active views.
        if (view.active) {
            EXPECT_EQ(view.name, "slow.rar");
        }
        // Only values strictly between 0 and 600,000 count: the start and the finished state would
        // prove nothing about movement.
        if (view.done > 0 && view.done < 600'000) partial = view.done;
    }
    EXPECT_GT(partial, 0) << "no poll saw a part of the work done";
    // The marker file .unpacked lies in the same folder, so its size is added to that of the three
    // extracted files.
    EXPECT_EQ(_folder_size(folder), 600'000 + static_cast<std::int64_t>(fs::file_size(folder / ".unpacked")));
    EXPECT_FALSE(progress.read().active);
}

TEST(Unpack, ASecondArchiveWaitsForTheRunningUnpack) {
    ImportWorld world;
    // 100,000 bytes in steps of 20,000 with 0.2 s each take about 1 s, well beyond the 300 ms for
    // which the second unpack is watched below.
    write_fake_extractor(delivered(world),
                         {.listing = "", .files = {{"a.dcm", 100'000}}, .step_bytes = 20'000, .step_seconds = 0.2},
                         world / "log");
    const fs::path slow = archive_of(world, "first.rar");
    fixtures::write_zip(world / "in/second.zip", {{"b.dcm", "bee"}});
    auto first = std::async(std::launch::async, [&] { return unpack(slow); });
    while (!progress.read().active) std::this_thread::sleep_for(5ms);
    // Started only once the first unpack is active; otherwise the zip could go first and the
    // checks below would fail.
    auto second = std::async(std::launch::async, [&] { return unpack(world / "in/second.zip"); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the second unpack did not wait";
    EXPECT_EQ(progress.read().name, "first.rar");
    first.get();
    EXPECT_TRUE(fs::exists(second.get() / "b.dcm"));
    EXPECT_EQ(progress.read().name, "second.zip");
}

// With the whole platform faked, time passes only when slept on: a listing that ran out of time
// falls back to the estimate, and the extraction is polled once a fake second until it ends.
TEST(Unrar, TimedOutListingAndOnePollASecond) {
    // Uses a bare temporary folder and a faked platform instead of ImportWorld, so the program
    // folder and the settings have to be set up by hand.
    qv::testing::TempDir dir;
    qv::testing::FakePlatformScope fake;
    fake->program = dir / "program";
    fake->environment["QV_SETTINGS"] = (dir / "settings.json").string();
    write_text(dir / "settings.json", Json{{"cases_dir", (dir / "cases").string()}}.dump());
    // The file must exist for the tool to be chosen, but its content is not run: the answer
    // planted below stands in for it.
    write_text(dir / "program/tools/UnRAR.exe", "#!/bin/sh\n");
    fake->plant("UnRAR.exe", [](const platform::ProcessSpec&) {
        platform::ProcessResult r;
        r.timed_out = true;
        r.out = "        999999   1\n";   // what it printed before it was ended does not count
        return r;
    });
    fake->child_lifetime = 3500ms;
    // 250 bytes give the estimate 4 x 250 = 1000, clearly different from the 999999 in the
    // discarded listing.
    write_text(dir / "in/scan.rar", std::string(250, 'r'));
    const fs::path folder = unpack(dir / "in/scan.rar");
    EXPECT_EQ(progress.read().total, 1000);
    // The listing is answered by the planted function and is not among the starts, so the first
    // start is already the extraction.
    ASSERT_EQ(fake->starts().size(), 1u);
    EXPECT_EQ(fake->starts()[0].spec.argv.at(1), "x");
    EXPECT_GE(fake->elapsed(), 3.5);
    EXPECT_LT(fake->elapsed(), 4.5) << "polled in steps of a second, ended soon after the child";
    EXPECT_TRUE(fs::exists(folder / ".unpacked"));
}

// 10 + 25 = 35 bytes. The 1000 bytes behind the link must not be added, and a missing folder
// counts as 0 instead of throwing.
TEST(FolderSize, CountsFilesOfTheTreeOnly) {
    ImportWorld world;
    write_text(world / "t/a.bin", std::string(10, 'a'));
    write_text(world / "t/sub/deeper/b.bin", std::string(25, 'b'));
    write_text(world / "outside/c.bin", std::string(1000, 'c'));
    fs::create_directory_symlink(world / "outside", world / "t/link");
    EXPECT_EQ(_folder_size(world / "t"), 35);
    EXPECT_EQ(_folder_size(world / "missing"), 0);
}

}  // namespace
}  // namespace qv::sources
