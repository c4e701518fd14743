// Key records of the Windows console turned into the key events a VT terminal's bytes
// decode to, so the interface sees the same names on every platform. The record is our
// own copy of the console's KEY_EVENT_RECORD fields; the values are the console's own.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/keys.h"

namespace varux::tui {

struct consoleKeyRecord {
    bool keyDown = true;
    std::uint16_t repeatCount = 1;
    std::uint16_t virtualKey = 0;
    char16_t unicodeChar = 0;
    std::uint32_t controlKeyState = 0;
};

// The console's dwControlKeyState bits this translation reads.
namespace consoleState {
constexpr std::uint32_t rightAlt = 0x0001;
constexpr std::uint32_t leftAlt = 0x0002;
constexpr std::uint32_t rightCtrl = 0x0004;
constexpr std::uint32_t leftCtrl = 0x0008;
constexpr std::uint32_t shift = 0x0010;
}  // namespace consoleState

// The virtual-key codes named here; every other key is known by its character.
namespace virtualKey {
constexpr std::uint16_t back = 0x08;
constexpr std::uint16_t tab = 0x09;
constexpr std::uint16_t enter = 0x0D;
constexpr std::uint16_t menu = 0x12;  // Alt
constexpr std::uint16_t escape = 0x1B;
constexpr std::uint16_t pageUp = 0x21;
constexpr std::uint16_t pageDown = 0x22;
constexpr std::uint16_t end = 0x23;
constexpr std::uint16_t home = 0x24;
constexpr std::uint16_t left = 0x25;
constexpr std::uint16_t up = 0x26;
constexpr std::uint16_t right = 0x27;
constexpr std::uint16_t down = 0x28;
constexpr std::uint16_t insert = 0x2D;
constexpr std::uint16_t del = 0x2E;
constexpr std::uint16_t f1 = 0x70;
constexpr std::uint16_t f12 = 0x7B;
}  // namespace virtualKey

// One per input stream: a character outside the basic plane comes as two records, and the
// first half waits here for the second.
class consoleKeyDecoder {
public:
    std::vector<keyMsg> decode(const consoleKeyRecord& record);

private:
    char16_t highSurrogate = 0;
};

}  // namespace varux::tui
