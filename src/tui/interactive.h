// Interactive mode: the full-screen terminal interface until the user quits.
#pragma once

#include "base/error.h"

namespace varux {

class appState;

// Runs the interface on the alternate screen. Fails with "program was interrupted" on SIGINT.
Result<void> runInteractive(appState& state);

}  // namespace varux
