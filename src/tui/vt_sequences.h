// The VT sequences that take a terminal over for the interface and give it back.
#pragma once

#include <string_view>

namespace varux::tui::vt {

constexpr std::string_view enterAltScreen = "\x1b[?1049h";
constexpr std::string_view leaveAltScreen = "\x1b[?1049l";
constexpr std::string_view hideCursor = "\x1b[?25l";
constexpr std::string_view resetStyleShowCursor = "\x1b[0m\x1b[?25h";
constexpr std::string_view bracketedPasteOn = "\x1b[?2004h";
constexpr std::string_view bracketedPasteOff = "\x1b[?2004l";

}  // namespace varux::tui::vt
