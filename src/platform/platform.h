#pragma once
// Everything the program needs of the operating system, behind one interface. posix.cpp holds the
// Linux behaviour, win32.cpp the Windows one; tests replace the whole platform with a fake.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace qv::platform {

namespace fs = std::filesystem;

struct ProcessSpec {
    std::vector<std::string> argv;                  // argv[0] is the program; never run through a shell
    std::map<std::string, std::string> env_extra;   // added to the inherited environment, child only
    std::optional<fs::path> cwd;
    bool hidden = true;                             // no console window (Windows)
    // false: the child's standard output and error are not piped; they go to the null device while
    // this process writes to its log file, else to this process's own.
    bool capture_output = true;
};

// For run(): wait as long as the child takes.
inline constexpr std::chrono::milliseconds NO_TIMEOUT = std::chrono::milliseconds::max();

struct ProcessResult {
    int exit_code = -1;
    bool timed_out = false;
    std::string out, err;
};

// A running child: standard input is the null device; both pipes are drained by the handle.
class Child {
public:
    virtual ~Child() = default;
    virtual std::optional<int> poll() = 0;          // exit code once ended, else none
    virtual int wait() = 0;
    virtual void kill() = 0;
    virtual std::string take_out() = 0;             // what stdout has printed so far (consumed)
    virtual std::string take_err() = 0;
    virtual std::int64_t pid() const = 0;
};

struct WindowInfo {
    std::uintptr_t handle = 0;
    std::string class_name;
    std::string title;   // UTF-8
    bool visible = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual std::optional<std::string> env(const std::string& name) const = 0;
    virtual fs::path user_data_dir() const = 0;     // "Quorvane" under LOCALAPPDATA, else the home folder
    virtual fs::path temp_dir() const = 0;          // the system temporary folder
    virtual fs::path program_dir() const = 0;       // the folder of the running executable
    virtual std::vector<fs::path> program_files_dirs() const = 0;  // ProgramFiles, ProgramFiles(x86)
    virtual std::optional<std::uint64_t> available_ram() const = 0;
    virtual std::uint64_t free_disk(const fs::path& folder) const = 0;  // throws filesystem_error
    virtual bool has_console() const = 0;
    virtual std::int64_t current_pid() const = 0;

    // Runs to the end or until `timeout`, then kills; both pipes drained.
    virtual ProcessResult run(const ProcessSpec& spec, std::chrono::milliseconds timeout) = 0;
    // Starts a child and hands back its handle; throws std::system_error when it cannot start.
    virtual std::unique_ptr<Child> start(const ProcessSpec& spec) = 0;
    // Starts a child that outlives this process, without waiting.
    virtual void start_detached(const ProcessSpec& spec) = 0;
    // Looks up an executable on PATH.
    virtual std::optional<fs::path> find_on_path(const std::string& name) const = 0;

    // Program windows.
    virtual std::vector<WindowInfo> list_windows() = 0;
    virtual void bring_to_front(std::uintptr_t handle) = 0;
    virtual std::optional<fs::path> find_browser() const = 0;       // Edge, else Chromium
    virtual void open_default_browser(const std::string& url) = 0;

    // Per-user registry string value (HKEY_CURRENT_USER); a no-op store elsewhere.
    virtual bool set_user_registry_value(const std::string& key, const std::string& name,
                                         const std::string& value) = 0;

    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;

    // Whole seconds since 1970-01-01 00:00 UTC, the fraction dropped.
    virtual std::int64_t unix_seconds() const;
    // Per-user registry string value; none when it cannot be read (and always elsewhere).
    virtual std::optional<std::string> user_registry_value(const std::string& key,
                                                           const std::string& name) const;
    // False where the desktop's windows cannot be listed (Linux): list_windows() then stays empty and
    // the life of the browser process stands for its window's.
    virtual bool has_window_list() const;
    // Makes the file (opened for appending, created when missing) this process's standard output and
    // standard error, line by line through to the file; children do not inherit it. Throws
    // std::system_error when the file cannot be opened.
    virtual void redirect_output(const fs::path& log_file);
    // Force-ends the browser processes whose command line holds `profile` (letter case ignored);
    // returns when done. Failures are skipped.
    virtual void stop_profile_browsers(const std::string& profile);
    // HTTP GET of http://host:port<path>; the status, or none on any failure to connect or answer
    // within `timeout` (on connecting and on each wait for data). The body is not read.
    virtual std::optional<int> http_status(const std::string& host, int port, const std::string& path,
                                           std::chrono::milliseconds timeout);

    // The proxy of the user's Internet settings (Windows): the ProxyServer text ("host:port" or
    // "http=host:port;https=host:port") and the ProxyOverride list, when a proxy is switched on.
    struct InternetProxy {
        std::string server;
        std::string bypass;
    };
    virtual std::optional<InternetProxy> internet_proxy() const;
    // The certificates (DER) of the system's trusted root and intermediate stores, where the TLS
    // library cannot find them by itself (Windows); empty elsewhere.
    virtual std::vector<std::string> system_certificates() const;

    // Holds a TCP port on `host` that no other socket may bind while it is held (no address sharing).
    class PortHold {
    public:
        virtual ~PortHold() = default;
    };
    // Binds and listens on host:port exclusively; nullptr when the address is taken.
    virtual std::unique_ptr<PortHold> hold_port(const std::string& host, int port);
};

// A path as UTF-8 text, the form every text of this interface takes, and back.
using qv::path_from_utf8;
using qv::utf8_text;

// The way this system writes paths.
PathStyle path_style();

// The current local time as strftime formats it ("%Y-%m-%dT%H:%M:%S"); at most 255 characters.
std::string local_time(const char* format);

// What this process has used so far: processor time in user and in system mode (ms), page faults
// served without reading from disk (0 where the system does not count them apart), and its peak and
// current resident memory (bytes).
struct ProcessUsage {
    double user_ms = 0, system_ms = 0;
    long long minor_faults = 0;
    std::uint64_t peak_resident_bytes = 0, resident_bytes = 0;
};
ProcessUsage process_usage();

// Sets an environment value of this process (UTF-8), seen by getenv and by children started later.
void set_env(const std::string& name, const std::string& value);

// The clean-up child that force-ends the Edge processes of a browser profile (Windows PowerShell),
// the profile passed to it as QV_PROFILE in its environment only.
ProcessSpec profile_cleanup_command(const std::string& profile);
// Joins arguments into one Windows command line by the quoting rules of CommandLineToArgvW.
std::string windows_command_line(const std::vector<std::string>& argv);

// The platform in force: the real one unless a test has installed a fake.
Platform& current();
// Installs a replacement (tests); returns the one it replaced. Passing nullptr restores the real one.
std::unique_ptr<Platform> install(std::unique_ptr<Platform> replacement);
// The real platform of this build.
std::unique_ptr<Platform> make_native();

}  // namespace qv::platform
