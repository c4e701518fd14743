// Key events: what a platform's terminal input becomes before the interface sees it.
// A VT terminal delivers bytes (decoded here); a Windows console delivers key records
// that its own input layer turns into the same events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varux::tui {

struct keyMsg {
    // "c", "C", "alt+c", "ctrl+c", "tab", "shift+tab", "enter", "up", ...; a bracketed
    // paste is one key named "[" + its text + "]".
    std::string name;
    // The text the key types: its character, or the pasted text; empty for editing keys.
    std::string text;
    bool paste = false;
};

struct decodedKeys {
    std::vector<keyMsg> keys;
    size_t consumed = 0;  // bytes used; the rest start a sequence that is not complete yet
};

// Names shared by every platform's input, so a key has one name wherever it comes from.
// A control character (below 0x20, or DEL): "ctrl+c", "tab", "enter", "esc", "backspace".
std::string controlKeyName(unsigned char code);
// A key name with the held modifiers in front, always in the order "alt+ctrl+shift+".
std::string withModifiers(std::string_view base, bool alt, bool ctrl, bool shift);

// Decodes bytes read from a VT terminal. With more = true, bytes at the end that may begin
// a longer sequence (a lone ESC, half a character, an unfinished paste) are left unconsumed
// for the next call; with more = false (input went quiet) they are taken as they stand.
// Sequences the decoder does not know are dropped.
decodedKeys decodeKeys(std::string_view bytes, bool more);

}  // namespace varux::tui
