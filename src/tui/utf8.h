// UTF-8 decoding and encoding for the terminal layer: keys arrive as bytes, fields edit runes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varux::tui {

struct decodedRune {
    enum class status { ok, incomplete, invalid };
    status state = status::invalid;
    char32_t rune = 0;
    size_t length = 1;  // bytes taken; 1 for an invalid byte
};

// Decodes the sequence at the start of s (s must not be empty). "incomplete" means s ends
// inside a sequence that more bytes could still complete.
decodedRune decodeRune(std::string_view s);

void appendRune(std::string& out, char32_t rune);
std::string encodeRunes(const std::vector<char32_t>& runes);

// Invalid bytes are skipped.
std::vector<char32_t> decodeRunes(std::string_view s);

}  // namespace varux::tui
