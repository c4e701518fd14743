// The process-wide logger: one record per line, "YYYY/MM/DD hh:mm:ss message",
// written to standard error or, once start-up has chosen one, to the log file.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace varux {

// Writes one record. Records from different threads never interleave; a failed write is ignored.
void processLog(std::string_view message);

// Sends every later record to the open descriptor fd instead of standard error.
void sendProcessLogTo(int fd);

// "hh:mm:ss" of the local wall-clock time t.
std::string localTimeOfDay(std::time_t t);

}  // namespace varux
