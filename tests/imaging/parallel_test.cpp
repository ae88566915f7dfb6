// The parallel loop: every index once, small ranges on the caller's thread, a worker's error
// carried to the caller.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace qv::imaging
