/*
 * Builds commands stamped with their due time and runs them on worker threads that share one queue
 * ordered by due time. submit adds a command and wakes every worker; each worker takes the
 * earliest due command, runs it with the lock released and posts its message through the callback
 * given at construction.
 */
#include "tui/command.h"

namespace varux::tui {

command background(std::function<message()> fn) { return command{std::move(fn), clock::now()}; }

command timed(std::chrono::milliseconds delay, std::function<message()> fn) {
    return command{std::move(fn), clock::now() + delay};
}

command quit() {
    return background([] { return message(quitMsg{}); });
}

commandPool::commandPool(std::function<void(message)> postMsg, int count) : post(std::move(postMsg)) {
    for (int i = 0; i < count; ++i) workers.emplace_back([this](std::stop_token st) { work(st); });
}

commandPool::~commandPool() {
    for (auto& w : workers) w.request_stop();
    // Each jthread's destructor joins it; a worker inside a command finishes it, but its message
    // is not posted because stop was already requested.
    workers.clear();  // joins
}

void commandPool::submit(command cmd) {
    if (!cmd) return;
    {
        std::lock_guard lock(mu);
        // The multimap keeps begin() at the earliest due time; equal times keep submission order.
        pending.emplace(cmd.due, std::move(cmd.run));
        ++submitted;
    }
    wake.notify_all();
}

void commandPool::work(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
        if (pending.empty()) {
            wake.wait(lock, stop, [&] { return !pending.empty(); });
            continue;
        }
        auto next = pending.begin();
        if (next->first > clock::now()) {
            // A new command may be due sooner: wake for it too, then look again. The due
            // time is copied: another worker may take that command while this one waits.
            uint64_t seen = submitted;
            const clock::time_point due = next->first;
            // Waking on a changed submission count, not on pending changing, ignores commands that
            // other workers took.
            wake.wait_until(lock, stop, due, [&] { return submitted != seen; });
            continue;
        }
        std::function<message()> fn = std::move(next->second);
        pending.erase(next);
        lock.unlock();
        message msg = fn();
        if (msg.has_value() && !stop.stop_requested()) post(std::move(msg));
        lock.lock();
    }
}

}  // namespace varux::tui
