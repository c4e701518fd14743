/*
 * Runs one writer thread that drains a bounded queue of log records into processLog, so post only
 * takes the mutex and never waits on the destination. post, stop and the thread share the queue,
 * the dropped count and the stopping flag under the mutex, and the condition variable wakes the
 * thread for each change. Records past the backlog are only counted, and the thread writes that
 * count as one record of its own.
 */
#include "session/queued_log.h"

#include "base/threads.h"
#include "core/process_log.h"

namespace varux {

Result<std::shared_ptr<QueuedLog>> QueuedLog::start() {
    std::shared_ptr<QueuedLog> log(new QueuedLog());
    // The thread gets a raw pointer; the destructor's stop joins it before the object goes away.
    auto started = startThread([raw = log.get()] { raw->writeUntilStopped(); });
    if (!started) return fail(wrap("start log writer", started.error()));
    log->thread = std::move(*started);
    return log;
}

QueuedLog::~QueuedLog() { stop(); }

void QueuedLog::post(std::string record) {
    {
        std::lock_guard lock(m);
        if (stopping || records.size() >= backlog) {
            ++dropped;
            return;
        }
        records.push_back(std::move(record));
    }
    cv.notify_one();
}

void QueuedLog::stop() {
    {
        std::lock_guard lock(m);
        stopping = true;
    }
    cv.notify_one();
    if (thread.joinable()) thread.join();
}

void QueuedLog::writeUntilStopped() {
    for (;;) {
        std::string record;
        std::size_t lost = 0;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return !records.empty() || dropped > 0 || stopping; });
            if (!records.empty()) {
                record = std::move(records.front());
                records.pop_front();
            } else if (dropped > 0) {
                // The count is written only once the queue is empty, so it follows every record
                // that got in; it then restarts from zero.
                lost = std::exchange(dropped, 0);
            } else {
                return;
            }
        }
        // Nothing here may throw out of the thread: a failed record is lost, not fatal.
        (void)catchingExceptions([&]() -> Result<void> {
            processLog(lost > 0 ? std::to_string(lost) + " log records dropped: the log is not keeping up" : record);
            return {};
        });
    }
}

}  // namespace varux
