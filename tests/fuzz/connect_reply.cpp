// An HTTP proxy's reply to CONNECT, cut where the tunnel cuts it: at the first
// empty line, at most the reply limit. What it says about a refusal goes into our
// error text, so it carries no line breaks or terminal controls.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "transport/proxy_reply.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    std::string_view received(reinterpret_cast<const char*>(data), std::min(size, maxConnectReplyHead));
    size_t end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    auto reply = checkConnectReply(received.substr(0, end + 4));
    if (reply) return 0;
    const std::string& text = reply.error().message();
    fuzz::require(std::none_of(text.begin(), text.end(),
                               [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }),
                  "an error text has no control characters");
    return 0;
}
