#pragma once
// A sort over the machine's cores for the large row sorts of scan welding: chunks sorted on their own
// threads, then merged pairwise. Not stable; the rows it sorts have no equal keys that differ.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "imaging/parallel.h"

namespace qv::matching {

template <class T, class Less>
void parallel_sort(std::vector<T>& v, Less less) {
    const std::size_t n = v.size();
    std::size_t parts = imaging::worker_count();
    parts = std::min<std::size_t>(parts, n / 65536 + 1);
    if (parts <= 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> cut(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) cut[i] = n * i / parts;
    // job(i) for every i in [0, count), spread over the cores.
    auto run_all = [](auto&& job, std::size_t count) {
        imaging::parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) job(i);
        });
    };
    run_all([&](std::size_t i) { std::sort(v.begin() + cut[i], v.begin() + cut[i + 1], less); }, parts);
    for (std::size_t width = 1; width < parts; width *= 2) {
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i + width < parts; i += 2 * width) starts.push_back(i);
        run_all([&](std::size_t k) {
            const std::size_t i = starts[k];
            const std::size_t mid = cut[i + width], end = cut[std::min(parts, i + 2 * width)];
            std::inplace_merge(v.begin() + cut[i], v.begin() + mid, v.begin() + end, less);
        }, starts.size());
    }
}

}  // namespace qv::matching
