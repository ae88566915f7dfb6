/*
 * Runs the native platform against real processes, folders, sockets and environment variables.
 * Most tests start small shell scripts through run(), start() or start_detached() and judge them
 * by exit code, collected output and elapsed time; the time limits are set well apart from the
 * scripts' sleeps so that a wrong wait shows. Lookups are made predictable by replacing variables
 * such as PATH and HOME for a scope. HTTP probes talk to a one-thread server inside the test, and
 * the output test forks because it closes its own standard streams.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures/files/temp_folder.h"
#include "fixtures/process/stand_in.h"
#include "platform/free_port.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// One native platform serves every test here, called directly and not through current(), so an
// installed fake would not affect it.
std::unique_ptr<Platform> os = make_native();

// A folder of its own for each test, removed afterwards.
struct PlatformFolder : qv::testing::TempFolder {
    PlatformFolder() : qv::testing::TempFolder("qv-platform") {}
};

using qv::testing::ScopedEnv;

// The temporary stream closes at the end of its statement, so the script is written out before the
// mode changes. owner_all includes the execute bit that the lookups on PATH require.
void write_program(const fs::path& path, const std::string& script) {
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Arguments appended after the script become $0, $1 and so on inside it.
ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    return spec;
}

TEST(PosixRun, EnvironmentAdditionsReachTheChildOnly) {
    ProcessSpec spec = shell("printf '%s' \"$QV_TEST_ADDED\"");
    spec.env_extra["QV_TEST_ADDED"] = "a value with spaces";
    auto r = os->run(spec, 5s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "a value with spaces");
    EXPECT_EQ(std::getenv("QV_TEST_ADDED"), nullptr);
}

TEST(PosixRun, ArgumentsAreNeverSplitByAShell) {
    ProcessSpec spec;
    // echo joins its arguments with single blanks, so the double blank survives only if "a  b"
    // arrived as one argument. A shell in between would also have expanded $HOME and run ls.
    spec.argv = {"/bin/echo", "a  b", "$HOME", "'q'", ";", "ls"};
    auto r = os->run(spec, 5s);
    EXPECT_EQ(r.out, "a  b $HOME 'q' ; ls\n");
}

TEST(PosixRun, StandardInputIsTheNullDevice) {
    // cat would wait for ever on an inherited terminal or pipe.
    ProcessSpec spec;
    spec.argv = {"cat"};
    auto r = os->run(spec, 5s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST(PosixRun, BothPipesDrainedBeyondTheirBuffers) {
    // 1 MB on each stream: a reader of one pipe only would leave the child blocked on the other.
    auto r = os->run(shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 3"), 20s);
    EXPECT_FALSE(r.timed_out);
    // The script reaches "exit 3" only after both megabytes were taken from it, so the code also
    // proves that neither write stayed blocked.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 1000000u);
}

TEST(PosixRun, TimeOutKillsTheChildAndItsChildren) {
    auto started = steady_clock::now();
    // The background sleep inherits the output pipe. If only the shell were killed, a reader
    // waiting for the end of output would hang for the full 30 seconds, which the 5 second bound
    // catches.
    auto r = os->run(shell("sleep 30 & sleep 30; echo never"), 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(PosixRun, TimeOutHoldsAfterTheChildClosedItsOutput) {
    auto started = steady_clock::now();
    // Both pipes reach their end at once while the shell lives on, so the limit has to cover the
    // wait for the exit as well as the reading.
    auto r = os->run(shell("exec >/dev/null 2>&1; sleep 30"), 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(PosixRun, WorkingFolderIsTheOneGiven) {
    PlatformFolder dir;
    ProcessSpec spec;
    spec.argv = {"pwd"};
    spec.cwd = dir.path();
    // pwd prints the path with symbolic links resolved, so the expected folder is made canonical
    // first.
    EXPECT_EQ(os->run(spec, 5s).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(PosixRun, MissingProgramThrows) {
    ProcessSpec spec;
    // A bare name goes through the search on PATH and an absolute path does not; both failures
    // must reach the caller as an exception, from run() and start() alike.
    spec.argv = {"qv-no-such-program-anywhere"};
    EXPECT_THROW(os->run(spec, 1s), std::system_error);
    spec.argv = {"/nonexistent/qv-program"};
    EXPECT_THROW(os->start(spec), std::system_error);
}

TEST(PosixStart, ChildIsPolledKilledAndItsOutputCollected) {
    auto child = os->start(shell("echo ready; sleep 30"));
    EXPECT_FALSE(child->poll().has_value());
    std::string out;
    // Output arrives some time after the start and may come in pieces, so it is gathered for up to
    // 100 rounds of 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && out.empty(); ++i) {
        out += child->take_out();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(out, "ready\n");
    child->kill();
    // A killed child must not look like a success, and its end stays visible to poll() after
    // wait() has collected it.
    EXPECT_NE(child->wait(), 0);
    EXPECT_TRUE(child->poll().has_value());

    auto quick = os->start(shell("exit 7"));
    EXPECT_EQ(quick->wait(), 7);
}

TEST(PosixStart, DetachedChildOutlivesItsStart) {
    PlatformFolder dir;
    fs::path mark = dir.path() / "mark";
    ProcessSpec spec = shell("sleep 1; echo done > \"$1\"");
    // "sh" fills $0 so that the path lands in $1, where it needs no quoting within the script.
    spec.argv.push_back("sh");
    spec.argv.push_back(mark.string());
    auto started = steady_clock::now();
    os->start_detached(spec);
    // The script sleeps for a second before it writes, so returning within 800 ms shows that the
    // start did not wait.
    EXPECT_LT(steady_clock::now() - started, 800ms) << "start_detached waited for the child";
    for (int i = 0; i < 200 && !fs::exists(mark); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(mark));
}

TEST(PosixPath, FindsExecutablesOnlyInPathOrder) {
    PlatformFolder first, second;
    write_program(second.path() / "qvtool", "exit 0");
    // This file comes first on PATH but lacks the execute bit; a lookup that tested only for
    // existence would return it instead of the one in the second folder.
    std::ofstream(first.path() / "qvtool") << "not executable";
    ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());
    EXPECT_EQ(os->find_on_path("qvtool"), second.path() / "qvtool");
    EXPECT_EQ(os->find_on_path("qv-absent"), std::nullopt);
}

TEST(PosixBrowser, EdgeBeforeChromiumAndNoneWithoutEither) {
    PlatformFolder bin;
    // PATH holds this folder alone, so browsers installed on the machine cannot be found through
    // it. Chromium stays in place when Edge is added, which makes the last check one of
    // preference.
    ScopedEnv path("PATH", bin.path().string());
    EXPECT_EQ(os->find_browser(), std::nullopt);
    write_program(bin.path() / "chromium", "exit 0");
    EXPECT_EQ(os->find_browser(), bin.path() / "chromium");
    write_program(bin.path() / "microsoft-edge", "exit 0");
    EXPECT_EQ(os->find_browser(), bin.path() / "microsoft-edge");
}

TEST(PosixFolders, DataFolderUnderLocalAppDataElseHome) {
    struct Case {
        std::optional<std::string> local;
        fs::path expected;
    };
    const Case cases[] = {
        {"/data/local", "/data/local/Quorvane"},
        {std::nullopt, "/home/ann/Quorvane"},
        {"", "/home/ann/Quorvane"},   // an empty folder name is no folder
    };
    ScopedEnv home("HOME", "/home/ann");
    for (const auto& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local);
        EXPECT_EQ(os->user_data_dir(), c.expected) << c.local.value_or("(unset)");
    }
}

TEST(PosixFolders, TemporaryFolderFollowsTmpdir) {
    PlatformFolder dir;
    {
        ScopedEnv tmp("TMPDIR", dir.path().string());
        EXPECT_EQ(os->temp_dir(), dir.path());
    }
    ScopedEnv tmp("TMPDIR", "/nonexistent/qv");
    // Cleared so that the machine's own settings cannot supply a folder once TMPDIR proves
    // unusable.
    ScopedEnv temp("TEMP", std::nullopt), tmp2("TMP", std::nullopt);
    EXPECT_EQ(os->temp_dir(), "/tmp");
}

TEST(PosixFigures, MemoryAndDiskAreReportedAndAMissingFolderThrows) {
    ASSERT_TRUE(os->available_ram().has_value());
    // The floor is 1,048,576 bytes; a figure given in megabytes by mistake, such as 4096 for 4 GB,
    // would fall below it.
    EXPECT_GT(*os->available_ram(), 1u << 20);
    EXPECT_GT(os->free_disk(fs::temp_directory_path()), 0u);
    EXPECT_THROW(os->free_disk("/nonexistent/qv-folder"), fs::filesystem_error);
}

// Run only as the child of the next test: prints this process's peak memory.
TEST(PosixFigures, DISABLED_PrintOwnPeak) {
    // The next test looks for the word PEAK in the child's output and parses the number behind it,
    // so the two formats must change together.
    std::printf("PEAK %llu\n", static_cast<unsigned long long>(process_usage().peak_resident_bytes));
}

TEST(PosixFigures, PeakMemoryIsTheProcessOwnNotItsParents) {
    // The parent's peak grows by 256 MB of touched memory before the child starts.
    constexpr std::size_t BIG = std::size_t{256} << 20;
    // Filling the vector writes to its pages, which makes them count as resident; merely reserving
    // the memory would not raise the peak.
    std::vector<char> big(BIG, 1);
    const std::uint64_t parent_peak = process_usage().peak_resident_bytes;
    ASSERT_GE(parent_peak, BIG);

    ProcessSpec child;
    // The child is this same test program, limited by the filter to the one disabled test.
    child.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=PosixFigures.DISABLED_PrintOwnPeak"};
    const ProcessResult result = os->run(child, NO_TIMEOUT);
    const auto at = result.out.find("PEAK ");
    ASSERT_NE(at, std::string::npos) << result.out;
    const std::uint64_t child_peak = std::stoull(result.out.substr(at + 5));
    EXPECT_GT(child_peak, 0u);
    // A peak carried over from the parent would be at least 256 MB, so half of that, 128 MB, tells
    // the two apart with room for the child's own use.
    EXPECT_LT(child_peak, BIG / 2) << "the child reported its parent's peak of " << parent_peak;
    EXPECT_EQ(big[BIG - 1], 1);
}

using qv::testing::free_port;


// Answers every connection with `reply` (or nothing, holding it open) until stopped.
class TinyServer {
public:
    // Port 0 lets the system choose, and getsockname reads the choice back. The socket listens
    // before the thread starts, so a client may connect as soon as the constructor returns.
    explicit TinyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) break;
                char buffer[4096];
                ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
                // Stored before the reply goes out, so a test that has received a status finds the
                // request's text here. A single recv is taken as the whole request.
                if (got > 0) request_.assign(buffer, static_cast<std::size_t>(got));
                // An empty reply keeps the connection open and silent for 1.5 seconds, longer than
                // the 300 ms the silent probe allows.
                if (!reply_.empty()) (void)!::send(c, reply_.data(), reply_.size(), 0);
                else std::this_thread::sleep_for(1500ms);
                ::close(c);
            }
        });
    }
    ~TinyServer() {
        // Set before the shutdown wakes the blocked accept, so the loop ends. The join may still
        // take up to 1.5 seconds when a silent connection is being held.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    std::string request() const { return request_; }

private:
    std::string reply_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::string request_;
    std::thread thread_;
};

TEST(PosixHttp, StatusOfTheAnswerOrNoneOnSilenceOrNoServer) {
    {
        TinyServer ok("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(os->http_status("127.0.0.1", ok.port(), "/health", 1s), std::optional<int>(200));
        // The server's own Host rule must accept the probe.
        EXPECT_NE(ok.request().find("Host: 127.0.0.1:" + std::to_string(ok.port()) + "\r\n"), std::string::npos);
        // rfind with position 0 matches only at the start, so this checks the request line itself.
        EXPECT_EQ(ok.request().rfind("GET /health HTTP/1.1\r\n", 0), 0u);
    }
    {
        TinyServer missing("HTTP/1.1 404 Not Found\r\n\r\n");
        EXPECT_EQ(os->http_status("127.0.0.1", missing.port(), "/health", 1s), std::optional<int>(404));
    }
    {
        TinyServer silent("");
        auto started = steady_clock::now();
        EXPECT_EQ(os->http_status("127.0.0.1", silent.port(), "/health", 300ms), std::nullopt);
        // The bound lies below the server's 1.5 second hold, so the return must come from the
        // probe's own limit and not from the server closing the connection.
        EXPECT_LT(steady_clock::now() - started, 1200ms);
    }
    // free_port() has closed its socket again, so nothing is expected to listen there and the
    // connection is refused.
    EXPECT_EQ(os->http_status("127.0.0.1", free_port(), "/health", 1s), std::nullopt);
}

TEST(PosixBrowser, ProfileBrowsersAreEndedOthersLeftAlone) {
    PlatformFolder bin;
    // Named like the browser, the shell's command line carries the profile as the browser's would.
    fs::path browser = bin.path() / "chromium";
    fs::create_symlink("/bin/sh", browser);
    auto start = [&](const std::string& profile) {
        ProcessSpec spec;
        // The trailing "true" keeps the shell from replacing itself with sleep, which would drop
        // the profile from the command line. The profile argument only becomes $0 of the script.
        spec.argv = {browser.string(), "-c", "sleep 20; true", "--user-data-dir=" + profile};
        return os->start(spec);
    };
    const std::string profile = (bin.path() / "Data" / "window").string();
    std::string shouted = profile;
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ours = start(shouted);   // letter case is ignored in the match
    auto theirs = start((bin.path() / "Other" / "profile").string());
    std::this_thread::sleep_for(100ms);
    os->stop_profile_browsers(profile);
    // Allows about 2 seconds for the browser to end. The other one is checked afterwards, once the
    // stop has shown its effect.
    for (int i = 0; i < 100 && !ours->poll(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ours->poll().has_value());
    EXPECT_FALSE(theirs->poll().has_value());
    // Ended by hand, or it would sleep on for up to 20 seconds after the test.
    theirs->kill();
    theirs->wait();
}

// Started with its standard streams closed, the program still writes its output to the log and
// never into a socket: the log takes neither descriptor 0, 1 nor 2 by chance, and the sockets
// opened after it land above them.
TEST(PosixOutput, StandardStreamsClosedAtStartStillGoToTheLog) {
    PlatformFolder folder;
    const fs::path log = folder.path() / "server.log";
    // The streams are closed in a forked child so that the test runner keeps its own. The child
    // leaves by _exit, which skips the runner's exit handlers, and reports through its exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As "quorvane </dev/null >&- 2>&-" starts it.
        ::close(1);
        ::close(2);
        int code = 0;
        try {
            os->redirect_output(log);
            // The system hands out the lowest free descriptor, so a socket numbered 1 or 2 here
            // would mean that redirect_output left that stream closed.
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            struct stat out {}, file {};
            if (socket <= 2) code = 10;
            else if (::fstat(1, &out) != 0 || ::stat(log.c_str(), &file) != 0 || out.st_ino != file.st_ino) code = 11;
            else if (::fstat(2, &out) != 0 || out.st_ino != file.st_ino) code = 12;
            std::printf("to the log\n");
            // _exit does not flush stdio buffers, so without this the line would never reach the
            // log.
            std::fflush(stdout);
        } catch (...) {
            // An exception must not leave the child's branch, or the test framework would go on
            // running in both processes.
            code = 13;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a socket on a standard descriptor, 11/12: output not in the log";
    // Reading the file back proves that printf's text arrived, beyond the descriptors pointing at
    // the same file.
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "to the log");
}

}  // namespace
}  // namespace qv::platform
