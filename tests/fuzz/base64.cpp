// Strict base64, with and without padding: any bytes read back from their
// encoding, and an accepted text is exactly as long as the encoding of what it
// decodes to (no stray padding, nothing skipped).
#include <cstdint>
#include <span>
#include <string_view>

#include "base/base64.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    std::span<const std::uint8_t> bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto padding : {Base64Padding::With, Base64Padding::Without}) {
        auto back = decodeBase64(encodeBase64(bytes, padding), padding);
        fuzz::require(back && std::ranges::equal(*back, bytes), "bytes read back from their encoding");
        if (auto decoded = decodeBase64(text, padding))
            fuzz::require(encodeBase64(*decoded, padding).size() == text.size(), "an accepted text is canonical in length");
    }
    return 0;
}
