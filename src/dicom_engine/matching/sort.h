#pragma once
// Loops and a sort over the machine's cores for the large row sorts of scan welding: chunks sorted on their
// own threads, then merged pairwise. Not stable; the rows it sorts have no equal keys that differ.
#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::matching {

// Calls body(begin, end) on contiguous chunks of [0, n) on the machine's cores; inline below `grain`.
// A chunk whose thread cannot be started runs on the caller's thread.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t chunks = std::min(cores, (n + grain - 1) / std::max<std::size_t>(grain, 1));
    if (chunks <= 1) {
        if (n) body(std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> pool;
    const std::size_t per = (n + chunks - 1) / chunks;
    for (std::size_t b = 0; b < n; b += per) {
        const std::size_t e = std::min(n, b + per);
        try {
            pool.emplace_back([&body, b, e] { body(b, e); });
        } catch (const std::system_error&) {
            body(b, e);
        }
    }
    for (auto& t : pool) t.join();
}

template <class T, class Less>
void parallel_sort(std::vector<T>& v, Less less) {
    const std::size_t n = v.size();
    std::size_t parts = std::max(1u, std::thread::hardware_concurrency());
    parts = std::min<std::size_t>(parts, n / 65536 + 1);
    if (parts <= 1) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    std::vector<std::size_t> cut(parts + 1);
    for (std::size_t i = 0; i <= parts; ++i) cut[i] = n * i / parts;
    auto run_all = [](std::vector<std::thread>& pool, auto&& job, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                pool.emplace_back(job, i);
            } catch (const std::system_error&) {
                job(i);  // out of threads: this thread does the part
            }
        }
        for (auto& t : pool) t.join();
        pool.clear();
    };
    std::vector<std::thread> pool;
    run_all(pool, [&](std::size_t i) { std::sort(v.begin() + cut[i], v.begin() + cut[i + 1], less); }, parts);
    for (std::size_t width = 1; width < parts; width *= 2) {
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i + width < parts; i += 2 * width) starts.push_back(i);
        run_all(pool, [&](std::size_t k) {
            const std::size_t i = starts[k];
            const std::size_t mid = cut[i + width], end = cut[std::min(parts, i + 2 * width)];
            std::inplace_merge(v.begin() + cut[i], v.begin() + mid, v.begin() + end, less);
        }, starts.size());
    }
}

}  // namespace qv::matching
