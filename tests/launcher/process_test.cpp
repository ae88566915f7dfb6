// The program started as a process, as a user starts it, in a world of its own: data, temporary
// and home folders under one test folder, a free port, the stand-in front end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures/files/temp_folder.h"
#include "platform/free_port.h"
#include "platform/platform.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using platform::Child;
using platform::ProcessSpec;

std::unique_ptr<platform::Platform> os = platform::make_native();

using qv::testing::free_port;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class ProgramProcess : public ::testing::Test {
protected:
    ProgramProcess() {
        fs::create_directories(root_ / "tmp");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "bin");
        // Found before any browser of the machine, so that no test opens a real window.
        std::ofstream(root_ / "bin" / "msedge") << "#!/bin/sh\nexit 0\n";
        fs::permissions(root_ / "bin" / "msedge", fs::perms::owner_all);
        port_ = free_port();
    }
    ~ProgramProcess() override {
        for (auto& c : children_)
            if (!c->poll()) {
                c->kill();
                c->wait();
            }
    }

    static fs::path binary() { return QV_PROGRAM_PATH; }
    static fs::path frontend() { return QV_FRONTEND_FIXTURE; }
    fs::path data_dir() const { return root_ / "data" / "Quorvane"; }
    fs::path voxel_dir() const { return root_ / "tmp" / "Quorvane"; }

    // `console` false: standard output and error are the null device, as for a desktop start.
    Child& start(bool console, std::map<std::string, std::string> more = {}) {
        ProcessSpec spec;
        if (console) spec.argv = {binary().string()};
        else spec.argv = {"/bin/sh", "-c", "exec \"$0\" </dev/null >/dev/null 2>&1", binary().string()};
        spec.env_extra = {
            {"LOCALAPPDATA", (root_ / "data").string()},
            {"TMPDIR", (root_ / "tmp").string()},
            {"HOME", (root_ / "home").string()},
            {"QV_SETTINGS", (root_ / "settings.json").string()},
            {"QV_PORT", std::to_string(port_)},
            {"QV_FRONTEND", (frontend()).string()},
            {"QV_NO_BROWSER", "1"},
            {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
        };
        for (auto& [k, v] : more) spec.env_extra[k] = v;
        children_.push_back(os->start(spec));
        return *children_.back();
    }

    // The exit status, or a failure when the process has not ended within `limit`.
    static std::optional<int> wait_exit(Child& child, milliseconds limit) {
        auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            if (auto code = child.poll()) return code;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    bool healthy() const {
        return os->http_status("127.0.0.1", port_, "/health", 1s) == std::optional<int>(200);
    }
    bool wait_healthy(Child& child, milliseconds limit = 20s) const {
        auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline && !child.poll()) {
            if (healthy()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    qv::testing::TempFolder scratch_{"qv-process"};
    fs::path root_ = scratch_.path();
    int port_ = 0;
    std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(ProgramProcess, MissingFrontEndEndsStartUpBeforeTheServer) {
    fs::path missing = root_ / "elsewhere" / "frontend";
    Child& p = start(true, {{"QV_FRONTEND", (root_ / "elsewhere" / "index.html").string()}});
    auto code = wait_exit(p, 10s);
    ASSERT_TRUE(code) << "start-up went on without its front end";
    EXPECT_EQ(*code, 1);
    std::this_thread::sleep_for(100ms);   // the last of its output is still being read
    EXPECT_NE(p.take_err().find(missing.string()), std::string::npos) << "the error names the folder";
    EXPECT_FALSE(healthy());
}

TEST_F(ProgramProcess, LeftoverVoxelFilesAreDeletedAtStart) {
    touch(voxel_dir() / "3f2a.npy");
    touch(voxel_dir() / "notes.txt");
    touch(voxel_dir() / "kept" / "inner.npy");
    Child& p = start(true);
    ASSERT_TRUE(wait_healthy(p)) << p.take_err();
    EXPECT_FALSE(fs::exists(voxel_dir() / "3f2a.npy"));
    EXPECT_TRUE(fs::exists(voxel_dir() / "notes.txt"));
    EXPECT_TRUE(fs::exists(voxel_dir() / "kept" / "inner.npy"));
}

// Two desktop starts: the second only finds the first, and its voxel files survive.
TEST_F(ProgramProcess, SecondStartLeavesTheFirstProgramAlone) {
    Child& first = start(false);
    ASSERT_TRUE(wait_healthy(first));
    touch(voxel_dir() / "loaded.npy", "the first program's CT");

    Child& second = start(false);
    auto code = wait_exit(second, 10s);
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(read_text(voxel_dir() / "loaded.npy"), "the first program's CT");
    EXPECT_TRUE(healthy()) << "the first program stopped serving";
    EXPECT_FALSE(first.poll().has_value());

    std::string log = read_text(data_dir() / "quorvane.log");
    std::regex header("\n--- started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---\n");
    auto headers = std::distance(std::sregex_iterator(log.begin(), log.end(), header), std::sregex_iterator());
    EXPECT_EQ(headers, 2) << log;
}

// The running program is busy when the second start probes it (the probe times out), and its
// socket shares its port as the HTTP server's does. The start must still see that the port is
// taken and step aside, not delete the voxel files.
TEST_F(ProgramProcess, BusyProgramOnThePortIsNotHarmedBySecondStart) {
    int fd = qv::testing::sharing_listener(port_);
    ASSERT_GE(fd, 0) << "cannot listen on port " << port_;
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) break;
            char buffer[2048];
            (void)!::recv(c, buffer, sizeof buffer, 0);
            // The first answer comes too late for the probe's time-out.
            if (requests++ == 0) std::this_thread::sleep_for(1500ms);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    touch(voxel_dir() / "loaded.npy", "the running program's CT");

    Child& p = start(true);
    auto code = wait_exit(p, 15s);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    busy.join();
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_GE(requests.load(), 2);
    EXPECT_EQ(read_text(voxel_dir() / "loaded.npy"), "the running program's CT");
}

TEST_F(ProgramProcess, LogFileOnlyWithoutAConsoleAndItGetsTheErrors) {
    std::map<std::string, std::string> no_frontend{{"QV_FRONTEND", (root_ / "none" / "x").string()}};
    Child& with_console = start(true, no_frontend);
    ASSERT_EQ(wait_exit(with_console, 10s), std::optional<int>(1));
    EXPECT_FALSE(fs::exists(data_dir() / "quorvane.log"));

    Child& without = start(false, no_frontend);
    ASSERT_EQ(wait_exit(without, 10s), std::optional<int>(1));
    std::string log = read_text(data_dir() / "quorvane.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("^\n--- started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---\n")))
        << log;
    // What went to standard error follows the header in the same file.
    EXPECT_NE(log.find((root_ / "none" / "frontend").string(), m.length()), std::string::npos) << log;
}

TEST_F(ProgramProcess, PortThatIsNoNumberEndsAtOnce) {
    Child& p = start(false, {{"QV_PORT", "eighty"}});
    EXPECT_EQ(wait_exit(p, 5s), std::optional<int>(1));
    EXPECT_FALSE(fs::exists(data_dir()));
}

// Serving without a window still prepares the browser side first (a browser left on the program's
// profile is ended), and the application it serves carries the start-up's two state values: the
// route opens program windows, and installing updates is the desktop program's.
TEST_F(ProgramProcess, ServingWithoutAWindowKeepsTheStartUpsPreparationsAndStateValues) {
    fs::path profile = data_dir() / "window";
    fs::create_directories(root_ / "stale");
    fs::create_symlink("/bin/sh", root_ / "stale" / "msedge");
    ProcessSpec stale;
    stale.argv = {(root_ / "stale" / "msedge").string(), "-c", "sleep 10; true", "--user-data-dir=" + profile.string()};
    children_.push_back(os->start(stale));
    Child& stale_browser = *children_.back();
    ProcessSpec other = stale;
    other.argv.back() = "--user-data-dir=" + (root_ / "other-profile").string();
    children_.push_back(os->start(other));
    Child& other_browser = *children_.back();

    fs::path args = root_ / "browser-args.txt";
    std::ofstream(root_ / "bin" / "msedge") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << args.string()
                                            << "\"\n";
    fs::permissions(root_ / "bin" / "msedge", fs::perms::owner_all);

    Child& p = start(true);
    ASSERT_TRUE(wait_healthy(p)) << p.take_err();
    EXPECT_TRUE(wait_exit(stale_browser, 2s).has_value()) << "the browser on the program's profile was left running";
    EXPECT_FALSE(other_browser.poll().has_value()) << "a browser on another profile was ended";
    EXPECT_FALSE(fs::exists(args)) << "a window opened although QV_NO_BROWSER is set";

    httplib::Client client("127.0.0.1", port_);
    auto opened = client.Post("/app/window", R"({"path": "/viewer?case=k7"})", "application/json");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, R"({"opened":true})");
    std::string written;
    for (int i = 0; i < 100 && written.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        written = read_text(args);
    }
    std::string first_line = written.substr(0, written.find('\n'));
    EXPECT_EQ(first_line, "--app=http://127.0.0.1:" + std::to_string(port_) + "/viewer?case=k7");

    auto install = client.Post("/updates/install", "", "application/json");
    ASSERT_TRUE(install);
    EXPECT_EQ(install->status, 409);
    EXPECT_EQ(install->body, R"({"detail":"Download and verify the update first."})");
    EXPECT_FALSE(p.poll().has_value());
}

// The browser stands for the window: the program ends a few seconds after its browser closed,
// having stopped its server.
TEST_F(ProgramProcess, ClosingTheWindowEndsTheProgram) {
    fs::path args = root_ / "browser-args.txt";
    fs::path browser = root_ / "bin" / "msedge";
    std::ofstream(browser) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << args.string()
                           << "\"\nsleep 3\n";  // long enough to be seen by a slow first check
    fs::permissions(browser, fs::perms::owner_all);

    auto started = steady_clock::now();
    Child& p = start(true, {{"QV_NO_BROWSER", ""}});
    auto code = wait_exit(p, 20s);
    ASSERT_TRUE(code) << "the program outlived its window";
    EXPECT_EQ(*code, 0) << p.take_err();
    auto took = steady_clock::now() - started;
    EXPECT_GE(took, 3s) << "ended before the window had been gone for 2 s";
    EXPECT_FALSE(healthy());

    std::stringstream lines(read_text(args));
    std::vector<std::string> argv;
    for (std::string line; std::getline(lines, line);) argv.push_back(line);
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_TRUE(argv[0].starts_with("--app=http://127.0.0.1:" + std::to_string(port_) + "/?v=")) << argv[0];
    EXPECT_EQ(argv[1], "--user-data-dir=" + (data_dir() / "window").string());
}

}  // namespace
}  // namespace qv::launcher
