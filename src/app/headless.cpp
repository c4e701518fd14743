/*
 * Runs without an interface: the state's log records the mode, an optional connect must succeed,
 * and the calling thread then blocks on the stop token.
 */
#include "app/headless.h"

#include "app/stop_wait.h"
#include "core/app_state.h"
#include "core/process_log.h"

namespace varux {

int runHeadless(appState& state, bool autoconnect, std::stop_token stop) {
    state.addLog("headless mode enabled");
    if (autoconnect) {
        if (auto started = state.connect(); !started) {
            processLog("connect failed: " + started.error().message());
            return 1;
        }
    }
    waitUntilStopped(stop);
    return 0;
}

}  // namespace varux
