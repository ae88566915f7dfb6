// Start-up and shut-down. The listening socket is held before anything that could harm a program
// already running on the port (ending its browser, deleting its voxel files): the health probe
// alone cannot tell whose server answered, and two starts at once would both pass it.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "dicom_engine/updates/updates.h"
#include "http/server.h"
#include "launcher/launcher.h"
#include "main/app.h"

namespace qv::launcher {

namespace {

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A second start: show the program that runs on the port, or open a window on it.
void show_running_program(const Settings& settings) {
    if (!bring_to_front()) open_window(settings);
}

// Up to HEALTH_PROBES probes with a pause after each failed one; true at the first that answers.
bool wait_for_server(const Settings& settings) {
    auto& os = platform::current();
    for (int probe = 0; probe < HEALTH_PROBES; ++probe) {
        if (running(settings)) return true;
        os.sleep(PROBE_PAUSE);
    }
    return false;
}

std::string local_time_text() { return platform::local_time("%Y-%m-%d %H:%M:%S"); }

}  // namespace

int parse_port(const std::string& text) {
    // Python's int(): blanks around, an optional sign, digits with single underscores between them.
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    std::string digits = text.substr(begin, end - begin);
    auto fail = [&] { return std::invalid_argument("QV_PORT is not a whole number: '" + text + "'"); };
    std::size_t i = 0;
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
    if (i == digits.size()) throw fail();
    long long value = 0;
    bool after_digit = false;
    for (; i < digits.size(); ++i) {
        char c = digits[i];
        if (c == '_' && after_digit && i + 1 < digits.size() && digits[i + 1] != '_') {
            after_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) throw fail();
        after_digit = true;
        value = value * 10 + (c - '0');
        // No range check is made on the port, but a number this large binds nowhere either.
        if (value > 1'000'000'000) value = 1'000'000'000;
    }
    if (!after_digit) throw fail();
    return static_cast<int>(negative ? -value : value);
}

Settings load_settings() {
    auto& os = platform::current();
    Settings s;
    if (auto port = os.env("QV_PORT")) s.port = parse_port(*port);
    s.url = "http://127.0.0.1:" + std::to_string(s.port) + "/";
    s.data_dir = os.user_data_dir();
    return s;
}

fs::path log_file(const Settings& settings) { return settings.data_dir / "quorvane.log"; }
fs::path profile_dir(const Settings& settings) { return settings.data_dir / "window"; }

bool running(const Settings& settings) {
    return platform::current().http_status(HOST, settings.port, "/health", PROBE_TIMEOUT) == std::optional<int>(200);
}

void log_to_file(const Settings& settings) {
    auto& os = platform::current();
    if (os.has_console()) return;
    fs::create_directories(settings.data_dir);
    os.redirect_output(log_file(settings));
    std::cout << "\n--- started " << local_time_text() << " ---" << std::endl;
}

// A start that cannot have the port: the program that holds it is brought forward once it
// answers; another program holding it ends this start as a server that never came up does.
int step_aside(const Settings& settings) {
    if (!wait_for_server(settings)) {
        std::cout << "The server did not start." << std::endl;
        return 0;
    }
    show_running_program(settings);
    return 0;
}

int run(bool& server_left_running) {
    server_left_running = false;
    auto& os = platform::current();
    const Settings settings = load_settings();
    log_to_file(settings);

    if (running(settings)) {
        show_running_program(settings);
        return 0;
    }
    // The port is taken before anything that could harm a program already on it. The exclusive
    // hold refuses any other listener, also one that shares ports (as the server's socket does),
    // and the server binds right after letting it go.
    auto server = std::make_unique<http::Server>();
    {
        auto hold = os.hold_port(HOST, settings.port);
        if (!hold) return step_aside(settings);
    }
    if (!server->bind(HOST, settings.port)) return step_aside(settings);

    stop_profile_edge(settings);
    prefer_high_performance_gpu();
    std::unique_ptr<http::App> app = app::build_app();
    app->set_state("desktop_updates", true);
    app->set_state_function("open_window", [settings](const std::string& path) { open_window(settings, path); });
    server->set_app(*app);

    std::thread server_thread([serving = server.get()] {
        try {
            serving->run();
        } catch (const std::exception& e) {
            std::cerr << "The server stopped: " << e.what() << std::endl;
        }
    });
    auto leave_running = [&] {
        // The server thread ends with the process; what it uses must outlive this routine.
        server_thread.detach();
        (void)server.release();
        (void)app.release();
        server_left_running = true;
    };

    try {
        if (!wait_for_server(settings)) {
            std::cout << "The server did not start." << std::endl;
            leave_running();
            return 0;
        }
        auto no_browser = os.env("QV_NO_BROWSER");
        if (no_browser && !no_browser->empty()) {
            server_thread.join();
            return 0;
        }
        Window window = open_window(settings);
        if (!window) {
            server_thread.join();
            return 0;
        }
        wait_until_closed(settings, window);
    } catch (...) {
        leave_running();
        throw;
    }
    server->stop();
    server_thread.join();
    updates::install_after_exit();
    return 0;
}

}  // namespace qv::launcher
