// Windows: the console's control events stand for the signals. Ctrl+C and Ctrl+Break
// are the interrupt; closing the console, logging off and shutting down the termination.
#include "core/signal_delivery.h"

#include <windows.h>

#include <atomic>

#include "base/windows_text.h"

namespace varux {
namespace {

std::atomic<bool> delivering = false;

// After a termination event Windows ends the process as soon as the handler returns, so
// the handler waits here while the session is torn down; the process ends sooner, from
// start-up's own exit. Windows itself allows about 5 seconds after a close.
constexpr DWORD terminationGraceMs = 10'000;

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
    processSignal sig;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            sig = processSignal::interrupt;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            sig = processSignal::terminate;
            break;
        default:
            return FALSE;
    }
    if (!delivering) return TRUE;  // dropped, as on POSIX, once the delivery has ended
    deliverProcessSignal(sig);
    if (sig == processSignal::terminate) Sleep(terminationGraceMs);
    return TRUE;
}

Result<void> installHandler() {
    // A process started with Ctrl+C disabled would otherwise ignore it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        return fail("console control handler: " + windowsErrorText(GetLastError()));
    }
    return {};
}

}  // namespace

// Windows has no SIGPIPE: a write to a closed pipe fails with an error already.
void ignoreBrokenPipes() {}

Result<std::unique_ptr<signalDelivery>> signalDelivery::start() {
    static const Result<void> installed = installHandler();
    if (!installed) return fail(installed.error());
    if (delivering.exchange(true)) return fail("signals are delivered already");
    return std::unique_ptr<signalDelivery>(new signalDelivery);
}

// The system's handler threads need no joining: they only call the subscribers, whose
// subscriptions have ended before this.
signalDelivery::~signalDelivery() { delivering = false; }

}  // namespace varux
