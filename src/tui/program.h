// The update loop: one model gets every message in turn, its view is painted after each,
// and the commands it returns run outside the loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "base/error.h"
#include "tui/command.h"
#include "tui/terminal.h"

namespace varux::tui {

class model {
public:
    virtual ~model() = default;
    // Called once when the loop starts.
    virtual command Init() = 0;
    // Called for every message, one at a time; the model changes in place.
    virtual command Update(const message& msg) = 0;
    // The whole screen's text, after every update.
    virtual std::string View() const = 0;
};

class program {
public:
    program(model& m, terminal& term);

    // Runs until a quit command or terminate() (success), interrupt() (the error "program
    // was interrupted") or a failing terminal (its error). Every thread the run started has
    // ended when it returns.
    Result<void> run();

    // Posts a message into the loop; callable from any thread.
    void send(message msg);
    // The interrupt and termination signals: both end the loop without passing through Update.
    void interrupt();
    void terminate();

private:
    message next();

    model& m;
    terminal& term;
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<message> inbox;
};

}  // namespace varux::tui
