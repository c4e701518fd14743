#include "tui/interactive.h"

namespace varux {

// Placeholder until the terminal interface lands.
Result<void> runInteractive(appState&) { return fail("interactive mode not built yet"); }

}  // namespace varux
