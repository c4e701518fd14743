// While the interface draws on the terminal, anything written to standard error (the
// process log, when no log file was chosen) would land in the middle of its screen and be
// lost with the alternate screen. The hold keeps those records and writes them out once
// the terminal has been given back.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace varux::tui {

class standardErrorHold {
public:
    // Holds nothing unless standard error is a terminal.
    standardErrorHold();
    // Puts standard error back, then writes what was held to it.
    ~standardErrorHold();
    standardErrorHold(const standardErrorHold&) = delete;
    standardErrorHold& operator=(const standardErrorHold&) = delete;

    // The real standard error while holding, else -1; a crash handler puts it back with dup2.
    int original() const { return saved; }

private:
    int saved = -1;
    int readEnd = -1;
    int stopRead = -1;   // POSIX: the collector's wake-up; Windows ends it by closing the pipe
    int stopWrite = -1;
    std::string held;
    std::thread collector;
};

// Appends to what is held; a run that logs without end keeps its latest records.
void keepLatestRecords(std::string& held, std::string_view more);

}  // namespace varux::tui
