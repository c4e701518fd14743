// Process-log records handed to a thread of their own, for threads that must never
// wait on the log's destination: a pipe that nobody reads blocks its writer for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace varux {

class QueuedLog {
public:
    // Records beyond this backlog are dropped, and their number logged once the log catches up.
    static constexpr std::size_t backlog = 64;

    static Result<std::shared_ptr<QueuedLog>> start();
    ~QueuedLog();
    QueuedLog(const QueuedLog&) = delete;
    QueuedLog& operator=(const QueuedLog&) = delete;

    // Never blocks.
    void post(std::string record);
    // Writes what is queued, then ends the thread; later records are dropped. Waits for
    // the thread, so it waits as long as the destination takes to accept the backlog.
    void stop();

private:
    QueuedLog() = default;
    void writeUntilStopped();

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> records;
    std::size_t dropped = 0;
    bool stopping = false;
    std::thread thread;
};

}  // namespace varux
