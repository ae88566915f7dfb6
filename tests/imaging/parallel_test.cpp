// The parallel loop: every index once, small ranges on the caller's thread, a worker's error
// carried to the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "imaging/parallel.h"

namespace qv::imaging {
namespace {

TEST(ParallelFor, VisitsEveryIndexExactlyOnce) {
    for (std::size_t n : {0u, 1u, 7u, 1000u}) {
        std::vector<std::atomic<int>> seen(n);
        parallel_for(n, 3, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) seen[i]++;
        }, 4);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n " << n << " index " << i;
    }
}

TEST(ParallelFor, RunsARangeBelowTheGrainOnTheCallersThread) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran;
    parallel_for(10, 64, [&](std::size_t, std::size_t) { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, caller);
}

TEST(ParallelFor, RethrowsAWorkersErrorAfterAllChunksFinished) {
    std::atomic<int> finished{0};
    EXPECT_THROW(parallel_for(8, 1, [&](std::size_t b, std::size_t) {
                     if (b == 3) throw std::runtime_error("chunk failed");
                     ++finished;
                 }, 8),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 7);
}

// The loop runs on the standing threads: it must keep its bound on how many chunks run at once,
// and a chunk that loops again must not wait for threads its own caller holds.
TEST(ParallelFor, RunsAtMostTheGivenNumberOfChunksAtOnceAlsoWhenNested) {
    for (unsigned threads : {2u, 3u, 8u}) {
        std::atomic<int> running{0}, most{0};
        std::atomic<std::size_t> inner{0};
        parallel_for(64, 1, [&](std::size_t b, std::size_t e) {
            const int now = ++running;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            parallel_for(100, 1, [&](std::size_t ib, std::size_t ie) { inner += (ie - ib) * (e - b); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
        }, threads);
        EXPECT_LE(most.load(), static_cast<int>(threads)) << threads << " threads";
        EXPECT_EQ(inner.load(), 64u * 100u) << threads << " threads";
    }
}

}  // namespace
}  // namespace qv::imaging
