#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/files.h"
#include "dicom_engine/saved/saved.h"
#include "fixtures/files/write_text.h"
#include "saved_fixtures.h"

namespace qv::saved {
namespace {

namespace fs = std::filesystem;

using qv::testing::write_text;

class CasesFolder : public SavedRoutes {
protected:
    fs::path settings_file() const { return fake->data_dir / "settings.json"; }
    std::pair<int, Json> change(const fs::path& path, bool move) const {
        return served.post("/settings/cases-dir", {{"path", path.string()}, {"move", move}});
    }
};

TEST_F(CasesFolder, DefaultFolderWithoutASettingsFile) {
    auto [status, body] = served.get("/settings/cases-dir");
    EXPECT_EQ(status, 200);
    std::string expected = (fake->data_dir / "saved_cases").string();
    EXPECT_EQ(body, Json({{"path", expected}, {"default", expected}}));
    EXPECT_FALSE(fs::exists(fake->data_dir)) << "reading the setting creates nothing";
}

TEST_F(CasesFolder, TheDefaultFolderIsAnsweredInPlainForm) {
    fake->data_dir = root.path().string() + "//appdata/./Quorvane";
    auto [status, body] = served.get("/settings/cases-dir");
    const std::string expected = (root / "appdata" / "Quorvane" / "saved_cases").string();
    EXPECT_EQ(body, Json({{"path", expected}, {"default", expected}}));
}

TEST_F(CasesFolder, DamagedCopiesMoveWithTheirDocuments) {
    const fs::path old = fake->data_dir / "saved_cases", target = root / "moved";
    write_text(old / "c1.json", "{}");
    write_text(old / "c1.json.bad", "{\"half");
    write_text(old / "notes.bad", "not a copy of a document");
    auto [status, body] = change(target, true);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(read_file(target / "c1.json.bad"), "{\"half");
    EXPECT_FALSE(fs::exists(old / "c1.json.bad"));
    EXPECT_TRUE(fs::exists(old / "notes.bad"));
}

// Moving the cases into the old folder's _data (which the move carries along) would move them into
// themselves: refused before anything moves, the settings unchanged.
TEST_F(CasesFolder, ANewFolderInsideTheDataFolderIsRefusedBeforeAnythingMoves) {
    const fs::path old = fake->data_dir / "saved_cases";
    write_text(old / "c1.json", "{}");
    write_text(old / "_data" / "files" / "c1" / "scan.stl", "solid");
    for (const fs::path& target : {old / "_data", old / "_data" / "inner", old / "_data" / "files" / "c1"}) {
        auto [status, body] = change(target, true);
        EXPECT_EQ(status, 400) << target;
        EXPECT_EQ(body, Json({{"detail", "The cases folder cannot be moved into its own _data folder."}}));
        EXPECT_EQ(cases_dir(), old);
        EXPECT_TRUE(fs::exists(old / "c1.json"));
        EXPECT_TRUE(fs::exists(old / "_data" / "files" / "c1" / "scan.stl"));
        EXPECT_FALSE(fs::exists(old / "_data" / "inner"));
    }
    // A folder beside _data, or inside the cases folder elsewhere, is a fine place.
    EXPECT_EQ(change(old / "_database", true).first, 200);
}

TEST_F(CasesFolder, SettingsFilesThatMeanTheDefault) {
    const std::string cases[] = {
        R"({"cases_dir": ""})", R"({"cases_dir": null})", R"({"cases_dir": 5})", R"(["/elsewhere"])",
        "{\"cases_dir\": ", "\xEF\xBB\xBF{\"cases_dir\": \"/elsewhere\"}", "{\"cases_dir\": \"/\xff\"}", "",
    };
    for (const auto& text : cases) {
        write_text(settings_file(), text);
        EXPECT_EQ(cases_dir(), fake->data_dir / "saved_cases") << text;
    }
    write_text(settings_file(), R"({"cases_dir": "/some//where/./cases/"})");
    EXPECT_EQ(cases_dir(), fs::path("/some/where/cases"));
}

TEST_F(CasesFolder, SettingsPathFromTheEnvironment) {
    fake->environment["QV_SETTINGS"] = "";
    EXPECT_EQ(SETTINGS(), settings_file());
    fs::path elsewhere = root / "conf" / "qv.json";
    fake->environment["QV_SETTINGS"] = elsewhere.string();
    EXPECT_EQ(SETTINGS(), elsewhere);
    auto [status, body] = change(root / "chosen", false);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(read_file(elsewhere), "{\"cases_dir\": \"" + (root / "chosen").string() + "\"}");
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(CasesFolder, MoveCarriesDocumentsAndDataButNeverReplaces) {
    fs::path old = fake->data_dir / "saved_cases", target = root / "new" / "deeper";
    write_text(settings_file(), R"({"theme": "dark", "window": {"w": 3}})");
    write_text(old / "a.json", "A");
    write_text(old / "b.json", "old B");
    write_text(old / "c.JSON", "C");
    write_text(old / "notes.txt", "n");
    write_text(old / "imports" / "x" / "1.dcm", "x");
    write_text(old / "sub" / "d.json", "D");
    write_text(old / "_data" / "clinics.json", "[]");
    write_text(target / "b.json", "new B");
    write_text(target / ".write_test", "stale probe");

    auto [status, body] = change(target, true);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, Json({{"path", target.string()}, {"moved", 2}, {"kept", 1}}));
    EXPECT_EQ(read_file(target / "a.json"), "A");
    EXPECT_EQ(read_file(target / "c.JSON"), "C");
    EXPECT_EQ(read_file(target / "b.json"), "new B") << "the new folder's document is not touched";
    EXPECT_EQ(read_file(old / "b.json"), "old B");
    EXPECT_EQ(read_file(target / "_data" / "clinics.json"), "[]");
    EXPECT_FALSE(fs::exists(old / "_data"));
    for (const char* stays : {"notes.txt", "imports/x/1.dcm", "sub/d.json"}) EXPECT_TRUE(fs::exists(old / stays)) << stays;
    EXPECT_FALSE(fs::exists(target / ".write_test")) << "the probe is deleted";
    EXPECT_EQ(read_file(settings_file()),
              "{\"theme\": \"dark\", \"window\": {\"w\": 3}, \"cases_dir\": \"" + target.string() + "\"}");
    EXPECT_EQ(served.get("/settings/cases-dir").second["path"], target.string());
}

TEST_F(CasesFolder, ExistingDataFolderIsNotMerged) {
    fs::path old = fake->data_dir / "saved_cases", target = root / "new";
    write_text(old / "_data" / "files" / "a" / "r.pdf", "r");
    write_text(target / "_data" / "clinics.json", "[]");
    auto [status, body] = change(target, true);
    ASSERT_EQ(status, 200);
    EXPECT_TRUE(fs::exists(old / "_data" / "files" / "a" / "r.pdf"));
    EXPECT_FALSE(fs::exists(target / "_data" / "files"));
}

TEST_F(CasesFolder, SameFolderByAnotherSpellingMovesNothing) {
    fs::path real = root / "cases";
    write_text(real / "a.json", "A");
    write_text(settings_file(), "{\"cases_dir\": \"" + real.string() + "\"}");
    fs::create_directory_symlink(real, root / "link");
    std::vector<fs::path> spellings = {root / "link", root / "other" / ".." / "cases"};
    // Another letter case names the same folder only where the file system ignores case.
    if (fs::exists(root / "CASES")) spellings.push_back(root / "CASES");
    fs::create_directories(root / "other");
    for (const auto& spelling : spellings) {
        auto [status, body] = change(spelling, true);
        ASSERT_EQ(status, 200) << spelling;
        EXPECT_EQ(body["moved"], 0) << spelling;
        EXPECT_EQ(body["kept"], 0) << spelling;
        EXPECT_TRUE(fs::exists(real / "a.json"));
        // Switch back, so the next spelling is compared with the real folder again.
        change(real, false);
    }
}

TEST_F(CasesFolder, OtherLetterCaseIsAnotherFolderWhereTheFileSystemTellsCaseApart) {
    fs::path real = root / "cases", other = root / "CASES";
    write_text(real / "a.json", "A");
    if (fs::exists(other)) GTEST_SKIP() << "this file system ignores letter case";
    write_text(settings_file(), "{\"cases_dir\": \"" + real.string() + "\"}");
    auto [status, body] = change(other, true);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["moved"], 1) << "the cases follow the folder the settings now name";
    EXPECT_EQ(read_file(other / "a.json"), "A");
    EXPECT_FALSE(fs::exists(real / "a.json"));
}

TEST_F(CasesFolder, MoveFalseOnlyRewritesTheSetting) {
    fs::path old = fake->data_dir / "saved_cases";
    write_text(old / "a.json", "A");
    auto [status, body] = change(root / "new", false);
    EXPECT_EQ(body, Json({{"path", (root / "new").string()}, {"moved", 0}, {"kept", 0}}));
    EXPECT_TRUE(fs::exists(old / "a.json"));
}

TEST_F(CasesFolder, UnwritableFolderIsRefused) {
    write_text(root / "plain-file", "x");
    write_text(settings_file(), R"({"cases_dir": "/kept"})");
    auto [status, body] = change(root / "plain-file" / "cases", true);
    EXPECT_EQ(status, 400);
    std::string detail = body["detail"];
    EXPECT_EQ(detail.rfind("Cannot save in this folder: ", 0), 0u) << detail;
    EXPECT_GT(detail.size(), std::string("Cannot save in this folder: ").size()) << "the system's reason follows";
    EXPECT_EQ(read_file(settings_file()), R"({"cases_dir": "/kept"})");
}

TEST_F(CasesFolder, PathTextIsThePlainForm) {
    fs::path base = root / "p";
    auto [status, body] = served.post("/settings/cases-dir", {{"path", base.string() + "//x/./y/"}});
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["path"], (base / "x" / "y").string());
    EXPECT_TRUE(fs::is_directory(base / "x" / "y"));
    auto [empty_status, empty] = served.post("/settings/cases-dir", {{"path", ""}});
    ASSERT_EQ(empty_status, 200) << empty;
    EXPECT_EQ(empty["path"], ".");
    EXPECT_EQ(_settings()["cases_dir"], ".");
}

TEST_F(CasesFolder, MoveHoldsTheSavedCasesLock) {
    fs::path old = fake->data_dir / "saved_cases";
    write_text(old / "a.json", "A");
    std::unique_lock hold(cases_lock());
    auto pending = std::async(std::launch::async, [&] { return change(root / "new", true); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(old / "a.json")) << "nothing moves while another change holds the lock";
    hold.unlock();
    EXPECT_EQ(pending.get().second["moved"], 1);
}

TEST_F(CasesFolder, ChangeWaitingForTheLockMovesFromWhereTheCasesAreThen) {
    fs::path first = fake->data_dir / "saved_cases", second = root / "second", third = root / "third";
    write_text(first / "a.json", "A");
    std::unique_lock hold(cases_lock());
    auto pending = std::async(std::launch::async, [&] { return change(third, true); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Meanwhile another change has taken the cases to the second folder.
    fs::create_directories(second);
    fs::rename(first / "a.json", second / "a.json");
    write_text(settings_file(), "{\"cases_dir\": \"" + second.string() + "\"}");
    hold.unlock();
    auto [status, body] = pending.get();
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["moved"], 1);
    EXPECT_EQ(read_file(third / "a.json"), "A") << "the case follows the folder the settings name";
}

#ifndef _WIN32
// A move that a crash cuts short at any of its steps: the next start finishes it, so that every case
// is listed and the next move starts from where the cases are.
TEST_F(CasesFolder, AMoveKilledAtAnyStepIsFinishedAtTheNextStart) {
    const fs::path old = fake->data_dir / "saved_cases";
    const std::set<std::string> ids = {"c1", "c2", "c3", "kept"};
    int step = 0;
    for (;; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        const fs::path target = root / ("new" + std::to_string(step));
        fs::remove_all(old);
        for (const std::string& id : ids) write_text(old / (id + ".json"), "{\"patient\": {\"name\": \"" + id + "\"}}");
        write_text(old / "_data" / "files" / "c1" / "scan.stl", "solid");
        write_text(target / "kept.json", "{\"patient\": {\"name\": \"kept\"}}");
        write_text(settings_file(), Json({{"cases_dir", old.string()}}).dump());

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int steps_left;
            steps_left = step;
            after_move_step = [] {
                if (steps_left-- == 0) ::raise(SIGKILL);
            };
            try {
                change_cases_dir(target.string(), true);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;   // the move ran through: every step has had its kill
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        EXPECT_TRUE(finish_interrupted_move());   // as the next start does
        EXPECT_EQ(cases_dir(), target);
        std::set<std::string> listed;
        const Json list = list_cases();
        for (const Json& item : list["cases"]) listed.insert(item["id"].get<std::string>());
        EXPECT_EQ(listed, ids);
        EXPECT_EQ(read_file(target / "_data" / "files" / "c1" / "scan.stl"), "solid");
        EXPECT_FALSE(fs::exists(fake->data_dir / "settings.move"));
        auto [next_status, next] = change(root / ("next" + std::to_string(step)), true);
        EXPECT_EQ(next["moved"], 4) << next;
    }
    EXPECT_EQ(step, 6) << "the record, three documents, _data and the settings";
}
#endif

}  // namespace
}  // namespace qv::saved
