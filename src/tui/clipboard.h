// Reading the system clipboard for the text fields' paste key.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace varux::tui {

// Clipboard text beyond this size is refused rather than pasted.
constexpr size_t maxClipboardBytes = 1 << 20;

// The clipboard's text, or an error when no clipboard can be reached.
Result<std::string> readClipboard();

}  // namespace varux::tui
