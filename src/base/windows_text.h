// Text conversions at the edge of the Windows API (UTF-16 there, UTF-8 here).
#pragma once

#include <string>
#include <string_view>

namespace varux {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a GetLastError code.
std::string windowsErrorText(unsigned long code);

}  // namespace varux
