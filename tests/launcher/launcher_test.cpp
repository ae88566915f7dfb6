/*
 * Tests the launcher's port parsing, settings and start routine against a fake platform. A test
 * first scripts what the fake answers, such as health probes, open windows, taken ports or a
 * missing console, and then starts the program. Afterwards it reads from the fake's records what
 * the routine did: windows brought to the front, processes started, profiles stopped, output
 * redirected. The full starts here cover a program already running, a port held by someone else
 * and a port setting that is no number.
 */
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include "fixtures/files/temp_folder.h"
#include "platform/fake_platform.h"

namespace qv::launcher {
namespace {

using namespace std::chrono_literals;
using platform::WindowInfo;
using qv::testing::FakePlatformScope;

TEST(Port, ReadAsPythonReadsAWholeNumber) {
    struct Case {
        std::string text;
        std::optional<int> port;   // none: refused
    };
    // Blanks around the number, a sign, leading zeros and single underscores between digits are
    // accepted. The parser checks no range: -5 comes back as -5.
    const Case cases[] = {
        {"9000", 9000}, {" 9000\t", 9000}, {"+80", 80}, {"1_000", 1000}, {"-5", -5}, {"008765", 8765},
        {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt}, {"9000x", std::nullopt},
        {"90 00", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
        {"0x10", std::nullopt}, {"8765.0", std::nullopt}, {"+", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.port) {
            EXPECT_EQ(parse_port(c.text), *c.port) << "'" << c.text << "'";
        } else {
            EXPECT_THROW(parse_port(c.text), std::invalid_argument) << "'" << c.text << "'";
        }
    }
}

TEST(Settings, PortAddressAndDataFolderFromTheEnvironment) {
    FakePlatformScope fake;
    fake->data_dir = "/home/ann/Quorvane";
    Settings s = load_settings();
    EXPECT_EQ(s.port, 8765);
    EXPECT_EQ(s.url, "http://127.0.0.1:8765/");
    // The settings are read afresh on each load, so the change shows only after the second call.
    // The URL is built from the parsed number, without the blanks.
    fake->environment["QV_PORT"] = " 9000 ";
    s = load_settings();
    EXPECT_EQ(s.url, "http://127.0.0.1:9000/");
    EXPECT_EQ(log_file(s), fs::path("/home/ann/Quorvane/quorvane.log"));
    EXPECT_EQ(profile_dir(s), fs::path("/home/ann/Quorvane/window"));
}

// A start of the whole routine against the fake; what it did is read from the fake.
struct Start {
    // Starts at -1, so a status of 0 can only have come from run.
    int status = -1;
    bool server_left_running = false;
    std::string out;
};

// Captures standard output around run. Use it only for starts that return: an exception would skip
// the end of the capture, which is why the test of a bad port calls run itself.
Start start_program() {
    Start s;
    ::testing::internal::CaptureStdout();
    s.status = run(s.server_left_running);
    s.out = ::testing::internal::GetCapturedStdout();
    return s;
}

class LauncherRun : public ::testing::Test {
protected:
    LauncherRun() {
        // Only the path is set and the folder is not created, so tests can tell whether the start
        // created it.
        fake->data_dir = scratch / "data";
        fake->environment["QV_PORT"] = "18001";
        fake->browser = "/usr/bin/chromium";
    }
    // Declared before the fake, so the folder outlives it when the fixture is torn down.
    qv::testing::TempFolder scratch{"qv-launcher-run"};
    FakePlatformScope fake;
};

TEST_F(LauncherRun, SecondStartRaisesTheRunningProgramsWindowAndDoesNothingElse) {
    // Answers only /health on the configured port. A probe of any other port or path gets no
    // answer, so the test also pins down where the launcher asks.
    fake->http = [](int port, const std::string& path) {
        return port == 18001 && path == "/health" ? std::optional<int>(200) : std::nullopt;
    };
    fake->windows = [](double) { return std::vector<WindowInfo>{{77, WINDOW_CLASS, "Home - Quorvane", true}}; };
    Start s = start_program();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(fake->fronted(), std::vector<std::uintptr_t>{77});
    EXPECT_TRUE(fake->starts().empty());
    EXPECT_TRUE(fake->stopped_profiles().empty());
    EXPECT_TRUE(fake->registry_writes().empty());
}

TEST_F(LauncherRun, SecondStartWithoutAWindowOpensTheStartPage) {
    fake->http = [](int, const std::string&) { return std::optional<int>(200); };
    Start s = start_program();
    EXPECT_EQ(s.status, 0);
    // Ends the test if nothing was started, since the next line indexes the first start.
    ASSERT_EQ(fake->starts().size(), 1u);
    EXPECT_EQ(fake->starts()[0].spec.argv.at(1), "--app=http://127.0.0.1:18001/?v=1700000000");
    EXPECT_TRUE(fake->stopped_profiles().empty());
}

// Two starts at once: both probes failed, the other start holds the port and answers a moment
// later. This one must not end the other's browser nor build the application (which deletes the
// voxel files).
TEST_F(LauncherRun, LosingThePortRaceIsASecondStart) {
    fake->taken_ports = {18001};
    int probes = 0;
    fake->http = [&probes](int, const std::string&) {
        // Probe 1 is the check for a running program, and probes 2 and 3 belong to the wait after
        // the port was refused. The count of 3 below shows that the wait stops at the first 200.
        return ++probes >= 3 ? std::optional<int>(200) : std::nullopt;
    };
    fake->windows = [](double) { return std::vector<WindowInfo>{{5, WINDOW_CLASS, "Home - Quorvane", true}}; };
    Start s = start_program();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(fake->fronted(), std::vector<std::uintptr_t>{5});
    EXPECT_TRUE(fake->stopped_profiles().empty());
    EXPECT_TRUE(fake->registry_writes().empty());
}

TEST_F(LauncherRun, PortHeldByAProgramThatNeverAnswersEndsAfterTheProbes) {
    fake->taken_ports = {18001};
    int probes = 0;
    fake->http = [&probes](int, const std::string&) {
        ++probes;
        // An answer other than 200 does not count as a running program, so the launcher goes on
        // probing to the end.
        return std::optional<int>(404);
    };
    Start s = start_program();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "The server did not start.\n");
    EXPECT_EQ(probes, 1 + HEALTH_PROBES);   // the single-instance check, then the wait
    // One sleep of 0.2 seconds for each probe of the wait, none for the first check. The time is
    // the fake's own.
    EXPECT_EQ(fake->sleeps().size(), static_cast<std::size_t>(HEALTH_PROBES));
    EXPECT_DOUBLE_EQ(fake->elapsed(), HEALTH_PROBES * 0.2);
    EXPECT_TRUE(fake->stopped_profiles().empty());
    EXPECT_TRUE(fake->starts().empty());
}

TEST_F(LauncherRun, WithoutAConsoleTheLogFileIsSetUpFirst) {
    fake->console = false;
    fake->http = [](int, const std::string&) { return std::optional<int>(200); };
    fake->windows = [](double) { return std::vector<WindowInfo>{{1, WINDOW_CLASS, "x - Quorvane", true}}; };
    Start s = start_program();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(fake->redirects(), std::vector<fs::path>{fake->data_dir / "quorvane.log"});
    EXPECT_TRUE(fs::is_directory(fake->data_dir));
    // The fake only records the redirect, so the start line still lands in the captured output.
    EXPECT_NE(s.out.find("--- started "), std::string::npos);
}

TEST_F(LauncherRun, WithAConsoleNothingIsRedirected) {
    fake->http = [](int, const std::string&) { return std::optional<int>(200); };
    start_program();
    EXPECT_TRUE(fake->redirects().empty());
    // With a console this start has no need of a log file, and the data folder is not created
    // either.
    EXPECT_FALSE(fs::exists(fake->data_dir));
}

TEST_F(LauncherRun, PortThatIsNoNumberFailsBeforeTheLogFile) {
    fake->console = false;
    fake->environment["QV_PORT"] = "eighty";
    bool left = false;
    // The parser's exception leaves run before any log is set up, so the caller has to handle it.
    EXPECT_THROW(run(left), std::invalid_argument);
    EXPECT_TRUE(fake->redirects().empty());
    EXPECT_FALSE(fs::exists(fake->data_dir));
}

}  // namespace
}  // namespace qv::launcher
