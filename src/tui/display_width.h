// How many terminal columns text takes: wide East Asian characters take two, combining
// marks none, and escape sequences (colours, reverse video) none.
#pragma once

#include <string>
#include <string_view>

namespace varux::tui {

// 0, 1 or 2 columns; control characters take none.
int runeWidth(char32_t rune);

// Columns of a line of UTF-8 text; escape sequences count for nothing.
int displayWidth(std::string_view line);

// The line cut so that it takes at most width columns. Escape sequences are kept, also
// past the cut, so that styles opened before it are still closed.
std::string cutToWidth(std::string_view line, int width);

}  // namespace varux::tui
