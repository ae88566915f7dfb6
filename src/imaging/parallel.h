#pragma once
// Splitting a loop over [0, n) across the machine's cores, the one loop every module's parallel work
// goes through. Work items must be independent.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>

#include "core/standing.h"

namespace qv::imaging {

inline unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Calls body(begin, end) on contiguous chunks, at most `threads` at once, on the standing threads
// and the caller's (so a chunk may call parallel_for again, and the loop still ends when no thread
// can start); runs inline when the range is smaller than `grain`. The first exception of any chunk
// is rethrown after all finished.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body, unsigned threads = worker_count()) {
    if (n == 0) return;
    const std::size_t chunks =
        std::min<std::size_t>(std::max(threads, 1u), (n + grain - 1) / std::max<std::size_t>(grain, 1));
    if (chunks <= 1) {
        body(std::size_t{0}, n);
        return;
    }
    const std::size_t per = (n + chunks - 1) / chunks;
    run_standing(chunks, [&](std::size_t c) {
        const std::size_t b = c * per, e = std::min(n, b + per);
        if (b < e) body(b, e);
    });
}

}  // namespace qv::imaging
