#include "tui/console_keys.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "tui/utf8.h"

namespace varux::tui {
namespace {

// A held key the console reports as one record with a count; a bound keeps the count
// from turning into unbounded work.
constexpr std::uint16_t maxRepeat = 256;

struct modifiers {
    bool alt;
    bool ctrl;
    bool shift;
};

modifiers heldModifiers(std::uint32_t state) {
    return {(state & (consoleState::leftAlt | consoleState::rightAlt)) != 0,
            (state & (consoleState::leftCtrl | consoleState::rightCtrl)) != 0,
            (state & consoleState::shift) != 0};
}

// Keys that type nothing and are known by their virtual-key code.
std::optional<std::string> editingKeyName(std::uint16_t vk) {
    static constexpr const char* functionKeys[] = {"f1", "f2", "f3", "f4", "f5", "f6",
                                                   "f7", "f8", "f9", "f10", "f11", "f12"};
    switch (vk) {
        case virtualKey::back: return "backspace";
        case virtualKey::tab: return "tab";
        case virtualKey::enter: return "enter";
        case virtualKey::escape: return "esc";
        case virtualKey::pageUp: return "pgup";
        case virtualKey::pageDown: return "pgdown";
        case virtualKey::end: return "end";
        case virtualKey::home: return "home";
        case virtualKey::left: return "left";
        case virtualKey::up: return "up";
        case virtualKey::right: return "right";
        case virtualKey::down: return "down";
        case virtualKey::insert: return "insert";
        case virtualKey::del: return "delete";
        default: break;
    }
    if (vk >= virtualKey::f1 && vk <= virtualKey::f12) return functionKeys[vk - virtualKey::f1];
    return std::nullopt;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The key a character names, as the VT decoder names the same bytes.
std::optional<keyMsg> characterKey(char32_t rune, modifiers held) {
    if (rune < 0x20 || rune == 0x7F) {
        return keyMsg{withModifiers(controlKeyName(static_cast<unsigned char>(rune)), held.alt, false, false), "",
                      false};
    }
    if (rune >= 0x80 && rune < 0xA0) return std::nullopt;  // C1 controls type nothing
    std::string text;
    appendRune(text, rune);
    // Ctrl and Alt together are AltGr on many layouts: the character is all the user meant.
    bool alt = held.alt && !held.ctrl;
    return keyMsg{alt ? "alt+" + text : text, text, false};
}

}  // namespace

std::vector<keyMsg> consoleKeyDecoder::decode(const consoleKeyRecord& record) {
    modifiers held = heldModifiers(record.controlKeyState);
    std::optional<keyMsg> key;
    char16_t c = record.unicodeChar;
    if (!record.keyDown) {
        // Alt with a code typed on the number pad: the character arrives as Alt is let go.
        // Other releases say nothing, not even between the halves of a character.
        if (record.virtualKey != virtualKey::menu || c == 0) return {};
        held = {};
    }
    char16_t high = std::exchange(highSurrogate, 0);
    if (auto name = editingKeyName(record.virtualKey)) {
        key = keyMsg{withModifiers(*name, held.alt, held.ctrl, held.shift), "", false};
    }
    if (!key) {
        if (isHighSurrogate(c)) {
            highSurrogate = c;
            return {};
        }
        if (isLowSurrogate(c)) {
            if (high == 0) return {};
            key = characterKey(0x10000 + ((char32_t(high) - 0xD800) << 10) + (c - 0xDC00), held);
        } else if (c != 0) {
            key = characterKey(c, held);
        } else if (held.ctrl && record.virtualKey >= 'A' && record.virtualKey <= 'Z') {
            // Ctrl and Alt with a letter: some layouts give no character at all.
            char letter = static_cast<char>(record.virtualKey - 'A' + 'a');
            key = keyMsg{withModifiers(std::string(1, letter), held.alt, true, false), "", false};
        }
    }
    if (!key) return {};
    return std::vector<keyMsg>(std::clamp<std::uint16_t>(record.repeatCount, 1, maxRepeat), *key);
}

}  // namespace varux::tui
