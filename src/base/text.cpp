/*
 * Validates and decodes UTF-8 one sequence at a time with utf8SequenceAt, which printable and
 * trimView both build on. printable copies well-formed characters and turns control characters and
 * undecodable bytes into backslash escapes. trimView walks inward from both ends while the decoded
 * characters are white space. The case helpers work byte by byte and change only ASCII letters, so
 * the bytes of multi-byte sequences pass through unchanged.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace varux {
namespace {

bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 through U+200A form the one contiguous run in the set, so they are checked as
            // a range instead of listed.
            return c >= 0x2000 && c <= 0x200A;
    }
}

void appendEscape(std::string& out, char kind, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    // Emits digits hex digits, most significant first: value 0x1B with digits 2 uses shifts 4 then
    // 0, giving "\x1b".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t c;
        size_t len = utf8SequenceAt(s, i, c);
        // Length 0 means s[i] does not start a well-formed sequence: only that one byte is escaped
        // and decoding resumes at the next, so 0xFF becomes "\xff".
        if (len == 0) {
            appendEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    appendEscape(out, 'x', static_cast<unsigned>(c), 2);
                } else if (c >= 0x80 && c <= 0x9F) {
                    appendEscape(out, 'u', static_cast<unsigned>(c), 4);
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    return out;
}

size_t utf8SequenceAt(std::string_view s, size_t i, char32_t& out) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    size_t len;
    char32_t min;
    // i must be below s.size(), because s[i] is read before any length check.
    if (lead < 0x80) { out = lead; return 1; }
    if (lead >= 0xC2 && lead <= 0xDF) { len = 2; min = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { len = 3; min = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { len = 4; min = 0x10000; }
    else return 0;
    if (i + len > s.size()) return 0;
    // The lead byte keeps 7 - len payload bits: for C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
    // 0xE9.
    char32_t c = lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // min rejects overlong forms that the lead-byte ranges let through, such as E0 80 80 decoding
    // to 0.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    out = c;
    return len;
}

std::string_view trimView(std::string_view s) {
    // Leading: decode forward.
    size_t start = 0;
    while (start < s.size()) {
        char32_t c;
        size_t len = utf8SequenceAt(s, start, c);
        if (len == 0 || !isWhiteSpace(c)) break;
        start += len;
    }
    // Trailing: step back to the start of each sequence (at most 3 continuation bytes).
    size_t end = s.size();
    while (end > start) {
        size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<uint8_t>(s[begin]) & 0xC0) == 0x80) --begin;
        char32_t c;
        size_t len = utf8SequenceAt(s, begin, c);
        // A decode that does not end exactly at end, such as one from a stray continuation byte,
        // stops the trim, so no partial sequence is removed.
        if (len != end - begin || !isWhiteSpace(c)) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

bool isBlank(std::string_view s) { return trimView(s).empty(); }

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return out;
}

std::string toUpperAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
    return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

}  // namespace varux
