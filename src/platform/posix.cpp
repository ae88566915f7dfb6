// The Linux platform. Children are started with posix_spawn (never a shell); the desktop's
// windows cannot be listed here, so the browser process stands for its window.
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/platform.h"

extern char** environ;

namespace qv::platform {

namespace {

using namespace std::chrono;

// Set once the process writes to its log file: children then get the null device in its place.
std::atomic<bool> output_redirected{false};

// The default argument is evaluated at each call, so it picks up errno as it stands there. Callers
// that must close something first save the code and pass it.
[[noreturn]] void throw_errno(const std::string& what, int code = errno) {
    throw std::system_error(code, std::generic_category(), what);
}

// Resetting the caller's variable to -1 makes a second close harmless, which the Pipes destructor
// relies on.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Compares device numbers, not names, so the null device is recognised however it was opened. The
// number means something only for device files, hence the S_ISCHR test.
bool is_null_device(int fd) {
    struct stat s {}, null {};
    if (::fstat(fd, &s) != 0) return true;   // closed: no such stream
    if (::stat("/dev/null", &null) != 0) return false;
    return S_ISCHR(s.st_mode) && s.st_rdev == null.st_rdev;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The argument and environment arrays of a child.
struct Launch {
    // Owns the "NAME=value" texts that envp points into. The argv pointers borrow from the
    // ProcessSpec instead, so the spec must outlive this object.
    std::vector<std::string> env_text;
    std::vector<char*> argv, envp;

    explicit Launch(const ProcessSpec& spec) {
        if (spec.argv.empty()) throw std::invalid_argument("a child process needs a program");
        // An inherited entry is dropped when env_extra names it, so the child sees one value per
        // overridden name: with PATH=/bin inherited and PATH=/opt in env_extra, just PATH=/opt is
        // passed.
        for (char** e = environ; e && *e; ++e) {
            std::string entry = *e;
            auto name = entry.substr(0, entry.find('='));
            if (!spec.env_extra.count(name)) env_text.push_back(std::move(entry));
        }
        for (const auto& [name, value] : spec.env_extra) env_text.push_back(name + "=" + value);
        // Pointers are taken only after the last push_back, because a growing vector moves its
        // strings and would leave them dangling.
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
    }
};

// Index 0 is the read end and 1 the write end. The destructor closes whatever is still held, also
// when spawn throws; code that takes an end over must leave -1 in its place.
struct Pipes {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    ~Pipes() {
        for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    }
};

enum class Output { piped, own, null };

// Starts the child with posix_spawn (no copy of this process's memory, exec failures reported):
// standard input from the null device, output as asked, in a process group of its own (or a
// session of its own for a detached child), with default signal handling.
pid_t spawn(const ProcessSpec& spec, Pipes* pipes, Output output, bool own_session) {
    // Built first, so an empty argv throws before there is anything to release.
    Launch launch(spec);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* b;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(b);
        }
    } cleanup{&actions, &attributes};

    // These actions run in the child in the order they are added, before the program is executed.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::piped) {
        if (::pipe2(pipes->out, O_CLOEXEC) != 0 || ::pipe2(pipes->err, O_CLOEXEC) != 0) throw_errno("pipe");
        // The copies on 1 and 2 lose the close-on-exec mark and survive into the program, while
        // the original pipe ends close by themselves.
        posix_spawn_file_actions_adddup2(&actions, pipes->out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipes->err[1], 2);
    } else if (output == Output::null) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
    // The folder changes before the program is executed, so a relative argv[0] such as bin/tool is
    // resolved from cwd, not from this process's folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, flags);
    // Group 0 means a new group numbered like the child's pid; run() depends on this when it kills
    // -pid. With own_session the group flag is not set and setsid creates the group.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    // A child inherits the signal mask of the thread that starts it, so an empty one is set to
    // keep blocked signals from carrying over.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are put back to their default action
    // explicitly.
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = 0;
    // A name with a slash is taken as a path; a bare name is searched on this process's PATH, even
    // if env_extra gives the child another one.
    bool search = spec.argv[0].find('/') == std::string::npos;
    int r = search ? ::posix_spawnp(&pid, launch.argv[0], &actions, &attributes, launch.argv.data(), launch.envp.data())
                   : ::posix_spawn(&pid, launch.argv[0], &actions, &attributes, launch.argv.data(), launch.envp.data());
    // The parent must drop its copies of the write ends, or its reads would never see the end of
    // the output. This happens on failure as well.
    if (pipes) {
        close_fd(pipes->out[1]);
        close_fd(pipes->err[1]);
    }
    // posix_spawn returns the error number instead of setting errno, so it is passed on
    // explicitly.
    if (r != 0) throw_errno(spec.argv[0], r);
    return pid;
}

// The child shares this process's streams only if capture is off and no log file has taken them
// over.
Output unpiped_output(const ProcessSpec& spec) {
    return !spec.capture_output && !output_redirected.load() ? Output::own : Output::null;
}

// A normal exit gives its code, a death by signal the negated signal number: exit(3) gives 3,
// SIGKILL gives -9.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Reads whatever the two pipes hold into the strings; false once both have ended.
bool drain(int& out_fd, int& err_fd, std::string& out, std::string& err, int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    // Closed descriptors are left out of the array, so with both gone there is nothing to wait
    // for.
    if (n == 0) return false;
    int r = ::poll(fds, n, timeout_ms);
    // A timeout or an interrupted poll counts as "still open"; the caller checks its deadline and
    // calls again.
    if (r <= 0) return true;
    char buffer[65536];
    for (int i = 0; i < n; ++i) {
        // A closed writer may report POLLHUP without POLLIN. It must still be read, since the
        // zero-length read is what closes our end.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // Told apart by descriptor, not by index: once stdout has closed, fds[0] is stderr.
        bool is_out = fds[i].fd == out_fd;
        ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        // One read per pipe and call, at most 64 KiB; anything beyond that stays in the pipe for
        // the next round.
        if (got > 0) (is_out ? out : err).append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) close_fd(is_out ? out_fd : err_fd);
    }
    return out_fd >= 0 || err_fd >= 0;
}

// The output of a started child, read by two threads that outlive the handle when they must.
struct Streams {
    // Guards both strings, which the two pump threads fill while the handle empties them. Shared
    // ownership keeps them alive for whichever side finishes last.
    std::mutex m;
    std::string out, err;
};

// Owns fd and closes it at end of stream or on a read error. The blocking read runs without the
// lock, so take_out() and take_err() never wait for the child to print.
void pump(int fd, std::shared_ptr<Streams> streams, bool is_out) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard lock(streams->m);
        (is_out ? streams->out : streams->err).append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
}

// The handle of a started child. code_ stays empty until the child has been reaped; after that the
// pid may belong to another process, so no method uses it for waiting or killing any more. m_
// guards that state, while the output has its own lock in Streams.
class PosixChild : public Child {
public:
    // exchange moves each read end to its thread and leaves -1 behind, so the caller's Pipes does
    // not close a descriptor still being read.
    PosixChild(pid_t pid, Pipes& pipes) : pid_(pid), streams_(std::make_shared<Streams>()) {
        std::thread(pump, std::exchange(pipes.out[0], -1), streams_, true).detach();
        std::thread(pump, std::exchange(pipes.err[0], -1), streams_, false).detach();
    }
    ~PosixChild() override {
        std::lock_guard lock(m_);
        if (!code_) {
            // The program never waits for some children (the browser); reap them when they end.
            pid_t pid = pid_;
            // The lambda copies the pid because the object is gone by the time the wait ends.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        }
    }
    std::optional<int> poll() override {
        std::lock_guard lock(m_);
        if (!code_) {
            int status = 0;
            // WNOHANG returns 0 while the child runs. The code is kept because a reaped child
            // cannot be waited for a second time.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) code_ = exit_code_of(status);
        }
        return code_;
    }
    int wait() override {
        std::lock_guard lock(m_);
        if (!code_) {
            int status = 0;
            pid_t r;
            do r = ::waitpid(pid_, &status, 0);
            while (r < 0 && errno == EINTR);
            // If waitpid itself fails, -1 is stored, so later calls return at once instead of
            // waiting again.
            code_ = r == pid_ ? exit_code_of(status) : -1;
        }
        return *code_;
    }
    void kill() override {
        std::lock_guard lock(m_);
        // Once reaped, the pid could have been reused, so nothing is sent.
        if (!code_) ::kill(pid_, SIGKILL);
    }
    std::string take_out() override {
        std::lock_guard lock(streams_->m);
        // Hands over the text and leaves an empty string, so each piece is returned once. The pump
        // runs independently of wait(), so the last output can still arrive after the exit code is
        // known.
        return std::exchange(streams_->out, {});
    }
    std::string take_err() override {
        std::lock_guard lock(streams_->m);
        return std::exchange(streams_->err, {});
    }
    std::int64_t pid() const override { return pid_; }

private:
    pid_t pid_;
    std::shared_ptr<Streams> streams_;
    std::mutex m_;
    std::optional<int> code_;
};

// The listening socket itself is the hold; closing it in the destructor frees the port.
class PosixPortHold : public Platform::PortHold {
public:
    explicit PosixPortHold(int fd) : fd_(fd) {}
    ~PosixPortHold() override { ::close(fd_); }

private:
    int fd_;
};

// Accepts dotted IPv4 addresses and "localhost" only; other host names give none, as no name
// lookup is done.
std::optional<sockaddr_in> ipv4_address(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string numeric = host == "localhost" ? "127.0.0.1" : host;
    if (::inet_pton(AF_INET, numeric.c_str(), &address.sin_addr) != 1) return std::nullopt;
    // Without this test the 16-bit cast above would wrap silently: 65616 would become port 80.
    if (port < 0 || port > 65535) return std::nullopt;
    return address;
}

// True also when the descriptor has an error or was hung up, which the caller's next socket call
// then reports. An interrupted wait starts again with the full timeout.
bool wait_for(int fd, short events, milliseconds timeout) {
    pollfd p{fd, events, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

class PosixPlatform : public Platform {
public:
    // An unset variable gives none, a variable set to nothing gives an empty string; callers here
    // test for both.
    std::optional<std::string> env(const std::string& name) const override {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }

    fs::path user_data_dir() const override {
        auto local = env("LOCALAPPDATA");
        if (local && !local->empty()) return fs::path(*local) / "Quorvane";
        return home() / "Quorvane";
    }

    fs::path temp_dir() const override {
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
            auto v = env(name);
            // With an error_code, a missing or unreadable folder simply fails the test and the
            // next variable is tried.
            std::error_code ec;
            if (v && !v->empty() && fs::is_directory(*v, ec)) return fs::path(*v);
        }
        return "/tmp";
    }

    fs::path program_dir() const override {
        std::error_code ec;
        // The link names the real executable, whatever argv[0] or the current folder say; the
        // current folder is just the fallback.
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return fs::current_path();
        return exe.parent_path();
    }

    std::vector<fs::path> program_files_dirs() const override {
        std::vector<fs::path> dirs;
        for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
            if (auto v = env(name); v && !v->empty()) dirs.emplace_back(*v);
        return dirs;
    }

    std::optional<std::uint64_t> available_ram() const override {
        std::ifstream meminfo("/proc/meminfo");
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        // Each line is a name, a number and perhaps a unit, which getline discards. "MemAvailable:
        // 2048 kB" returns 2097152. A line that does not fit ends the loop with none.
        while (meminfo >> key >> kib) {
            std::getline(meminfo, unit);
            if (key == "MemAvailable:") return kib * 1024;
        }
        return std::nullopt;
    }

    std::uint64_t free_disk(const fs::path& folder) const override {
        struct statvfs s {};
        if (::statvfs(folder.c_str(), &s) != 0)
            throw fs::filesystem_error("free disk space", folder, std::error_code(errno, std::generic_category()));
        // f_bavail counts the blocks open to ordinary users, without the reserve for root, in
        // units of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast makes the product 64
        // bits wide.
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

    // Started from a desktop, the streams are closed or the null device; a pipe or a file is a
    // console for this purpose, so that whoever started the program keeps its output.
    bool has_console() const override { return !is_null_device(1) && !is_null_device(2); }

    std::int64_t current_pid() const override { return ::getpid(); }

    // Polls the child and its pipes in turns on the calling thread. Reading while waiting is
    // essential: a child that fills a pipe nobody empties would block and never end.
    ProcessResult run(const ProcessSpec& spec, milliseconds timeout) override {
        Pipes pipes;
        pid_t pid = spawn(spec, &pipes, Output::piped, false);
        ProcessResult result;
        // NO_TIMEOUT must not reach the addition below, where it would overflow the clock; a
        // negative timeout also means no limit.
        bool bounded = timeout != NO_TIMEOUT && timeout.count() >= 0;
        auto deadline = bounded ? steady_clock::now() + timeout : steady_clock::time_point::max();
        int out = std::exchange(pipes.out[0], -1), err = std::exchange(pipes.err[0], -1);
        std::optional<int> status;
        // Done when the child has ended and both pipes have closed, like communicate().
        while (!status || out >= 0 || err >= 0) {
            int wait_ms = 50;
            if (bounded) {
                auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
                if (left <= 0) {
                    result.timed_out = true;
                    break;
                }
                // At most 50 ms per round, so the child's end is noticed even when its pipes stay
                // silent. With 20 ms left it waits 20, with 3000 left it waits 50.
                wait_ms = static_cast<int>(std::min<long long>(left, 50));
            }
            if (out >= 0 || err >= 0) drain(out, err, result.out, result.err, wait_ms);
            else ::poll(nullptr, 0, wait_ms);
            int s = 0;
            // Stops asking once the status is known, because the pid is no longer ours after
            // reaping.
            if (!status && ::waitpid(pid, &s, WNOHANG) == pid) status = s;
        }
        if (result.timed_out) {
            // The whole group: a child's own children would otherwise keep the pipes open.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        close_fd(out);
        close_fd(err);
        // Reached after a timeout with the child not yet reaped; having been killed, it ends soon,
        // and waiting here leaves no zombie.
        if (!status) {
            int s = 0;
            pid_t r;
            do r = ::waitpid(pid, &s, 0);
            while (r < 0 && errno == EINTR);
            status = s;
        }
        // A timeout always reports -1, whatever the child's status; the output read up to then
        // stays in the result.
        result.exit_code = result.timed_out ? -1 : exit_code_of(*status);
        return result;
    }

    std::unique_ptr<Child> start(const ProcessSpec& spec) override {
        Pipes pipes;
        if (!spec.capture_output) {
            pid_t pid = spawn(spec, nullptr, unpiped_output(spec), false);
            // Empty pipes keep the handle's reading side uniform.
            if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) throw_errno("pipe");
            // With no writer left, the two pump threads see the end of the stream at once and
            // finish.
            close_fd(pipes.out[1]);
            close_fd(pipes.err[1]);
            return std::make_unique<PosixChild>(pid, pipes);
        }
        pid_t pid = spawn(spec, &pipes, Output::piped, false);
        return std::make_unique<PosixChild>(pid, pipes);
    }

    void start_detached(const ProcessSpec& spec) override {
        // A session of its own, so that it outlives this process and its terminal; reaped here
        // should it end first.
        pid_t pid = spawn(spec, nullptr, Output::null, true);
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    }

    std::optional<fs::path> find_on_path(const std::string& name) const override {
        auto executable = [](const fs::path& p) {
            std::error_code ec;
            // Folders can pass the X_OK test too, so the regular-file test is needed to exclude
            // them.
            return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
        };
        if (name.find('/') != std::string::npos) {
            if (executable(name)) return fs::path(name);
            return std::nullopt;
        }
        // The default list applies only if PATH is unset; a PATH set to nothing yields no folders
        // and so no match.
        std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
        std::stringstream folders(path);
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // An empty entry means the current folder by convention: "/usr/bin::/bin" tries
            // /usr/bin, then ".", then /bin.
            fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / name;
            if (executable(candidate)) return candidate;
        }
        return std::nullopt;
    }

    std::vector<WindowInfo> list_windows() override { return {}; }
    void bring_to_front(std::uintptr_t) override {}
    bool has_window_list() const override { return false; }

    std::optional<fs::path> find_browser() const override {
        for (const char* name : {"msedge", "microsoft-edge", "chromium", "chromium-browser", "google-chrome"})
            if (auto p = find_on_path(name)) return p;
        return std::nullopt;
    }

    void open_default_browser(const std::string& url) override {
        auto opener = find_on_path("xdg-open");
        if (!opener) return;
        ProcessSpec spec;
        // The address is a single argument and no shell is involved, so characters such as & or ?
        // in it need no quoting.
        spec.argv = {opener->string(), url};
        try {
            start_detached(spec);
        } catch (const std::exception&) {
            // The outcome of asking the desktop is not checked.
        }
    }

    bool set_user_registry_value(const std::string&, const std::string&, const std::string&) override {
        // Reports success although nothing is stored; reading the value back through
        // user_registry_value() still gives none.
        return true;
    }

    steady_clock::time_point now() const override { return steady_clock::now(); }
    void sleep(milliseconds d) override { std::this_thread::sleep_for(d); }

    void redirect_output(const fs::path& log_file) override {
        // A process started with standard streams closed would get the log as descriptor 0, 1 or
        // 2, where the dup2 below does nothing and the close after it closes the log; the next
        // socket would then take descriptor 1 and receive whatever is printed. The closed ones get
        // the null device first, so the log and every later socket lie above them.
        for (int standard = 0; standard <= 2; ++standard) {
            // F_GETFD merely tests whether the descriptor is open; only EBADF marks it as closed.
            if (::fcntl(standard, F_GETFD) >= 0 || errno != EBADF) continue;
            // open takes the lowest free number, so going upwards from 0 it normally lands on the
            // closed descriptor itself and no dup2 is needed.
            const int null = ::open("/dev/null", standard == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != standard) {
                ::dup2(null, standard);
                ::close(null);
            }
        }
        // O_APPEND puts every write at the current end of the file, so earlier content is kept.
        int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw_errno(log_file.string());
        if (fd <= 2) {
            // Duplicates onto the lowest free number from 3 up. errno is saved at once because the
            // close may change it.
            const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int code = errno;
            ::close(fd);
            if (above < 0) throw_errno(log_file.string(), code);
            fd = above;
        }
        // Text still buffered belongs to the old destination and is written there before the
        // descriptors change.
        std::fflush(stdout);
        std::fflush(stderr);
        // Both streams share the one open file, so their lines land in the order written.
        if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
            int code = errno;
            ::close(fd);
            throw_errno(log_file.string(), code);
        }
        ::close(fd);
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        // Set last, so a failed redirection leaves children's output as it was.
        output_redirected = true;
    }

    void stop_profile_browsers(const std::string& profile) override {
        // An empty text is found in every command line, so without this test all running browsers
        // would be killed.
        if (profile.empty()) return;
        std::string wanted = lower(profile);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid_text = entry.path().filename().string();
            // Only the all-digit entries of /proc are processes.
            if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
            pid_t pid = static_cast<pid_t>(std::stol(pid_text));
            if (pid == ::getpid()) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Empty for kernel threads and for processes that ended after the folder was listed.
            if (raw.empty()) continue;
            // Arguments are separated by NUL bytes, so the part before the first one is the
            // program: "/usr/lib/chromium/chromium" gives "chromium". Checking it spares other
            // programs, such as an editor, that merely mention the profile.
            std::string program = fs::path(raw.substr(0, raw.find('\0'))).filename().string();
            if (!is_browser_name(lower(program))) continue;
            std::replace(raw.begin(), raw.end(), '\0', ' ');
            if (lower(raw).find(wanted) != std::string::npos) ::kill(pid, SIGKILL);
        }
    }

    // Connects, sends the request and reads just the first line of the answer. The socket never
    // blocks, and each wait gets the full timeout, so the whole call can take longer than that.
    std::optional<int> http_status(const std::string& host, int port, const std::string& path,
                                   milliseconds timeout) override {
        auto address = ipv4_address(host, port);
        if (!address) return std::nullopt;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::nullopt;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (::connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) {
            // A connection under way reports EINPROGRESS and turns writable when it succeeds or
            // fails; SO_ERROR below tells which.
            if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, timeout)) return std::nullopt;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
        }
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        std::size_t sent = 0;
        while (sent < request.size()) {
            // May send only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
            // into an error instead of a SIGPIPE that could end this process.
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_for(fd, POLLOUT, timeout)) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        std::string head;
        // The first line may arrive in pieces. The 4096 limit stops the reading when a server
        // never sends a line end.
        while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
            if (!wait_for(fd, POLLIN, timeout)) return std::nullopt;
            char buffer[1024];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return std::nullopt;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // "HTTP/1.1 200 OK"
        if (head.rfind("HTTP/", 0) != 0) return std::nullopt;
        auto blank = head.find(' ');
        // In "HTTP/1.1 200 OK" the blank is at 8 and the digits at 9 to 11, so at least 12
        // characters are needed.
        if (blank == std::string::npos || blank + 4 > head.size()) return std::nullopt;
        int status = 0;
        for (std::size_t i = blank + 1; i < blank + 4; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(head[i]))) return std::nullopt;
            // Builds the number digit by digit: 4, 40, 404.
            status = status * 10 + (head[i] - '0');
        }
        return status;
    }

    std::unique_ptr<PortHold> hold_port(const std::string& host, int port) override {
        auto address = ipv4_address(host, port);
        if (!address) return nullptr;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        // Address reuse lets a port in TIME_WAIT be taken again, but never one with a live listener;
        // port sharing (SO_REUSEPORT) is left off so that a second listener is refused.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Listening matters as well as binding: with address reuse on, Linux refuses a second bind
        // only when the first socket is listening.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_unique<PosixPortHold>(fd);
    }

private:
    static fs::path home() {
        // An empty HOME counts as unset; the user database comes next, and the current folder is
        // the last resort.
        if (const char* h = std::getenv("HOME"); h && *h) return h;
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
        return fs::current_path();
    }

    // Expects lower-case text and matches parts of names, so "google-chrome" and
    // "chromium-browser" count too.
    static bool is_browser_name(const std::string& program) {
        for (const char* name : {"msedge", "microsoft-edge", "chrome", "chromium"})
            if (program.find(name) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

std::unique_ptr<Platform> make_native() { return std::make_unique<PosixPlatform>(); }

std::string local_time(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[256];
    // strftime returns 0 when the text and its terminator do not fit in the 256 bytes, which gives
    // an empty string.
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// The final 1 replaces an existing value. Launch copies the environment at each start, so later
// children receive the change.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

PathStyle path_style() { return PathStyle::posix; }

ProcessUsage process_usage() {
    ProcessUsage usage;
    rusage own{};
    if (getrusage(RUSAGE_SELF, &own) == 0) {
        // Seconds and microseconds are combined into milliseconds: 2 s and 500000 µs give 2500.
        auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        usage.user_ms = ms(own.ru_utime);
        usage.system_ms = ms(own.ru_stime);
        usage.minor_faults = own.ru_minflt;
        usage.peak_resident_bytes = static_cast<std::uint64_t>(own.ru_maxrss) * 1024;  // KiB on Linux
    }
    // The resident figures of this process's own memory, in KiB. The peak is taken from here where
    // there is one: the system's usage record carries the starting program's peak across the start
    // of a new one, so a child started by a large process would report its parent's peak.
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        std::uint64_t kib = 0;
        if (key == "VmHWM:" && status >> kib) usage.peak_resident_bytes = kib * 1024;
        else if (key == "VmRSS:" && status >> kib) usage.resident_bytes = kib * 1024;
        // Skips the rest of the line, using key as scratch space, so that the next read starts at
        // a field name.
        std::getline(status, key);
    }
    return usage;
}

}  // namespace qv::platform
