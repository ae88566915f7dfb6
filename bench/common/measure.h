#pragma once
// What the benchmarks measure with: wall time, this process's resident memory, and the time a
// peer program takes on the same data.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of this process in KiB.
inline long resident_kib() { return static_cast<long>(platform::process_usage().resident_bytes / 1024); }

// Peak resident memory of this process in MB (2^20 bytes).
inline double peak_resident_mb() { return static_cast<double>(platform::process_usage().peak_resident_bytes) / 1048576.0; }

// The most resident memory this process has held so far, in MiB.
inline double peak_mib() { return peak_resident_mb(); }

// Median wall seconds of `runs` calls of f.
template <class F>
double median_seconds(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(since(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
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
