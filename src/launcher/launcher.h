#pragma once
// Start-up and shut-down of the desktop program, and its window: a browser in application mode on
// a profile of the program's own, showing the pages of the local server. Everything runs on the
// main thread except open_window, which the route POST /app/window also calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::launcher {

namespace fs = std::filesystem;

inline constexpr const char* TITLE = "Quorvane";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* HOST = "127.0.0.1";
// The window class of the browser's top-level windows; with the title, what marks a program window.
inline constexpr const char* WINDOW_CLASS = "Chrome_WidgetWin_1";
inline constexpr const char* GPU_PREFERENCES_KEY = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* HIGH_PERFORMANCE_GPU = "GpuPreference=2;";
inline constexpr int HEALTH_PROBES = 150;
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds PROBE_PAUSE{200};
// The window watch: one check a second; windows gone for this long end it; while none was ever seen,
// the checks of the first WINDOW_GRACE do not count.
inline constexpr std::chrono::milliseconds WATCH_INTERVAL{1000};
inline constexpr std::chrono::milliseconds WINDOW_GONE{2000};
inline constexpr std::chrono::milliseconds WINDOW_GRACE{60000};

// The settings of the desktop shell, read from the environment once at start.
struct Settings {
    int port = DEFAULT_PORT;
    std::string url;      // "http://127.0.0.1:<port>/"
    fs::path data_dir;    // the per-user data folder: log file and browser profile
};

// Reads QV_PORT (a decimal whole number, blanks around it allowed; 8765 when unset) and the data
// folder. Throws std::invalid_argument when QV_PORT is not a whole number.
Settings load_settings();
// QV_PORT's reading; throws std::invalid_argument naming the text.
int parse_port(const std::string& text);

fs::path log_file(const Settings& settings);      // "quorvane.log" in the data folder
fs::path profile_dir(const Settings& settings);   // "window" in the data folder

// True when GET <url>health answers 200 within a second (on connecting and on each wait).
bool running(const Settings& settings);
// Without a console (either standard stream missing), appends to the log file, writes the start
// header and sends both standard streams there. Throws when the folder or file cannot be made.
void log_to_file(const Settings& settings);

// A started browser; empty when the address went to the default web browser instead.
using Window = std::shared_ptr<platform::Child>;

// The browser executable (Edge, else Chromium where Edge is not installed), or empty text.
std::string find_edge();
// Opens a program window on `path` (a server path beginning with "/"; "/" is the start page with a
// new "v" value). Returns once the browser has been started; throws when it cannot be.
Window open_window(const Settings& settings, const std::string& path = "/");
// True for a visible browser window whose title ends with the display name.
bool is_program_window(const platform::WindowInfo& window);
// The program windows in the system's order. Where windows cannot be listed, the live browsers
// this process started stand for them.
std::vector<std::uintptr_t> program_windows();
// Restores and raises the first program window; false when there is none.
bool bring_to_front();
// Returns once the program windows are gone (2 s without any; 60 s of grace while none was ever
// seen), after ending the browser processes of the program's profile. `window` is not looked at.
void wait_until_closed(const Settings& settings, const Window& window);
// Ends the browser processes left on the program's profile; returns when done.
void stop_profile_edge(const Settings& settings);
// Asks the system to run the browser on the high-performance graphics adapter.
void prefer_high_performance_gpu();

// The program's whole life: returns the exit status. `server_left_running` is set when the server
// thread was never stopped (it then ends with the process).
int run(bool& server_left_running);

}  // namespace qv::launcher
