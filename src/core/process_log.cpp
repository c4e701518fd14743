#include "core/process_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "base/threads.h"
#include "core/blocked_write.h"

namespace varux {
namespace {

constexpr auto flushLimit = std::chrono::seconds(1);
constexpr auto interruptRetry = std::chrono::milliseconds(10);

struct logRecord {
    int fd;
    std::string text;
};

enum class logMode {
    direct,   // the caller writes its record
    queued,   // the writer's thread writes it
    dropped,  // the destination stopped draining at a writer's stop: nothing more reaches it
};

struct logQueue {
    std::mutex mu;
    std::condition_variable arrived;   // a record, a drop or the stop, for the writer
    std::condition_variable finished;  // the writer's loop has ended
    int fd = STDERR_FILENO;
    logMode mode = logMode::direct;
    std::deque<logRecord> records;
    std::size_t dropped = 0;  // records lost to a full queue since the last notice
    bool stopping = false;
    bool writerDone = false;
    std::atomic<bool> abandoned = false;  // the writer's stop gave up on the destination

    // Serialises the writes themselves, so the direct writes before a writer starts and
    // the writer's own never interleave. Never taken while mu is held.
    std::mutex writeMu;
};

// Never destroyed: records may be written while the process ends.
logQueue& logs() {
    static logQueue* instance = new logQueue;
    return *instance;
}

std::string formatLocal(std::time_t t, const char* format) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

std::string stamped(std::string_view message) {
    // One record is one line: a line feed inside the message must not start a forged one.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string record = formatLocal(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");
    record += printable(message);
    record += '\n';
    return record;
}

std::string droppedNotice(std::size_t count) {
    return stamped(std::to_string(count) + " log records dropped: the log is not keeping up");
}

// The record is written by as few calls as the destination allows, so that other
// processes appending to the same file cannot split it either. A failed write is ignored;
// an abandoned writer gives up after the interrupted call.
void writeRecord(logQueue& q, const logRecord& record) {
    std::lock_guard lock(q.writeMu);
    std::string_view rest = record.text;
    while (!rest.empty() && !q.abandoned) {
        auto written = writeOnce(record.fd, rest);
        if (!written) return;
        rest.remove_prefix(*written);
    }
}

// The writer's loop: the queue in order, a drop notice whenever the queue has run dry
// after a drop, until the stop finds nothing left or gives up on the destination.
void drainUntilStopped(logQueue& q, std::unique_lock<std::mutex>& lock) {
    while (!q.abandoned) {
        q.arrived.wait(lock, [&] { return !q.records.empty() || q.dropped > 0 || q.stopping; });
        if (q.abandoned) return;
        logRecord next{q.fd, ""};
        std::size_t lost = 0;
        if (!q.records.empty()) {
            next = std::move(q.records.front());
            q.records.pop_front();
        } else if (q.dropped > 0) {
            lost = std::exchange(q.dropped, 0);
        } else {
            return;
        }
        lock.unlock();
        if (lost > 0) next.text = droppedNotice(lost);
        writeRecord(q, next);
        lock.lock();
    }
}

void writeQueued(logQueue& q) noexcept {
    std::unique_lock lock(q.mu);
    try {
        drainUntilStopped(q, lock);
    } catch (...) {
        // Memory ran out for a record: the writer ends early and later records are written
        // directly, which is better than ending the process over its log.
        if (!lock.owns_lock()) lock.lock();
    }
    // Under the same lock as the last look at the queue, so no record is left in it.
    if (q.mode == logMode::queued) q.mode = logMode::direct;
    q.writerDone = true;
    q.finished.notify_all();
}

}  // namespace

std::string localTimeOfDay(std::time_t t) { return formatLocal(t, "%H:%M:%S"); }

void processLog(std::string_view message) {
    logQueue& q = logs();
    std::string text = stamped(message);
    std::unique_lock lock(q.mu);
    switch (q.mode) {
        case logMode::dropped:
            return;
        case logMode::direct: {
            logRecord record{q.fd, std::move(text)};
            lock.unlock();
            writeRecord(q, record);
            return;
        }
        case logMode::queued:
            if (q.records.size() >= processLogWriter::maxQueued) {
                ++q.dropped;
                return;
            }
            // The notice takes the place of the lost records, before the first one kept again.
            if (q.dropped > 0) q.records.push_back({q.fd, droppedNotice(std::exchange(q.dropped, 0))});
            q.records.push_back({q.fd, std::move(text)});
            lock.unlock();
            q.arrived.notify_one();
            return;
    }
}

void sendProcessLogTo(int fd) {
    logQueue& q = logs();
    std::lock_guard lock(q.mu);
    q.fd = fd;
    if (q.mode == logMode::dropped) q.mode = logMode::direct;
}

processLogWriter::processLogWriter() {
    logQueue& q = logs();
    prepareWriteInterruption();
    {
        std::lock_guard lock(q.mu);
        q.stopping = false;
        q.writerDone = false;
        q.abandoned = false;
        q.dropped = 0;
    }
    auto started = startThread([&q] { writeQueued(q); });
    if (!started) {
        processLog(wrap("start log writer", started.error()).message());
        return;
    }
    thread = std::move(*started);
    std::lock_guard lock(q.mu);
    if (q.mode == logMode::direct) q.mode = logMode::queued;
}

processLogWriter::~processLogWriter() {
    if (!thread.joinable()) return;
    logQueue& q = logs();
    std::unique_lock lock(q.mu);
    q.stopping = true;
    q.arrived.notify_one();
    if (!q.finished.wait_for(lock, flushLimit, [&] { return q.writerDone; })) {
        q.abandoned = true;
        q.records.clear();
        q.dropped = 0;
        q.mode = logMode::dropped;
        q.arrived.notify_one();
        // The writer may be blocked inside a write: end that call until the loop has ended.
        while (!q.finished.wait_for(lock, interruptRetry, [&] { return q.writerDone; })) {
            interruptBlockedWrite(thread);
        }
    }
    lock.unlock();
    thread.join();
    q.abandoned = false;
}

}  // namespace varux
