/*
 * Checks the parts of the platform layer that need no real system call: quoting a Windows command
 * line, building the command that ends a profile's browsers, and swapping the installed platform
 * for the fake.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "platform/fake_platform.h"

namespace qv::platform {
namespace {

TEST(WindowsCommandLine, QuotesAndEscapesAsTheSystemSplitsThem) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    // Backslashes are doubled only in front of a quote: in back\"quote the one backslash becomes
    // two and the quote adds its own, three in all. Blanks, tabs and an empty argument bring the
    // outer quotes; an inner quote alone does not.
    const Case cases[] = {
        {{"msedge.exe", "--no-first-run"}, "msedge.exe --no-first-run"},
        {{"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
         "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\""},
        {{"a\tb"}, "\"a\tb\""},
        {{""}, "\"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"back\\\"quote"}, "back\\\\\\\"quote"},
        // A folder ending in a backslash inside quotes must not escape the closing quote.
        {{"--user-data-dir=C:\\Users\\Ann Lee\\"}, "\"--user-data-dir=C:\\Users\\Ann Lee\\\\\""},
        {{"C:\\no\\space\\"}, "C:\\no\\space\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.argv[0];
}

TEST(ProfileCleanup, ProfileTravelsInTheChildsEnvironmentOnly) {
    const std::string profile = "C:\\Users\\O'Brien\\AppData\\Local\\Quorvane\\window";
    ProcessSpec spec = profile_cleanup_command(profile);
    // Fatal on a wrong count, because the lines below index up to argv[4].
    ASSERT_EQ(spec.argv.size(), 5u);
    EXPECT_EQ(spec.argv[0], "powershell");
    EXPECT_EQ((std::vector<std::string>(spec.argv.begin() + 1, spec.argv.begin() + 4)),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_EQ(spec.env_extra.at("QV_PROFILE"), profile);
    // The folder's text never enters the script, where its quote would break it.
    EXPECT_EQ(spec.argv[4].find("O'Brien"), std::string::npos);
    EXPECT_NE(spec.argv[4].find("$env:QV_PROFILE"), std::string::npos);
    EXPECT_TRUE(spec.hidden);
}

TEST(Install, FakeReplacesTheRealPlatformAndIsPutBack) {
    // The address stays valid while the fake is in place, since the scope owns the replaced
    // platform and installs that same object again at its end.
    Platform* real = &current();
    {
        qv::testing::FakePlatformScope fake;
        fake->ram = 123;
        EXPECT_EQ(&current(), &*fake);
        EXPECT_EQ(current().available_ram(), std::optional<std::uint64_t>(123));
    }
    EXPECT_EQ(&current(), real);
}

}  // namespace
}  // namespace qv::platform
