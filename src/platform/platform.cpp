// What every platform shares: the platform in force, the defaults of the optional operations and
// the few pure helpers that both the Windows layer and the tests use.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/platform.h"

namespace qv::platform {

namespace {

std::mutex install_mutex;
std::unique_ptr<Platform> installed;   // a test's replacement, else empty
std::atomic<Platform*> in_force{nullptr};

Platform& native() {
    static std::unique_ptr<Platform> real = make_native();
    return *real;
}

}  // namespace

Platform& current() {
    if (Platform* p = in_force.load(std::memory_order_acquire)) return *p;
    return native();
}

std::unique_ptr<Platform> install(std::unique_ptr<Platform> replacement) {
    std::lock_guard lock(install_mutex);
    std::unique_ptr<Platform> previous = std::move(installed);
    installed = std::move(replacement);
    in_force.store(installed.get(), std::memory_order_release);
    return previous;
}

std::int64_t Platform::unix_seconds() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> Platform::user_registry_value(const std::string&, const std::string&) const {
    return std::nullopt;
}

bool Platform::has_window_list() const { return true; }

std::optional<Platform::InternetProxy> Platform::internet_proxy() const { return std::nullopt; }

std::vector<std::string> Platform::system_certificates() const { return {}; }

void Platform::redirect_output(const fs::path&) {
    throw std::logic_error("this platform cannot redirect its output");
}

void Platform::stop_profile_browsers(const std::string&) {}

std::optional<int> Platform::http_status(const std::string&, int, const std::string&, std::chrono::milliseconds) {
    return std::nullopt;
}

std::unique_ptr<Platform::PortHold> Platform::hold_port(const std::string&, int) {
    return std::make_unique<PortHold>();
}

ProcessSpec profile_cleanup_command(const std::string& profile) {
    ProcessSpec spec;
    // The profile travels in the environment so that no quoting of the folder's text can break the
    // script; -like with '*' around it matches anywhere in the command line, ignoring letter case.
    std::string script =
        "Get-CimInstance Win32_Process -Filter \"Name='msedge.exe'\""
        " | Where-Object { $_.CommandLine -like ('*' + $env:QV_PROFILE + '*') }"
        " | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }";
    spec.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::move(script)};
    spec.env_extra["QV_PROFILE"] = profile;
    spec.hidden = true;
    spec.capture_output = true;
    return spec;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += ' ';
        bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                // Backslashes before a quote are doubled, and the quote itself escaped.
                line.append(backslashes * 2 + 1, '\\');
                line += '"';
                backslashes = 0;
            } else {
                line.append(backslashes, '\\');
                backslashes = 0;
                line += c;
            }
        }
        // Before the closing quote the backslashes are doubled so that they do not escape it.
        line.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) line += '"';
    }
    return line;
}

}  // namespace qv::platform
