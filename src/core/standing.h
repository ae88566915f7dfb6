#pragma once
// Work spread over threads that stay for the life of the process, the one pool every parallel loop
// goes through. A view answered in a few milliseconds cannot afford to start and end a thread for
// each piece of it: each new thread costs tens of microseconds, more on a busy machine, and the
// memory each takes anew (a compressor's tables) is faulted in again on every answer.
#include <chrono>
#include <cstddef>
#include <functional>

namespace qv {

// Calls task(i) for every i in [0, count), on the standing threads and the caller's own, at most
// `count` at once, and returns when every call has ended. The caller takes tasks too, so the work
// is done even when every standing thread is busy with another caller's, or none could be started,
// and a task may call run_standing again. The exception of the lowest task that threw is rethrown
// after all ended. Tasks must be independent.
void run_standing(std::size_t count, const std::function<void(std::size_t)>& task);

// The number of standing threads one call can have at once: the machine's cores less the caller.
std::size_t standing_threads();

// A thread put to sleep and woken again on an idle core takes from tens of microseconds to a
// millisecond to run (on a virtual machine the core itself must be woken first), a large part of
// a view's few milliseconds. A thread that has just worked and expects more at once (the next piece
// of an answer, the next request of a scrolled stack, which follows the last answer by about the
// time that answer takes to reach the browser) looks for it this long before it sleeps. Bounded,
// so that an idle program uses no processor; a busy machine's other work is let run meanwhile.
constexpr std::chrono::microseconds KEEP_AWAKE{1000};

// Asks `ready` with a short pause between asks until it answers true or `time` has passed; its
// last answer.
bool look_awhile(const std::function<bool()>& ready, std::chrono::microseconds time = KEEP_AWAKE);

}  // namespace qv
