// The program window: finding it among the desktop's windows, opening, raising and watching it.
#include <algorithm>
#include <mutex>

#include "launcher/launcher.h"

namespace qv::launcher {

namespace {

// The browsers this process started. Read only where the desktop's windows cannot be listed, so
// that a browser's life stands for its window's, including windows opened later by the route.
std::mutex browsers_mutex;
std::vector<Window> browsers;

// Ended browsers are let go of here too, so that they are reaped even when nothing watches.
void keep_browser(const Window& window) {
    std::lock_guard lock(browsers_mutex);
    std::erase_if(browsers, [](const Window& w) { return w->poll().has_value(); });
    browsers.push_back(window);
}

// Process ids stand in for window handles here. wait_until_closed needs only to know whether the
// list is empty, while bring_to_front hands the first id to the platform as if it were a handle.
std::vector<std::uintptr_t> live_browsers() {
    std::lock_guard lock(browsers_mutex);
    std::erase_if(browsers, [](const Window& w) { return w->poll().has_value(); });
    std::vector<std::uintptr_t> handles;
    for (const Window& w : browsers) handles.push_back(static_cast<std::uintptr_t>(w->pid()));
    return handles;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction is unsigned and would wrap round for a
    // text shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string find_edge() {
    auto path = platform::current().find_browser();
    return path ? platform::utf8_text(*path) : std::string();
}

Window open_window(const Settings& settings, const std::string& path) {
    auto& os = platform::current();
    std::string page = path;
    // The start page gets an address that changes with the clock, such as "/?v=1700000000"; any
    // other path is used as given.
    if (page == "/") page = "/?v=" + std::to_string(os.unix_seconds());
    std::string base = settings.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string address = base + page;

    std::string browser = find_edge();
    if (browser.empty()) {
        // No process is held in this case, so the empty result makes run() wait on the server
        // thread instead of watching for windows.
        os.open_default_browser(address);
        return nullptr;
    }
    platform::ProcessSpec spec;
    spec.argv = {browser,
                 "--app=" + address,
                 "--user-data-dir=" + platform::utf8_text(profile_dir(settings)),
                 "--no-first-run",
                 "--no-default-browser-check",
                 "--start-maximized",
                 "--disable-background-mode",
                 "--force_high_performance_gpu"};
    spec.hidden = false;
    spec.capture_output = false;
    Window window(os.start(spec));
    keep_browser(window);
    return window;
}

bool is_program_window(const platform::WindowInfo& window) {
    return !window.title.empty() && window.visible && ends_with(window.title, TITLE) &&
           window.class_name == WINDOW_CLASS;
}

std::vector<std::uintptr_t> program_windows() {
    auto& os = platform::current();
    if (!os.has_window_list()) return live_browsers();
    std::vector<std::uintptr_t> handles;
    for (const auto& w : os.list_windows())
        if (is_program_window(w)) handles.push_back(w.handle);
    return handles;
}

bool bring_to_front() {
    auto windows = program_windows();
    // The browser list belongs to one process, so where windows cannot be listed a second start
    // finds it empty, gets false here and opens a window of its own.
    if (windows.empty()) return false;
    platform::current().bring_to_front(windows.front());
    return true;
}

void wait_until_closed(const Settings& settings, const Window&) {
    auto& os = platform::current();
    const auto start = os.now();
    bool seen = false;
    bool gone = false;
    auto gone_since = start;
    for (;;) {
        os.sleep(WATCH_INTERVAL);
        if (!program_windows().empty()) {
            seen = true;
            gone = false;
            continue;
        }
        // With no window ever seen, empty checks count only from 60 s on, so the watch ends at
        // about 62 s. Once one was seen, the first empty check starts the 2 s count, and a window
        // that reappears cancels it.
        if (!seen && os.now() - start < WINDOW_GRACE) continue;
        if (!gone) {
            gone = true;
            gone_since = os.now();
        }
        if (os.now() - gone_since >= WINDOW_GONE) break;
    }
    stop_profile_edge(settings);
}

void stop_profile_edge(const Settings& settings) {
    // This must be the same text that open_window passes as --user-data-dir, since the profile
    // folder is what identifies the browsers to end.
    platform::current().stop_profile_browsers(platform::utf8_text(profile_dir(settings)));
}

void prefer_high_performance_gpu() {
    std::string browser = find_edge();
    if (browser.empty()) return;
    auto& os = platform::current();
    // A missing value compares unequal too, so the registry is written unless it already holds
    // exactly this text.
    if (os.user_registry_value(GPU_PREFERENCES_KEY, browser) == std::optional<std::string>(HIGH_PERFORMANCE_GPU))
        return;
    os.set_user_registry_value(GPU_PREFERENCES_KEY, browser, HIGH_PERFORMANCE_GPU);
}

}  // namespace qv::launcher
