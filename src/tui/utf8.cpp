/*
 * Converts between UTF-8 bytes and code points. decodeRune reads one sequence and reports ok,
 * incomplete or invalid, together with the bytes taken. decodeRunes loops over it, keeps valid
 * runes and steps one byte past each invalid one. appendRune and encodeRunes write code points
 * back as one to four bytes.
 */
#include "tui/utf8.h"

#include <cstdint>

namespace varux::tui {

decodedRune decodeRune(std::string_view s) {
    using enum decodedRune::status;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t lead = byte(0);
    if (lead < 0x80) return {ok, lead, 1};
    // Leads 0x80–0xC1 are continuation bytes or could only start overlong two-byte forms, and no
    // lead is 0xF8 or above, so all of these give length 0.
    size_t len = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (len == 0) return {invalid, 0, 1};
    // Keeps the lead's payload bits: for the three-byte lead 0xE2, 0x7F >> 3 is 0x0F, which gives
    // 2.
    char32_t rune = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        // Running out of input before any bad byte reports incomplete, with the number of bytes
        // read so far.
        if (i >= s.size()) return {incomplete, 0, i};
        if ((byte(i) & 0xC0) != 0x80) return {invalid, 0, 1};
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (rune < smallest[len] || (rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) {
        return {invalid, 0, 1};
    }
    return {ok, rune, len};
}

void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::string encodeRunes(const std::vector<char32_t>& runes) {
    std::string out;
    // Reserves one byte per rune, the minimum; multibyte runes make the string grow further.
    out.reserve(runes.size());
    for (char32_t r : runes) appendRune(out, r);
    return out;
}

std::vector<char32_t> decodeRunes(std::string_view s) {
    std::vector<char32_t> runes;
    runes.reserve(s.size());
    while (!s.empty()) {
        decodedRune d = decodeRune(s);
        if (d.state == decodedRune::status::ok) runes.push_back(d.rune);
        // An incomplete tail is dropped whole, which ends the loop.
        s.remove_prefix(d.state == decodedRune::status::incomplete ? s.size() : d.length);
    }
    return runes;
}

}  // namespace varux::tui
