#include "core/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

#include "fixtures/files/temp_folder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr bool path_style_is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

class Files : public ::testing::Test {
protected:
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder_)) out.insert(entry.path().filename().string());
        return out;
    }
    qv::testing::TempFolder temp_{"qv_files_test"};
    const fs::path& folder_ = temp_.path();
};

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    const fs::path target = folder_ / "case1.json";
    write_atomic(target, "first");
    EXPECT_EQ(read_file(target), "first");
    const std::string binary("\0\x01\xff{\"é\"}", 8);
    write_atomic(target, binary);
    EXPECT_EQ(read_file(target), binary);
    write_atomic(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names(), (std::set<std::string>{"case1.json"}));

    const fs::path project = folder_ / "p.qvcase";
    write_atomic(project, "zip", appended_extension(project, ".part"));
    EXPECT_EQ(read_file(project), "zip");
    EXPECT_EQ(names(), (std::set<std::string>{"case1.json", "p.qvcase"}));
}

TEST_F(Files, FailedAtomicWriteKeepsTheTarget) {
    const fs::path target = folder_ / "clinics.json";
    write_atomic(target, "old");
    // The temporary file cannot be created: the target must stay as it was, and the error say why in
    // the words of every system ("[Errno 2] No such file or directory"), not as an unknown failure.
    try {
        write_atomic(target, "new", folder_ / "missing" / "clinics.tmp");
        ADD_FAILURE() << "a save into a missing folder succeeded";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory) << os_error_text(error);
    }
    EXPECT_EQ(read_file(target), "old");
    // The target is a folder: the rename fails after the write, which must not leave a damaged target.
    const fs::path busy = folder_ / "busy.json";
    fs::create_directories(busy / "inner");
    EXPECT_THROW(write_atomic(busy, "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(busy / "inner"));
    EXPECT_EQ(names(), (std::set<std::string>{"clinics.json", "busy.json"}));
}

// A save over a file that a reader holds open: POSIX replaces the name while the reader keeps the
// old content; Windows refuses while the reader's handle lasts (the C runtime's streams do not share
// deletion), and then the target stays whole and no temporary file is left, until the reader closes.
TEST_F(Files, AtomicWriteOverAFileOpenForReading) {
    const fs::path target = folder_ / "case2.json";
    write_atomic(target, "old content");
    {
        std::ifstream reader(target, std::ios::binary);
        ASSERT_TRUE(reader);
        if (path_style_is_windows()) {
            EXPECT_THROW(write_atomic(target, "new content"), fs::filesystem_error);
            EXPECT_EQ(read_file(target), "old content");
        } else {
            EXPECT_NO_THROW(write_atomic(target, "new content"));
            EXPECT_EQ(read_file(target), "new content");
        }
        std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
        EXPECT_EQ(seen, "old content");
        EXPECT_EQ(names(), (std::set<std::string>{"case2.json"}));
    }
    write_atomic(target, "newer content");
    EXPECT_EQ(read_file(target), "newer content");
    EXPECT_EQ(names(), (std::set<std::string>{"case2.json"}));
}

TEST(TemporaryNames, BesideTheTarget) {
    struct Case { const char* target; const char* replaced_tmp; const char* appended_part; };
    const Case cases[] = {
        {"/cases/abc.json", "/cases/abc.tmp", "/cases/abc.json.part"},
        {"/d/clinics.json", "/d/clinics.tmp", "/d/clinics.json.part"},
        {"/d/Quorvane-Setup-1.2.3.exe", "/d/Quorvane-Setup-1.2.3.tmp", "/d/Quorvane-Setup-1.2.3.exe.part"},
        {"/d/noext", "/d/noext.tmp", "/d/noext.part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaced_extension(c.target, ".tmp"), fs::path(c.replaced_tmp));
        EXPECT_EQ(appended_extension(c.target, ".part"), fs::path(c.appended_part));
    }
}

TEST_F(Files, ReadingAMissingFileOrAFolderThrows) {
    EXPECT_THROW(read_file(folder_ / "nothing.json"), fs::filesystem_error);
    EXPECT_THROW(read_file(folder_), fs::filesystem_error);
}

}  // namespace
}  // namespace qv
