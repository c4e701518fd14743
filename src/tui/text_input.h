// A one-line text field: prompt, placeholder, password echo, character limit, a fixed
// width that scrolls sideways with the cursor, the usual line-editing keys and a cursor
// that blinks once it has moved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/command.h"
#include "tui/keys.h"

namespace varux::tui {

enum class echoMode { normal, password };

struct textInputSettings {
    std::string prompt{};
    std::string placeholder{};  // shown in grey while the field is empty; never masked
    echoMode echo = echoMode::normal;
    std::string mask = "*";  // one column; shown once per column of the text in password mode
    size_t charLimit = 0;    // in characters; 0 means no limit
    int width = 0;           // columns of text shown, cursor included; 0 means all of it
};

// The field's own messages; the model hands them to the focused field.
struct blinkMsg {
    uint64_t field;
    uint64_t tag;
};
struct pasteMsg {
    std::string text;
};

inline constexpr auto blinkPhase = std::chrono::milliseconds(530);

class textInput {
public:
    explicit textInput(textInputSettings settings = {});

    // Replaces the text: tabs and line breaks become spaces, other control characters are
    // dropped, the result is cut to the limit. In a field that was empty the cursor goes
    // after the last character.
    void SetValue(std::string_view value);
    std::string Value() const;

    // Focus shows the cursor steadily and accepts input; Blur hides it and ignores input.
    void Focus();
    void Blur();
    bool Focused() const { return focused; }

    // Edits on keys, inserts typed and pasted text, runs the blink. Ignores everything
    // while blurred.
    command Update(const message& msg);

    // The prompt, then the visible text with the cursor in reverse video, padded to the width.
    std::string View() const;

private:
    command handleKey(const keyMsg& key);
    void insert(std::string_view text);
    void erase(size_t from, size_t to);
    void moveTo(size_t position);
    size_t wordStartBefore(size_t position) const;
    size_t wordEndAfter(size_t position) const;
    command restartBlink();
    int columns(size_t from, size_t to) const;
    std::string placeholderView() const;
    std::string glyph(size_t index) const;

    textInputSettings settings;
    uint64_t id;
    std::vector<char32_t> value;
    size_t pos = 0;     // cursor: index into value, value.size() after the last character
    size_t offset = 0;  // first character shown
    bool focused = false;
    bool cursorShown = true;
    uint64_t blinkTag = 0;  // only the blink message carrying the latest tag counts
};

}  // namespace varux::tui
