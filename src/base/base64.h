// Base64 with the standard alphabet (RFC 4648), strict: no white space, no
// stray padding, no other alphabet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

enum class Base64Padding { With, Without };

std::string encodeBase64(std::span<const std::uint8_t> data, Base64Padding padding);
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64Padding padding);

}  // namespace varux
