#include <gtest/gtest.h>

#include "dicom_engine/saved/paths.h"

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
    EXPECT_EQ(plain_path("a//b/"), plain_path("a//b/", PathStyle::posix));
}

}  // namespace
}  // namespace qv::saved
