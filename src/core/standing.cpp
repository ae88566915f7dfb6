#include "core/standing.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {

namespace {

// One call's tasks: whoever comes takes the next index until none is left.
struct Batch {
    std::size_t count;
    const std::function<void(std::size_t)>* task;
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;

    // Runs tasks until none is left to take.
    void take() {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                (*task)(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (++done == count) all_done.notify_all();
        }
    }
};

class Standing {
public:
    explicit Standing(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                break;  // fewer helpers; the callers do the rest
            }
        }
    }
    // Offers the batch to `helpers` standing threads.
    void offer(const std::shared_ptr<Batch>& batch, std::size_t helpers) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < helpers; ++i) waiting_.push_back(batch);
        }
        for (std::size_t i = 0; i < helpers; ++i) ready_.notify_one();
    }

private:
    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !waiting_.empty(); });
                batch = std::move(waiting_.front());
                waiting_.pop_front();
            }
            // A batch its caller already finished has no task left; the shared pointer keeps it
            // alive for this look.
            batch->take();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Batch>> waiting_;
};

Standing& standing() {
    // Never destroyed: the threads wait on it until the process ends.
    static Standing* const threads = new Standing(standing_threads());
    return *threads;
}

}  // namespace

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
    standing().offer(batch, count - 1);
    batch->take();
    {
        std::unique_lock lock(batch->mutex);
        batch->all_done.wait(lock, [&] { return batch->done == count; });
    }
    for (auto& e : batch->errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace qv
