// Text helpers shared by every module. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varux {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// True when nothing is left after trimming.
bool isBlank(std::string_view s);

// Code point and length (1 to 4) of the well-formed UTF-8 sequence at s[i]: no
// overlongs, no surrogates, nothing above U+10FFFF. Length 0 when there is none.
size_t utf8SequenceAt(std::string_view s, size_t i, char32_t& out);

// The text with every control character made visible, for logs and the screen: C0
// controls, DEL and ESC as "\n", "\x1b" and the like, C1 controls as "\u0085", and bytes
// that are not valid UTF-8 as "\xNN" (so no C1 byte passes either). Everything else,
// letters outside ASCII included, stays.
std::string printable(std::string_view s);

// ASCII-only case mapping and comparison (keys, schemes, host names).
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// The same memory seen as bytes or as text, for messages that are both.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace varux
