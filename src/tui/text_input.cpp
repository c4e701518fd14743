/*
 * Keeps a single-line editable value as a vector of code points with a cursor position and a
 * horizontal scroll offset. Update sends key, paste and blink messages to the field; every edit
 * goes through insert or erase, and every cursor change goes through moveTo, which also keeps the
 * offset valid for View. View draws only the window starting at offset, with the cursor in reverse
 * video and, in password mode, mask characters in place of the text. The cursor blinks through
 * timed blinkMsg commands that carry the field id and a tag, so an outdated timer does nothing.
 */
#include "tui/text_input.h"

#include <algorithm>
#include <atomic>

#include "tui/clipboard.h"
#include "tui/display_width.h"
#include "tui/screen_painter.h"
#include "tui/utf8.h"

namespace varux::tui {
namespace {

// Starts at 1 and is atomic, so fields built on different threads still get distinct ids for their
// blink messages.
std::atomic<uint64_t> nextFieldId{1};

// Covers the C0 range, DEL and the C1 range.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r < 0xA0); }

bool isSpace(char32_t r) {
    return r == ' ' || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
           r == 0x205F || r == 0x3000;
}

// Tabs and line breaks (CR LF counts once) become spaces; other control characters go.
std::vector<char32_t> sanitize(std::string_view text) {
    std::vector<char32_t> in = decodeRunes(text);
    std::vector<char32_t> out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t r = in[i];
        // A CR that is directly followed by LF is skipped, so "a\r\nb" becomes "a b" and not "a
        // b".
        if (r == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
        if (r == '\t' || r == '\n' || r == '\r') {
            out.push_back(' ');
        } else if (!isControl(r)) {
            out.push_back(r);
        }
    }
    return out;
}

std::string styled(std::string_view on, std::string_view text) {
    return std::string(on) + std::string(text) + std::string(style::reset);
}

std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

}  // namespace

textInput::textInput(textInputSettings s) : settings(std::move(s)), id(nextFieldId++) {}

void textInput::SetValue(std::string_view text) {
    bool wasEmpty = value.empty();
    value = sanitize(text);
    // A charLimit of 0 means no limit.
    if (settings.charLimit > 0 && value.size() > settings.charLimit) value.resize(settings.charLimit);
    // The cursor jumps to the end when an empty field with its cursor at 0 gets a value, or when
    // the new value is shorter than pos. Otherwise it stays where it was.
    if ((wasEmpty && pos == 0) || pos > value.size()) pos = value.size();
    moveTo(pos);
}

std::string textInput::Value() const { return encodeRunes(value); }

void textInput::Focus() {
    focused = true;
    cursorShown = true;
    ++blinkTag;  // a blink still on its way from an earlier focus is void
}

void textInput::Blur() { focused = false; }

command textInput::Update(const message& msg) {
    if (!focused) return {};
    size_t before = pos;
    command cmd;
    if (auto* key = std::any_cast<keyMsg>(&msg)) {
        cmd = handleKey(*key);
    } else if (auto* paste = std::any_cast<pasteMsg>(&msg)) {
        insert(paste->text);
    } else if (auto* blink = std::any_cast<blinkMsg>(&msg)) {
        // Only the latest timer of this field toggles the cursor. Any other blink message is
        // dropped without scheduling a new one.
        if (blink->field != id || blink->tag != blinkTag) return {};
        cursorShown = !cursorShown;
        return restartBlink();
    }
    // The cursor starts blinking once it moves, showing at the start of each phase.
    if (pos != before) {
        cursorShown = true;
        return restartBlink();
    }
    return cmd;
}

command textInput::restartBlink() {
    // Each restart bumps the tag, so every timer scheduled earlier now fails the check in Update.
    uint64_t tag = ++blinkTag;
    uint64_t field = id;
    // Copies the id and tag into the lambda instead of capturing this, since the message is built
    // later.
    return timed(blinkPhase, [field, tag] { return message(blinkMsg{field, tag}); });
}

command textInput::handleKey(const keyMsg& key) {
    const std::string& k = key.name;
    auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), k) != names.end();
    };
    if (is({"right", "ctrl+f"})) {
        moveTo(std::min(pos + 1, value.size()));
    } else if (is({"left", "ctrl+b"})) {
        moveTo(pos > 0 ? pos - 1 : 0);
    } else if (is({"alt+right", "ctrl+right", "alt+f"})) {
        moveTo(wordEndAfter(pos));
    } else if (is({"alt+left", "ctrl+left", "alt+b"})) {
        moveTo(wordStartBefore(pos));
    } else if (is({"home", "ctrl+a"})) {
        moveTo(0);
    } else if (is({"end", "ctrl+e"})) {
        moveTo(value.size());
    } else if (is({"backspace", "ctrl+h"})) {
        if (pos > 0) erase(pos - 1, pos);
    } else if (is({"delete", "ctrl+d"})) {
        if (pos < value.size()) erase(pos, pos + 1);
    } else if (is({"alt+backspace", "ctrl+w"})) {
        erase(wordStartBefore(pos), pos);
    } else if (is({"alt+delete", "alt+d"})) {
        erase(pos, wordEndAfter(pos));
    } else if (is({"ctrl+u"})) {
        erase(0, pos);
    } else if (is({"ctrl+k"})) {
        erase(pos, value.size());
    } else if (is({"ctrl+v"})) {
        // Reads the clipboard off the update loop. The resulting pasteMsg comes back through
        // Update and is inserted like typed text.
        return background([]() -> message {
            auto text = readClipboard();
            if (!text) return {};  // no clipboard here: the key does nothing
            return pasteMsg{std::move(*text)};
        });
    } else {
        // Any other key inserts its text after sanitizing. A key whose text is empty or only
        // control characters leaves the value unchanged.
        insert(key.text);
    }
    return {};
}

// Input beyond the character limit is dropped.
void textInput::insert(std::string_view text) {
    std::vector<char32_t> runes = sanitize(text);
    if (settings.charLimit > 0) {
        // With limit 5, a value of length 3 and a paste of "abcd", room is 2 and only "ab" is
        // kept.
        size_t room = settings.charLimit > value.size() ? settings.charLimit - value.size() : 0;
        if (runes.size() > room) runes.resize(room);
    }
    value.insert(value.begin() + static_cast<ptrdiff_t>(pos), runes.begin(), runes.end());
    moveTo(pos + runes.size());
}

void textInput::erase(size_t from, size_t to) {
    // An empty range, such as ctrl+u with the cursor at 0, changes nothing and leaves the cursor
    // where it is.
    if (from >= to) return;
    value.erase(value.begin() + static_cast<ptrdiff_t>(from), value.begin() + static_cast<ptrdiff_t>(to));
    moveTo(from);
}

// Words end at white space. A password field has no words to give away: word keys go
// to its ends.
size_t textInput::wordStartBefore(size_t p) const {
    if (settings.echo == echoMode::password) return 0;
    while (p > 0 && isSpace(value[p - 1])) --p;
    while (p > 0 && !isSpace(value[p - 1])) --p;
    return p;
}

size_t textInput::wordEndAfter(size_t p) const {
    if (settings.echo == echoMode::password) return value.size();
    while (p < value.size() && isSpace(value[p])) ++p;
    while (p < value.size() && !isSpace(value[p])) ++p;
    return p;
}

int textInput::columns(size_t from, size_t to) const {
    int total = 0;
    for (size_t i = from; i < to; ++i) total += runeWidth(value[i]);
    return total;
}

// Places the cursor and scrolls the shown window, which holds the cursor's cell (one
// blank cell after the text when the cursor is at the end), as far left as it can.
void textInput::moveTo(size_t position) {
    pos = std::min(position, value.size());
    int width = settings.width;
    // A width of zero or less means the field is not bounded, so the text never scrolls.
    if (width <= 0) {
        offset = 0;
        return;
    }
    // A rune of width zero still needs one cell to show the cursor. A wide rune needs its full
    // width.
    auto cursorCell = [&] { return pos < value.size() ? std::max(runeWidth(value[pos]), 1) : 1; };
    offset = std::min(offset, pos);
    while (offset < pos && columns(offset, pos) + cursorCell() > width) ++offset;
    while (offset > 0 && columns(offset - 1, value.size()) + 1 <= width) --offset;
}

std::string textInput::glyph(size_t i) const {
    if (settings.echo == echoMode::normal) {
        std::string out;
        appendRune(out, value[i]);
        return out;
    }
    std::string out;
    // Repeats the mask once per column, so a masked wide rune takes the same space as the rune
    // itself.
    for (int c = 0; c < runeWidth(value[i]); ++c) out += settings.mask;
    return out;
}

std::string textInput::View() const {
    if (value.empty()) return settings.prompt + placeholderView();
    bool showCursor = focused && cursorShown;
    // An unbounded field draws all of its text plus one cell for the cursor at the end.
    int limit = settings.width > 0 ? settings.width : columns(0, value.size()) + 1;
    std::string out = settings.prompt;
    int used = 0;
    for (size_t i = offset; i < value.size(); ++i) {
        int w = runeWidth(value[i]);
        // A rune of width zero under the cursor is counted as one cell, so the row cannot go past
        // limit.
        if (used + std::max(w, i == pos ? 1 : 0) > limit) break;
        out += (i == pos && showCursor) ? styled(style::reverse, glyph(i)) : glyph(i);
        used += w;
    }
    if (pos == value.size()) {
        out += showCursor ? styled(style::reverse, " ") : " ";
        used += 1;
    }
    // Pads with spaces up to limit so the field always takes the same width.
    return out + spaces(limit - used);
}

std::string textInput::placeholderView() const {
    int limit = settings.width > 0 ? settings.width : std::max(displayWidth(settings.placeholder), 1);
    std::string text = cutToWidth(settings.placeholder, limit);
    std::string out;
    int used = displayWidth(text);
    if (focused && cursorShown) {
        decodedRune first = text.empty() ? decodedRune{} : decodeRune(text);
        // If the first code point of the placeholder does not decode, a reversed space is shown
        // instead. That space adds one column, which is why used grows.
        size_t firstLen = first.state == decodedRune::status::ok ? first.length : 0;
        out += styled(style::reverse, firstLen ? std::string_view(text).substr(0, firstLen) : " ");
        if (firstLen == 0) used += 1;
        text.erase(0, firstLen);
    }
    if (!text.empty()) out += styled(style::grey, text);
    return out + spaces(limit - used);
}

}  // namespace varux::tui
