/*
 * Encodes and decodes base64 by hand. Encoding packs three bytes into 24 bits and emits four 6-bit
 * symbols. Decoding checks the length and padding first, then shifts 6 bits per symbol into an
 * accumulator and takes out each full byte.
 */
#include "base/base64.h"

#include <array>

namespace varux {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte value to its 6-bit symbol value, or -1 for bytes outside the alphabet, so the
// decoder rejects them with one lookup.
constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto decodeTable = makeDecodeTable();

Error illegalAt(size_t pos) { return Error("illegal base64 data at input byte " + std::to_string(pos)); }

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> data, Base64Padding padding) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 0x3F];
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        unsigned v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        if (rest == 2) out += alphabet[(v >> 6) & 0x3F];
        // One leftover byte gives two symbols plus "==", and two leftover bytes give three symbols
        // plus "=".
        if (padding == Base64Padding::With) out.append(3 - rest, '=');
    }
    return out;
}

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64Padding padding) {
    // Split off the padding; with padding required, the text is whole quads.
    size_t dataLen = text.size();
    if (padding == Base64Padding::With) {
        if (text.size() % 4 != 0) return fail(illegalAt(text.size() / 4 * 4));
        while (dataLen > 0 && text.size() - dataLen < 2 && text[dataLen - 1] == '=') --dataLen;
    }
    // A lone symbol in the last quad carries only 6 bits, less than one byte; for example, 5 data
    // symbols can never decode.
    if (dataLen % 4 == 1) return fail(illegalAt(dataLen - 1));
    // At most two '=' are stripped, and their count must be exactly what the data length needs: 6
    // data symbols need (4 - 2) % 4 = 2.
    if (padding == Base64Padding::With && text.size() - dataLen != (4 - dataLen % 4) % 4) {
        return fail(illegalAt(dataLen));
    }

    std::vector<std::uint8_t> out;
    out.reserve(dataLen * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < dataLen; ++i) {
        int v = decodeTable[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail(illegalAt(i));
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Bits left below a full byte at the end are dropped, and their value is not checked.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

}  // namespace varux
