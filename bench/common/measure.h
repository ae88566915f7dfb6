#pragma once
// What the benchmarks measure with: wall time, this process's resident memory, and the time a
// peer program takes on the same data.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
inline double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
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
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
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
