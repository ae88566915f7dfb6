#pragma once
// Work spread over a few threads that stay for the life of the process. A view answered in a few
// milliseconds cannot afford to start and end a thread for each piece of it: each new thread costs
// tens of microseconds, more on a busy machine, and the memory each takes anew (a compressor's
// tables) is faulted in again on every answer.
#include <cstddef>
#include <functional>

namespace qv {

// Calls task(i) for every i in [0, count), on the standing threads and the caller's own, and
// returns when every call has ended. The caller takes tasks too, so the work is done even when every
// standing thread is busy with another caller's, or none could be started. The exception of the
// lowest task that threw is rethrown after all ended. Tasks must be independent.
void run_standing(std::size_t count, const std::function<void(std::size_t)>& task);

// The number of standing threads asked for: the machine's cores less the caller.
std::size_t standing_threads();

}  // namespace qv
