// How addresses and network errors are written in requests and error texts.
// Include from .cpp files only.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>

namespace varux {

// "host:port", with an IPv6 literal in brackets.
inline std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string h(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::string(port);
}

// A passed deadline reads "i/o timeout" rather than Beast's "The socket was closed due to a timeout".
inline std::string netErrorText(const boost::system::error_code& ec) {
    if (ec == boost::beast::error::timeout) return "i/o timeout";
    return ec.message();
}

}  // namespace varux
