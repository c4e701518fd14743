#include "tui/display_width.h"

#include <algorithm>
#include <iterator>

#include "tui/utf8.h"

namespace varux::tui {
namespace {

struct runeRange {
    char32_t first;
    char32_t last;
};

#include "tui/display_width_tables.inc"

template <size_t N>
bool inRanges(const runeRange (&ranges)[N], char32_t r) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                               [](char32_t v, const runeRange& range) { return v < range.first; });
    return it != std::begin(ranges) && r <= std::prev(it)->last;
}

// Bytes taken by the escape sequence at the start of s (s[0] is ESC): CSI up to its final
// byte, OSC up to BEL or ST, otherwise ESC and one more character.
size_t escapeLength(std::string_view s) {
    if (s.size() < 2) return s.size();
    if (s[1] == '[') {
        size_t i = 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
        return std::min(i + 1, s.size());
    }
    if (s[1] == ']') {
        for (size_t i = 2; i < s.size(); ++i) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
        }
        return s.size();
    }
    return 2;
}

// Walks the line, calling onEscape(bytes) for escape sequences and onRune(bytes, columns)
// for characters.
template <class OnEscape, class OnRune>
void walk(std::string_view line, OnEscape onEscape, OnRune onRune) {
    while (!line.empty()) {
        size_t len;
        if (line[0] == '\x1b') {
            len = escapeLength(line);
            onEscape(line.substr(0, len));
        } else {
            decodedRune d = decodeRune(line);
            len = d.state == decodedRune::status::incomplete ? line.size() : d.length;
            onRune(line.substr(0, len), d.state == decodedRune::status::ok ? runeWidth(d.rune) : 1);
        }
        line.remove_prefix(len);
    }
}

}  // namespace

int runeWidth(char32_t r) {
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
    if (r < 0x300) return 1;
    if (inRanges(zeroWidthRanges, r)) return 0;
    if (inRanges(doubleWidthRanges, r)) return 2;
    return 1;
}

int displayWidth(std::string_view line) {
    int columns = 0;
    walk(line, [](std::string_view) {}, [&](std::string_view, int w) { columns += w; });
    return columns;
}

std::string cutToWidth(std::string_view line, int width) {
    std::string out;
    out.reserve(line.size());
    int columns = 0;
    bool full = false;
    walk(
        line, [&](std::string_view esc) { out += esc; },
        [&](std::string_view bytes, int w) {
            // Once a character did not fit, nothing after it is shown (not even a narrower one).
            if (full || columns + w > width) {
                full = true;
                return;
            }
            columns += w;
            out += bytes;
        });
    return out;
}

}  // namespace varux::tui
