#pragma once
// What the benchmarks measure with: wall time, this process's resident memory, and the time a
// peer program takes on the same data.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of this process in KiB.
inline long resident_kib() { return static_cast<long>(platform::process_usage().resident_bytes / 1024); }

// Peak resident memory of this process in MB (2^20 bytes).
inline double peak_resident_mb() { return static_cast<double>(platform::process_usage().peak_resident_bytes) / 1048576.0; }
// Resident memory of this process in MB (2^20 bytes).
inline double resident_mb() { return static_cast<double>(platform::process_usage().resident_bytes) / 1048576.0; }

// The peak resident memory is counted afresh from here (Linux: the process's VmHWM is set back to
// its resident memory), so that one step's peak is not an earlier step's.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle value; of an even count, the upper of the two middle ones.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median wall seconds of `runs` calls of f.
template <class F>
double median_seconds(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(since(start));
    }
    return median(std::move(t));
}

// Wall milliseconds of each of `runs` calls of f, in order.
template <class F>
std::vector<double> times_ms(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(ms_since(start));
    }
    return t;
}

// Median wall milliseconds of `runs` calls of f.
template <class F>
double median_ms(int runs, F&& f) {
    return median(times_ms(runs, std::forward<F>(f)));
}

// The median and 95th percentile of a run of times, each the sorted time at rank q * (count - 1)
// rounded down.
struct Spread {
    double median = 0, p95 = 0;
};
inline Spread spread(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

// One line: the name, the median and 95th percentile of `ms` (milliseconds) and their count.
inline void print_spread(const char* name, const std::vector<double>& ms, int decimals) {
    const Spread s = spread(ms);
    std::printf("%-24s median %8.*f ms   p95 %8.*f ms   (n = %zu)\n", name, decimals, s.median, decimals, s.p95, ms.size());
}

// A work folder of its own for the benchmark `name` in the temporary folder, with a settings file
// that keeps the cases folder inside it, named by QV_SETTINGS for this process.
inline std::filesystem::path work_folder(const std::string& name) {
    const std::filesystem::path work = std::filesystem::temp_directory_path() /
                                       ("qv-" + name + "-bench-" + std::to_string(platform::current().current_pid()));
    std::filesystem::create_directories(work);
    std::ofstream(work / "settings.json") << "{\"cases_dir\": \"" << platform::utf8_text(work / "cases") << "\"}";
    platform::set_env("QV_SETTINGS", platform::utf8_text(work / "settings.json"));
    return work;
}

// Seconds a program takes to run to its end (in `cwd` when given); its failure is printed.
inline double run_seconds(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
    platform::ProcessSpec spec;
    spec.argv = argv;
    if (!cwd.empty()) spec.cwd = cwd;
    const auto start = Clock::now();
    const auto result = platform::current().run(spec, platform::NO_TIMEOUT);
    if (result.exit_code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
    return since(start);
}

}  // namespace qv::bench
