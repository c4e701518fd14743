// Waiting, on a thread of its own, for a run to be stopped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace varux {

// Returns once stop has been requested; at once when it already has.
inline void waitUntilStopped(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any stopped;
    std::unique_lock lock(mu);
    stopped.wait(lock, stop, [] { return false; });
}

}  // namespace varux
