#include "core/standing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

void pause() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Whether this thread is running a task: a call from inside one is a loop within a loop, whose
// outer loop already has the cores, and starts no threads of its own.
thread_local bool in_task = false;

// One call's tasks: whoever comes takes the next index until none is left.
struct Batch {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* task = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::vector<std::exception_ptr> errors;
    std::mutex mutex;
    std::condition_variable all_done;
    bool caller_sleeps = false;  // under `mutex`

    // Runs tasks until none is left to take.
    void take() {
        const bool outer = in_task;
        in_task = true;
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                (*task)(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == count) {
                std::lock_guard lock(mutex);
                if (caller_sleeps) all_done.notify_one();
            }
        }
        in_task = outer;
    }
    bool finished() const { return done.load() == count; }
};

class Standing {
public:
    // Starts with one thread per core less the caller; more are started, up to `most`, while
    // callers on several threads at once (a long analysis and a view) find them all busy.
    Standing(std::size_t first, std::size_t most) : most_(most) { grow(first); }

    // Offers the batch to `helpers` standing threads, starting more when too few are free and
    // `may_grow`.
    void offer(const std::shared_ptr<Batch>& batch, std::size_t helpers, bool may_grow) {
        std::size_t wake = 0, start = 0;
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < helpers; ++i) waiting_.push_back(batch);
            queued_.store(waiting_.size());
            const std::size_t awake = std::min(helpers, spinning_.load());
            wake = std::min(sleeping_, helpers - awake);
            const std::size_t idle = awake + wake;
            if (may_grow && idle < helpers && threads_ < most_) start = std::min(helpers - idle, most_ - threads_);
        }
        for (std::size_t i = 0; i < wake; ++i) ready_.notify_one();
        grow(start);
    }

    // Takes the batch's offers that no thread has taken back: its caller has taken its last task.
    void withdraw(const std::shared_ptr<Batch>& batch) {
        std::lock_guard lock(mutex_);
        std::erase(waiting_, batch);
        queued_.store(waiting_.size());
    }

private:
    void grow(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (threads_ >= most_) return;
                ++threads_;
            }
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                std::lock_guard lock(mutex_);
                --threads_;
                return;  // fewer helpers; the callers do the rest
            }
        }
    }

    void serve() {
        bool worked = false;
        for (;;) {
            if (worked) {
                ++spinning_;
                look_awhile([&] { return queued_.load(std::memory_order_relaxed) != 0; });
                --spinning_;
            }
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                if (waiting_.empty()) {
                    ++sleeping_;
                    ready_.wait(lock, [&] { return !waiting_.empty(); });
                    --sleeping_;
                }
                batch = std::move(waiting_.front());
                waiting_.pop_front();
                queued_.store(waiting_.size());
            }
            // A batch its caller already finished has no task left; the shared pointer keeps it
            // alive for this look, and a thread that had worked before goes on looking.
            if (batch->next.load() < batch->count) worked = true;
            batch->take();
        }
    }

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Batch>> waiting_;
    std::atomic<std::size_t> queued_{0};  // waiting_.size(), for the threads looking without the lock
    std::atomic<std::size_t> spinning_{0};
    std::size_t sleeping_ = 0;
    std::size_t threads_ = 0;
};

Standing& standing() {
    // Never destroyed: the threads wait on it until the process ends.
    static Standing* const threads = new Standing(standing_threads(), 4 * (standing_threads() + 1));
    return *threads;
}

}  // namespace

bool look_awhile(const std::function<bool()>& ready, std::chrono::microseconds time) {
    const auto until = Clock::now() + time;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (ready()) return true;
            pause();
        }
        if (Clock::now() >= until) return ready();
        // On a busy machine the core goes to whatever else is ready to run.
        std::this_thread::yield();
    }
}

std::size_t standing_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n <= 1 ? 3 : n - 1;
}

void run_standing(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (count == 1) {
        task(0);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->count = count;
    batch->task = &task;
    batch->errors.resize(count);
    standing().offer(batch, std::min(count - 1, standing_threads()), !in_task);
    batch->take();
    standing().withdraw(batch);
    if (!look_awhile([&] { return batch->finished(); })) {
        std::unique_lock lock(batch->mutex);
        batch->caller_sleeps = true;
        batch->all_done.wait(lock, [&] { return batch->finished(); });
    }
    for (auto& e : batch->errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace qv
