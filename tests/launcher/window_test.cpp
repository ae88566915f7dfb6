/*
 * Checks how the program finds, raises, opens and watches its browser window, and how it asks for
 * the fast GPU, against a scripted platform with no real desktop. A scope installs the fake; a
 * test sets its fields, calls the launcher function and then reads back what the fake recorded:
 * starts, raised handles, sleeps, registry writes. The fake's clock moves through sleeps and
 * explicit advances, so a watch of a minute costs no real time and its end can be compared
 * exactly. The fake must be set up before the call, since the launcher functions get no platform
 * argument.
 */
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "platform/fake_platform.h"

namespace qv::launcher {
namespace {

using namespace std::chrono_literals;
using platform::WindowInfo;
using qv::testing::FakePlatformScope;

// The address ends in "/" and the data folder is fixed, so the expected "--app=" and
// "--user-data-dir=" arguments can be written out from these values alone. Nothing is created on
// disk under that folder here.
Settings settings_on(int port) {
    Settings s;
    s.port = port;
    s.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    s.data_dir = "/users/ann/Quorvane";
    return s;
}

// Meets all three conditions of is_program_window: the class, a title that ends in the program's
// name, and visibility. Tests tell such windows apart by handle alone.
WindowInfo program_window(std::uintptr_t handle) {
    return {handle, WINDOW_CLASS, "Implant plan - Quorvane", true};
}

TEST(ProgramWindow, TitleClassAndVisibilityDecide) {
    struct Case {
        WindowInfo window;
        bool counts;
    };
    // Each refused row breaks one condition and leaves the others met, so a failing row points at
    // the check that went wrong. The handle printed on failure is the row's position, counted from
    // 1.
    const Case cases[] = {
        {{1, "Chrome_WidgetWin_1", "Viewer - Quorvane", true}, true},
        {{2, "Chrome_WidgetWin_1", "Quorvane", true}, true},
        {{3, "Chrome_WidgetWin_1", "Quorvane - Viewer", true}, false},   // begins with the name only
        {{4, "Chrome_WidgetWin_1", "Viewer - quorvane", true}, false},   // letter case differs
        {{5, "Chrome_WidgetWin_1", "Viewer - Quorvane", false}, false},  // hidden
        {{6, "Chrome_WidgetWin_2", "Viewer - Quorvane", true}, false},   // another class
        {{7, "Chrome_WidgetWin_1", "", true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_program_window(c.window), c.counts) << c.window.handle;
}

// The first listed window has a fitting title but another class, so handle 11 is expected although
// 10 comes before it and 12 would fit too.
TEST(BringToFront, RaisesTheFirstProgramWindowOnly) {
    FakePlatformScope fake;
    fake->windows = [](double) {
        return std::vector<WindowInfo>{{10, "Notepad", "notes - Quorvane", true}, program_window(11),
                                       program_window(12)};
    };
    EXPECT_TRUE(bring_to_front());
    EXPECT_EQ(fake->fronted(), std::vector<std::uintptr_t>{11});

    fake->windows = [](double) { return std::vector<WindowInfo>{{10, "Notepad", "notes - Quorvane", true}}; };
    EXPECT_FALSE(bring_to_front());
    // The fake keeps its record across calls, so a size still at 1 means the second call raised
    // nothing.
    EXPECT_EQ(fake->fronted().size(), 1u);
}

TEST(OpenWindow, StartsTheBrowserInApplicationModeOnTheProgramsProfile) {
    FakePlatformScope fake;
    fake->browser = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    Window window = open_window(settings_on(9000));
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(fake->starts().size(), 1u);
    const auto spec = fake->starts()[0].spec;
    const std::string profile = (fs::path("/users/ann/Quorvane") / "window").string();
    // The whole vector is compared, so an added, dropped or reordered argument fails here. The
    // address carries the start time as "v", which makes the start page's address differ between
    // starts in different seconds.
    EXPECT_EQ(spec.argv, (std::vector<std::string>{
                             fake->browser->string(),
                             "--app=http://127.0.0.1:9000/?v=" + std::to_string(fake->epoch_start),
                             "--user-data-dir=" + profile,
                             "--no-first-run",
                             "--no-default-browser-check",
                             "--start-maximized",
                             "--disable-background-mode",
                             "--force_high_performance_gpu",
                         }));
    // The browser stays an attached child, since on a platform without a window list the watch
    // judges the window by this child's life.
    EXPECT_FALSE(fake->starts()[0].detached);
    EXPECT_FALSE(spec.capture_output);
}

TEST(OpenWindow, AddressOfEachPath) {
    FakePlatformScope fake;
    fake->browser = "/usr/bin/chromium";
    Settings s = settings_on(8765);
    s.url = "http://127.0.0.1:8765//";   // every closing "/" goes
    struct Case {
        std::string path;
        std::string app;
    };
    // The start page gets a "v" only when the path is exactly "/": a viewer path keeps its own
    // query, and "/?v=5" is passed on with the 5 it has.
    const Case cases[] = {
        {"/viewer?case=a&plan=2", "--app=http://127.0.0.1:8765/viewer?case=a&plan=2"},
        {"/", "--app=http://127.0.0.1:8765/?v=1700000000"},
        {"/?v=5", "--app=http://127.0.0.1:8765/?v=5"},
    };
    for (const auto& c : cases) {
        open_window(s, c.path);
        EXPECT_EQ(fake->starts().back().spec.argv.at(1), c.app) << c.path;
    }
    // A later start page is a new address.
    fake->advance(1500ms);
    // The clock stands at 1700000000 plus 1.5 s, and the stamp counts whole seconds, so 1700000001
    // is expected.
    open_window(s);
    EXPECT_EQ(fake->starts().back().spec.argv.at(1), "--app=http://127.0.0.1:8765/?v=1700000001");
}

// With no child to hold, the result is null; the caller can still hand that null to
// wait_until_closed. The default browser gets the plain address, without "--app=".
TEST(OpenWindow, WithoutABrowserTheDefaultBrowserGetsTheAddress) {
    FakePlatformScope fake;
    fake->browser.reset();
    EXPECT_EQ(open_window(settings_on(9000), "/viewer?case=b"), nullptr);
    EXPECT_EQ(fake->default_browser_urls(), std::vector<std::string>{"http://127.0.0.1:9000/viewer?case=b"});
    EXPECT_TRUE(fake->starts().empty());
}

TEST(OpenWindow, ABrowserThatCannotStartIsAnError) {
    FakePlatformScope fake;
    fake->browser = "/usr/bin/chromium";
    fake->fail_start = true;
    EXPECT_THROW(open_window(settings_on(9000)), std::system_error);
}

// The watch against a scripted desktop: when it ends, in seconds after it began.
TEST(WindowWatch, EndsTwoSecondsAfterTheLastWindowOrAfterTheGrace) {
    using Windows = std::vector<WindowInfo>;
    // The window is there from `from` up to but not including `to`: during(0, 10) is seen at
    // second 9 and missed at second 10.
    auto during = [](double from, double to, std::uintptr_t handle = 1) {
        return [=](double t) { return t >= from && t < to ? Windows{program_window(handle)} : Windows{}; };
    };
    struct Case {
        const char* name;
        qv::testing::FakePlatform::WindowScript windows;
        double ends_at;
    };
    // Checks fall on whole seconds, and the 2 s count from the first check that misses the window.
    // Closed at 10.5, it is still seen at 10, missed at 11, and the watch ends at 13. A window
    // missed at 10 and 11 but back at 12 resets the count. Without any window the end is 62, a
    // grace of 60 s and the same 2 s; one that shows at 62, after misses at 60 and 61, still keeps
    // the watch going until 72.
    const Case cases[] = {
        {"closed after 10 s", during(0, 10), 12},
        {"closed between two checks", during(0, 10.5), 13},
        {"never a window", [](double) { return Windows{}; }, 62},
        {"only windows that do not count",
         [](double) {
             return Windows{{1, "Chrome_WidgetWin_1", "Quorvane - x", true}, {2, "Other", "x - Quorvane", true}};
         },
         62},
        {"first window after 30 s", during(30, 40), 42},
        {"title missed for two checks",
         [](double t) { return (t < 10 || (t >= 12 && t < 20)) ? Windows{program_window(1)} : Windows{}; }, 22},
        {"appears after the grace began to count", during(61.5, 70), 72},
        {"second window outlives the first",
         [](double t) {
             Windows w;
             if (t < 10) w.push_back(program_window(1));
             if (t >= 5 && t < 15) w.push_back(program_window(2));
             return w;
         },
         17},
    };
    for (const auto& c : cases) {
        // A new fake for each row starts the clock and the records from zero; elapsed() would
        // otherwise add up over the rows.
        FakePlatformScope fake;
        fake->windows = c.windows;
        wait_until_closed(settings_on(8765), nullptr);
        EXPECT_DOUBLE_EQ(fake->elapsed(), c.ends_at) << c.name;
        for (auto d : fake->sleeps()) EXPECT_EQ(d, 1000ms) << c.name;
        // Once the watch is over, what still runs on the program's browser profile is stopped,
        // once, whichever way the watch ended.
        EXPECT_EQ(fake->stopped_profiles(),
                  std::vector<std::string>{(fs::path("/users/ann/Quorvane") / "window").string()})
            << c.name;
    }
}

TEST(WindowWatch, WithoutAWindowListTheBrowsersLifeIsTheWindows) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> lifetime;  // of the browser; none: no browser at all
        double ends_at;
    };
    // A browser that ended at once was never seen alive, so it counts like no browser and gets the
    // full grace: 62, not 2. One that lived 10 s ends the watch at 12, as a listed window would.
    const Case cases[] = {
        {"browser closed after 10 s", 10s, 12},
        {"browser ended at once", 0ms, 62},
        {"no browser started", std::nullopt, 62},
    };
    for (const auto& c : cases) {
        FakePlatformScope fake;
        fake->window_list = false;
        fake->windows = [](double) { return std::vector<WindowInfo>{program_window(1)}; };  // never listed
        fake->browser = "/usr/bin/chromium";
        fake->child_lifetime = c.lifetime;
        Window window;
        if (c.lifetime) window = open_window(settings_on(8765));
        wait_until_closed(settings_on(8765), window);
        EXPECT_DOUBLE_EQ(fake->elapsed(), c.ends_at) << c.name;
    }
}

TEST(WindowWatch, AWindowOpenedLaterKeepsTheProgramRunning) {
    FakePlatformScope fake;
    fake->window_list = false;
    fake->browser = "/usr/bin/chromium";
    fake->child_lifetime = 10s;
    Settings s = settings_on(8765);
    Window first = open_window(s);
    // A second browser 5 s later (the route's), living 10 s from then: the first alone would end
    // the watch at 12 s.
    fake->advance(5s);
    // The returned window is dropped on purpose: the watch is given `first` alone and must know of
    // this one by itself. It lives from 5 to 15, so the end is 15 + 2 = 17.
    open_window(s, "/viewer?case=a");
    wait_until_closed(s, first);
    EXPECT_DOUBLE_EQ(fake->elapsed(), 17);
}

TEST(GpuPreference, WrittenUnlessAlreadyHighPerformance) {
    struct Case {
        std::optional<std::string> existing;
        bool written;
    };
    // The stored value is compared as a whole. The third row already holds "GpuPreference=2;"
    // beside another setting, yet it is written again and the other setting is lost.
    const Case cases[] = {
        {std::nullopt, true},
        {"GpuPreference=1;", true},
        {"SwapEffectUpgradeEnable=1;GpuPreference=2;", true},  // replaced as a whole
        {"GpuPreference=2;", false},
    };
    const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    for (const auto& c : cases) {
        FakePlatformScope fake;
        fake->browser = edge;
        if (c.existing) fake->set_registry(GPU_PREFERENCES_KEY, edge, *c.existing);
        prefer_high_performance_gpu();
        auto writes = fake->registry_writes();
        ASSERT_EQ(writes.size(), c.written ? 1u : 0u) << c.existing.value_or("(none)");
        if (c.written) {
            // The key is spelled out instead of using GPU_PREFERENCES_KEY, so a changed constant
            // fails here; the value's name is the browser's full path.
            EXPECT_EQ(writes[0].key, "Software\\Microsoft\\DirectX\\UserGpuPreferences");
            EXPECT_EQ(writes[0].name, edge);
            EXPECT_EQ(writes[0].value, "GpuPreference=2;");
        }
    }
    FakePlatformScope no_browser;
    no_browser->browser.reset();
    prefer_high_performance_gpu();
    EXPECT_TRUE(no_browser->registry_writes().empty());
}

}  // namespace
}  // namespace qv::launcher
