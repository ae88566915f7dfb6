#pragma once
// A stand-in for the operating system in tests: fake environment and folders, memory and disk
// figures, planted programs, a scripted window list and a clock that moves only when slept on.
//
//   qv::testing::FakePlatformScope fake;       // installed for the scope, the real one afterwards
//   fake->ram = 8ull << 30;
//   fake->plant("7z", [](const qv::platform::ProcessSpec&) { return qv::platform::ProcessResult{0}; });
//   fake->windows = [](double t) { return t < 5 ? one_window : none; };   // t: fake seconds
//
// Every field may be set before the code under test runs; what the code did is recorded and read
// back through the accessors, which lock, so routes on server threads may use the fake too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qv::testing {

namespace fs = std::filesystem;
using platform::ProcessResult;
using platform::ProcessSpec;
using platform::WindowInfo;

// The fake's clock, shared with its children so that a child never outlives what it reads.
struct FakeClock {
    std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_ms{0};
    std::chrono::steady_clock::time_point now() const {
        return origin + std::chrono::milliseconds(offset_ms.load());
    }
};

// A started child whose life the test decides: alive until killed, until `finish()` or, when
// `lifetime` is set, until that much fake time has passed since its start. The children of a fake
// end with it.
class FakeChild : public platform::Child {
public:
    FakeChild(std::shared_ptr<FakeClock> clock, std::int64_t pid, std::optional<std::chrono::milliseconds> lifetime)
        : clock_(std::move(clock)), pid_(pid), started_(clock_->now()), lifetime_(lifetime) {}
    std::optional<int> poll() override;
    int wait() override;
    void kill() override {
        std::lock_guard lock(m_);
        if (!code_) code_ = -9;
        killed_ = true;
    }
    std::string take_out() override { return std::exchange(out_, {}); }
    std::string take_err() override { return std::exchange(err_, {}); }
    std::int64_t pid() const override { return pid_; }
    bool killed() const { std::lock_guard lock(m_); return killed_; }
    void finish(int code = 0) { std::lock_guard lock(m_); if (!code_) code_ = code; }

private:
    std::shared_ptr<FakeClock> clock_;
    std::int64_t pid_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::milliseconds> lifetime_;
    mutable std::mutex m_;
    std::optional<int> code_;
    bool killed_ = false;
    std::string out_, err_;
};

class FakePlatform : public platform::Platform {
public:
    // A planted program: what running it gives. Keyed by argv[0] as given or its file name.
    using Program = std::function<ProcessResult(const ProcessSpec&)>;
    // The desktop's windows at a moment, `t` in fake seconds since the fake was made.
    using WindowScript = std::function<std::vector<WindowInfo>(double t)>;

    // Settings of the fake world.
    std::map<std::string, std::string> environment;
    fs::path data_dir = fs::temp_directory_path() / "qv-fake-data";
    fs::path temp = fs::temp_directory_path();
    fs::path program = fs::temp_directory_path() / "qv-fake-program";
    std::vector<fs::path> program_files;
    std::optional<std::uint64_t> ram = std::uint64_t{16} << 30;
    std::uint64_t disk = std::uint64_t{500} << 30;               // free bytes of any folder...
    std::map<fs::path, std::uint64_t> disk_by_folder;             // ...unless named here
    bool console = true;
    bool window_list = true;
    std::optional<fs::path> browser;                              // find_browser()
    WindowScript windows = [](double) { return std::vector<WindowInfo>{}; };
    std::function<std::optional<int>(int port, const std::string& path)> http =
        [](int, const std::string&) { return std::optional<int>{}; };
    std::set<int> taken_ports;                                    // hold_port() fails on these
    std::int64_t epoch_start = 1'700'000'000;                     // unix_seconds() at fake time 0
    std::optional<std::chrono::milliseconds> child_lifetime;      // of started children; none: until killed
    bool fail_start = false;                                      // start() throws
    std::optional<platform::Platform::InternetProxy> proxy_settings;  // internet_proxy()

    // Plants a program for run() and start(), also found by find_on_path at `folder / name`.
    void plant(const std::string& name, Program program_, fs::path folder = "/fake/bin") {
        std::lock_guard lock(m_);
        programs_[name] = std::move(program_);
        on_path_[name] = folder / name;
    }
    void set_registry(const std::string& key, const std::string& name, const std::string& value) {
        std::lock_guard lock(m_);
        registry_[{key, name}] = value;
    }

    // What the code did.
    struct Started {
        ProcessSpec spec;
        bool detached = false;
        std::shared_ptr<FakeChild> child;   // none for detached starts
    };
    struct RegistryWrite {
        std::string key, name, value;
    };
    std::vector<ProcessSpec> runs() const { std::lock_guard lock(m_); return runs_; }
    std::vector<Started> starts() const { std::lock_guard lock(m_); return starts_; }
    std::vector<std::uintptr_t> fronted() const { std::lock_guard lock(m_); return fronted_; }
    std::vector<std::string> default_browser_urls() const { std::lock_guard lock(m_); return urls_; }
    std::vector<RegistryWrite> registry_writes() const { std::lock_guard lock(m_); return registry_writes_; }
    std::vector<std::string> stopped_profiles() const { std::lock_guard lock(m_); return stopped_; }
    std::vector<fs::path> redirects() const { std::lock_guard lock(m_); return redirects_; }
    std::vector<double> window_checks() const { std::lock_guard lock(m_); return window_checks_; }
    std::vector<std::chrono::milliseconds> sleeps() const { std::lock_guard lock(m_); return sleeps_; }
    // Fake seconds since the fake was made.
    double elapsed() const {
        return std::chrono::duration<double>(now() - clock_->origin).count();
    }
    void advance(std::chrono::milliseconds d) { clock_->offset_ms += d.count(); }

    FakePlatform() = default;
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;
    ~FakePlatform() override {
        for (auto& s : starts_)
            if (s.child) s.child->finish(-9);
    }

    // Platform.
    std::optional<std::string> env(const std::string& name) const override {
        std::lock_guard lock(m_);
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
    }
    fs::path user_data_dir() const override { return data_dir; }
    fs::path temp_dir() const override { return temp; }
    fs::path program_dir() const override { return program; }
    std::vector<fs::path> program_files_dirs() const override { return program_files; }
    std::optional<std::uint64_t> available_ram() const override { return ram; }
    std::uint64_t free_disk(const fs::path& folder) const override {
        auto it = disk_by_folder.find(folder);
        return it == disk_by_folder.end() ? disk : it->second;
    }
    bool has_console() const override { return console; }
    std::int64_t current_pid() const override { return 4242; }

    ProcessResult run(const ProcessSpec& spec, std::chrono::milliseconds) override {
        Program program_;
        {
            std::lock_guard lock(m_);
            runs_.push_back(spec);
            program_ = find_program(spec);
        }
        if (!program_) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                               spec.argv.empty() ? "" : spec.argv[0]);
        return program_(spec);
    }
    std::unique_ptr<platform::Child> start(const ProcessSpec& spec) override {
        if (fail_start)
            throw std::system_error(std::make_error_code(std::errc::permission_denied), spec.argv.at(0));
        std::lock_guard lock(m_);
        auto child = std::make_shared<FakeChild>(clock_, next_pid_++, child_lifetime);
        starts_.push_back({spec, false, child});
        return std::make_unique<SharedChild>(child);
    }
    void start_detached(const ProcessSpec& spec) override {
        std::lock_guard lock(m_);
        starts_.push_back({spec, true, nullptr});
    }
    std::optional<fs::path> find_on_path(const std::string& name) const override {
        std::lock_guard lock(m_);
        auto it = on_path_.find(name);
        if (it == on_path_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<WindowInfo> list_windows() override {
        double t = elapsed();
        {
            std::lock_guard lock(m_);
            window_checks_.push_back(t);
        }
        return windows(t);
    }
    void bring_to_front(std::uintptr_t handle) override {
        std::lock_guard lock(m_);
        fronted_.push_back(handle);
    }
    std::optional<fs::path> find_browser() const override { return browser; }
    void open_default_browser(const std::string& url) override {
        std::lock_guard lock(m_);
        urls_.push_back(url);
    }
    bool set_user_registry_value(const std::string& key, const std::string& name,
                                 const std::string& value) override {
        std::lock_guard lock(m_);
        registry_[{key, name}] = value;
        registry_writes_.push_back({key, name, value});
        return true;
    }
    std::optional<std::string> user_registry_value(const std::string& key,
                                                   const std::string& name) const override {
        std::lock_guard lock(m_);
        auto it = registry_.find({key, name});
        if (it == registry_.end()) return std::nullopt;
        return it->second;
    }

    std::chrono::steady_clock::time_point now() const override { return clock_->now(); }
    void sleep(std::chrono::milliseconds d) override {
        {
            std::lock_guard lock(m_);
            sleeps_.push_back(d);
        }
        clock_->offset_ms += d.count();
    }
    std::int64_t unix_seconds() const override {
        return epoch_start + clock_->offset_ms.load() / 1000;
    }
    bool has_window_list() const override { return window_list; }
    std::optional<InternetProxy> internet_proxy() const override { return proxy_settings; }
    void redirect_output(const fs::path& log_file) override {
        std::lock_guard lock(m_);
        redirects_.push_back(log_file);
    }
    void stop_profile_browsers(const std::string& profile) override {
        std::lock_guard lock(m_);
        stopped_.push_back(profile);
    }
    std::optional<int> http_status(const std::string&, int port, const std::string& path,
                                   std::chrono::milliseconds) override {
        return http(port, path);
    }
    std::unique_ptr<PortHold> hold_port(const std::string&, int port) override {
        std::lock_guard lock(m_);
        if (taken_ports.count(port)) return nullptr;
        return std::make_unique<PortHold>();
    }

private:
    // The handle given out by start(); the fake keeps the shared child to report on it.
    class SharedChild : public platform::Child {
    public:
        explicit SharedChild(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
        std::optional<int> poll() override { return c_->poll(); }
        int wait() override { return c_->wait(); }
        void kill() override { c_->kill(); }
        std::string take_out() override { return c_->take_out(); }
        std::string take_err() override { return c_->take_err(); }
        std::int64_t pid() const override { return c_->pid(); }

    private:
        std::shared_ptr<FakeChild> c_;
    };

    Program find_program(const ProcessSpec& spec) const {
        if (spec.argv.empty()) return {};
        auto it = programs_.find(spec.argv[0]);
        if (it == programs_.end()) it = programs_.find(fs::path(spec.argv[0]).filename().string());
        return it == programs_.end() ? Program{} : it->second;
    }

    mutable std::mutex m_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::map<std::string, Program> programs_;
    std::map<std::string, fs::path> on_path_;
    std::map<std::pair<std::string, std::string>, std::string> registry_;
    std::vector<ProcessSpec> runs_;
    std::vector<Started> starts_;
    std::vector<std::uintptr_t> fronted_;
    std::vector<std::string> urls_;
    std::vector<RegistryWrite> registry_writes_;
    std::vector<std::string> stopped_;
    std::vector<fs::path> redirects_;
    std::vector<double> window_checks_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::int64_t next_pid_ = 1000;
};

inline std::optional<int> FakeChild::poll() {
    std::lock_guard lock(m_);
    if (!code_ && lifetime_ && clock_->now() - started_ >= *lifetime_) code_ = 0;
    return code_;
}

// Waiting moves the fake clock to the child's end; one that only a kill or finish() ends throws.
inline int FakeChild::wait() {
    if (auto c = poll()) return *c;
    if (!lifetime_) throw std::logic_error("FakeChild::wait on a child that never ends");
    auto left = *lifetime_ - (clock_->now() - started_);
    clock_->offset_ms += std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return *poll();
}

// Installs a fresh FakePlatform for the life of the scope and puts back the one it replaced.
class FakePlatformScope {
public:
    FakePlatformScope() {
        auto fake = std::make_unique<FakePlatform>();
        fake_ = fake.get();
        previous_ = platform::install(std::move(fake));
    }
    ~FakePlatformScope() { platform::install(std::move(previous_)); }
    FakePlatformScope(const FakePlatformScope&) = delete;
    FakePlatformScope& operator=(const FakePlatformScope&) = delete;

    FakePlatform* operator->() const { return fake_; }
    FakePlatform& operator*() const { return *fake_; }

private:
    FakePlatform* fake_;
    std::unique_ptr<platform::Platform> previous_;
};

}  // namespace qv::testing
