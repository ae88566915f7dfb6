#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/standing.h"

namespace qv {
namespace {

TEST(RunStanding, EveryTaskRunsOnceAlsoWithMoreTasksThanThreads) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, standing_threads() + 1, std::size_t{500}}) {
        std::vector<std::atomic<int>> runs(count);
        run_standing(count, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
    }
}

TEST(RunStanding, TheLowestFailingTaskIsRethrownAfterAllEnded) {
    std::atomic<int> ended{0};
    try {
        run_standing(40, [&](std::size_t i) {
            ended.fetch_add(1);
            if (i == 7 || i == 31) throw std::runtime_error("task " + std::to_string(i));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 7");
    }
    EXPECT_EQ(ended.load(), 40);
}

TEST(RunStanding, CallersOnManyThreadsAndTasksThatCallAgainAllFinish) {
    // More callers than standing threads, each task starting a batch of its own: a caller that
    // waited for a standing thread to be free would never finish here.
    std::atomic<long> sum{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 24; ++c)
        callers.emplace_back([&] {
            run_standing(8, [&](std::size_t) { run_standing(8, [&](std::size_t j) { sum.fetch_add(static_cast<long>(j)); }); });
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(sum.load(), 24L * 8 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
}

// A long analysis holding every standing thread must not leave a view that comes meanwhile to its
// caller alone: more threads are started for it.
TEST(RunStanding, ACallFindsHelpWhileEveryStandingThreadIsBusy) {
    std::atomic<bool> release{false};
    std::atomic<std::size_t> holding{0};
    std::thread analysis([&] {
        run_standing(standing_threads() + 1, [&](std::size_t) {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holding.load() < standing_threads() + 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(holding.load(), standing_threads() + 1) << "the analysis never held every thread";

    // Each task waits until two threads have taken one, so that the call ends only with a helper.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    run_standing(4, [&](std::size_t) {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (threads.size() >= 2 || std::chrono::steady_clock::now() > give_up) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    release = true;
    analysis.join();
    EXPECT_GE(threads.size(), 2u) << "the view ran on its caller alone";
}

}  // namespace
}  // namespace qv
