// Headless mode: optionally connect at once, then wait for a signal.
#pragma once

#include <stop_token>

namespace varux {

class appState;

// Returns the exit status: 1 when the auto-connect is refused (its error logged), else 0
// once stop is requested. The disconnect is the caller's, on its way out.
int runHeadless(appState& state, bool autoconnect, std::stop_token stop);

}  // namespace varux
