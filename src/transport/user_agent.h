// The browser-style User-Agent that the WebSocket dial and the coordinator request send.
#pragma once

#include <string>
#include <string_view>

namespace varux {

inline std::string firefoxUserAgentByPlatform(std::string_view platform, std::string_view version) {
    return "Mozilla/5.0 (" + std::string(platform) + "; rv:" + std::string(version) + ") Gecko/20100101 Firefox/" +
           std::string(version);
}

inline const std::string& browserUserAgent() {
    static const std::string value = firefoxUserAgentByPlatform("Windows NT 10.0; Win64; x64", "147.0");
    return value;
}

}  // namespace varux
