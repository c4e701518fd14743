// Reading the system clipboard for the text fields' paste key.
#pragma once

#include "base/error.h"

namespace varux::tui {

// The clipboard's text, or an error when no clipboard can be reached.
Result<std::string> readClipboard();

}  // namespace varux::tui
