// The process-wide logger: one record per line, "YYYY/MM/DD hh:mm:ss message",
// written to standard error or, once start-up has chosen one, to the log file.
//
// While a processLogWriter lives, records go through a bounded queue to its thread, so a
// caller never waits on the destination (a pipe nobody reads blocks its writer for good).
// Without one (tests, the first steps of start-up) each record is written at once.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

namespace varux {

// Writes one record, stamped now. Records from different threads never interleave and
// keep the order of the calls; a failed write is ignored. Never blocks while a writer runs:
// beyond the queue's bound records are dropped, and their number is logged once the
// writer catches up.
void processLog(std::string_view message);

// Sends every later record to the open descriptor fd instead of standard error. A new
// destination is written to again even after the previous one stopped draining.
void sendProcessLogTo(int fd);

// "hh:mm:ss" of the local wall-clock time t.
std::string localTimeOfDay(std::time_t t);

// Owns the thread that writes queued records. One at a time.
class processLogWriter {
public:
    static constexpr std::size_t maxQueued = 256;

    // Starts the thread; if it cannot start, records stay written at once.
    processLogWriter();
    // Writes what is queued, then ends the thread. A destination that does not take the
    // queue within a second loses the rest, and every later record until the destination
    // changes: the exit is never held by the log.
    ~processLogWriter();
    processLogWriter(const processLogWriter&) = delete;
    processLogWriter& operator=(const processLogWriter&) = delete;

private:
    std::thread thread;
};

}  // namespace varux
