// The platform terminal as the update loop sees it: a size, a place to write VT bytes,
// and input that arrives as key and window-size messages. A VT terminal on POSIX decodes
// bytes into keys; a Windows console in VT mode would turn its key records into the same
// messages.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "tui/command.h"
#include "tui/screen_painter.h"

namespace varux::tui {

struct windowSizeMsg {
    windowSize size;
};

// The terminal's input failed or ended; the loop ends with this error.
struct inputFailedMsg {
    Error err;
};

class terminal {
public:
    virtual ~terminal() = default;

    virtual windowSize size() = 0;
    virtual void write(std::string_view bytes) = 0;

    // Posts keyMsg, windowSizeMsg and inputFailedMsg from the terminal's own input thread
    // until stopInput returns.
    virtual void startInput(std::function<void(message)> post) = 0;
    virtual void stopInput() = 0;
};

struct terminalOptions {
    bool altScreen = false;  // draw on the alternate screen; the previous content returns at the end
};

// Takes over the process's terminal: raw input, hidden cursor, bracketed paste and, when
// asked, the alternate screen. Destroying the result puts everything back; so does a
// crash signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT), which is then re-raised.
Result<std::unique_ptr<terminal>> openTerminal(terminalOptions options);

}  // namespace varux::tui
