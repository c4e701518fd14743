// Interactive mode: the full-screen terminal interface until the user quits.
#pragma once

#include "base/error.h"

namespace varux {

class appState;

// Runs the interface on the alternate screen. Fails with "program was interrupted" on the
// interrupt signal; the termination signal ends it normally. Either way the disconnect
// is the caller's, on its way out.
Result<void> runInteractive(appState& state);

}  // namespace varux
