#pragma once
// Splitting a loop over [0, n) across the machine's cores, the one loop every module's parallel work
// goes through. Work items must be independent.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::imaging {

inline unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Calls body(begin, end) on contiguous chunks, at most `threads` at once; runs inline when the
// range is smaller than `grain`. The first exception of any chunk is rethrown after all finished.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body, unsigned threads = worker_count()) {
    if (n == 0) return;
    std::size_t chunks = std::min<std::size_t>(threads, (n + grain - 1) / std::max<std::size_t>(grain, 1));
    if (chunks <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(chunks);
    std::vector<std::exception_ptr> errors(chunks);
    std::size_t per = (n + chunks - 1) / chunks;
    auto run = [&](std::size_t b, std::size_t e, std::size_t c) {
        try {
            body(b, e);
        } catch (...) {
            errors[c] = std::current_exception();
        }
    };
    // A chunk whose thread cannot be started (a process out of threads) runs on the caller's thread,
    // so the request still gets its answer.
    for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t b = c * per, e = std::min(n, b + per);
        if (b >= e) break;
        bool started = false;
        try {
            pool.emplace_back(run, b, e, c);
            started = true;
        } catch (const std::system_error&) {
        }
        if (!started) run(b, e, c);
    }
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace qv::imaging
