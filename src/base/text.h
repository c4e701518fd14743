// Text helpers shared by every module. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace varux {

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// True when nothing is left after trimming.
bool isBlank(std::string_view s);

// ASCII-only case mapping and comparison (keys, schemes, host names).
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

}  // namespace varux
