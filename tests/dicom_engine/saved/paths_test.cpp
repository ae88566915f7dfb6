#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "dicom_engine/saved/saved.h"
#include "fixtures/files/temp_folder.h"

namespace qv::saved {
namespace {

// Expected texts are Python's str(PurePosixPath(text)) and str(PureWindowsPath(text)).
TEST(PlainPath, EachStyleAsPythonWritesIt) {
    struct Case {
        PathStyle style;
        std::string text, plain;
    };
    const Case cases[] = {
        {PathStyle::posix, "", "."},
        {PathStyle::posix, ".", "."},
        {PathStyle::posix, "/", "/"},
        {PathStyle::posix, "//", "//"},
        {PathStyle::posix, "///", "/"},
        {PathStyle::posix, "a//b/", "a/b"},
        {PathStyle::posix, "./a/./b/.", "a/b"},
        {PathStyle::posix, "/a/../b", "/a/../b"},
        {PathStyle::posix, "//a/b", "//a/b"},
        {PathStyle::posix, "///a", "/a"},
        {PathStyle::posix, "a\\b", "a\\b"},
        {PathStyle::windows, "", "."},
        {PathStyle::windows, "C:", "C:"},
        {PathStyle::windows, "C:\\", "C:\\"},
        {PathStyle::windows, "C:/x//y/", "C:\\x\\y"},
        {PathStyle::windows, "C:x", "C:x"},
        {PathStyle::windows, "c:/A/./B", "c:\\A\\B"},
        {PathStyle::windows, "\\\\server\\share", "\\\\server\\share\\"},
        {PathStyle::windows, "\\\\server\\share\\d\\", "\\\\server\\share\\d"},
        {PathStyle::windows, "//server/share/d", "\\\\server\\share\\d"},
        {PathStyle::windows, "a/b\\c", "a\\b\\c"},
        {PathStyle::windows, "\\a", "\\a"},
        {PathStyle::windows, "..\\a", "..\\a"},
        {PathStyle::windows, "x/", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_path(c.text, c.style), c.plain)
            << (c.style == PathStyle::posix ? "POSIX" : "Windows") << " text \"" << c.text << "\"";
}

TEST(PlainPath, WithoutAStyleTakesThePlatforms) {
#ifdef _WIN32
    EXPECT_EQ(plain_path("a//b/"), "a\\b");
#else
    EXPECT_EQ(plain_path("a//b/"), "a/b");
#endif
}

// Path texts go through the system's own path type (UTF-16 on Windows) and come back unchanged:
// drive roots, shares, names in every script, and texts longer than Windows' old 260 characters.
TEST(PathText, EveryTextComesBackUnchanged) {
    const std::string long_text = "C:\\Users\\Ann\\" + std::string(300, 'x') + "\\case.json";
    const std::string texts[] = {
        "C:\\", "C:\\Users\\Jörg Müller\\Röntgen\\案例 7.json", "\\\\server\\share\\cases\\Иванов.json",
        "/home/anna/Αρχεία/שרון.json", "D:/mixed/separators\\here", long_text,
    };
    for (const auto& text : texts) EXPECT_EQ(path_text(path_from_text(text)), text) << text;
}

// A file named in another script is written, listed and read back by the name it was given.
TEST(PathText, FilesNamedInAnyScriptAreWrittenListedAndRead) {
    qv::testing::TempFolder folder("qv-paths");
    const std::string names[] = {"Jörg Müller.json", "Иванов Пётр.json", "山田 太郎.json", "홍길동.json", "שרון.json"};
    for (const auto& name : names) {
        const std::filesystem::path file = folder.path() / path_from_text(name);
        write_atomic(file, name);
        EXPECT_EQ(read_file(path_from_text(path_text(file))), name);
    }
    std::set<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        listed.insert(path_text(entry.path().filename()));
    EXPECT_EQ(listed, std::set<std::string>(std::begin(names), std::end(names)));
}

}  // namespace
}  // namespace qv::saved
