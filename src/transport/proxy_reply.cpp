/*
 * Judges proxy replies from bytes the caller has already read, and does no I/O of its own.
 * checkConnectReply parses an HTTP CONNECT reply head with Beast. The three SOCKS5 checks take, in
 * handshake order, the method choice, the password sub-negotiation reply and the first five bytes
 * of the CONNECT reply.
 */
#include "transport/proxy_reply.h"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace varux {
namespace {

namespace http = boost::beast::http;

std::unexpected<Error> connectFailure(std::string_view what) { return fail("proxyconnect tcp: " + std::string(what)); }

std::unexpected<Error> socksFailure(std::string_view what) { return fail("socks connect: " + std::string(what)); }

// Gives the CONNECT reply code its text; any code outside 1 to 8 shares one generic text.
const char* socksReplyText(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown reply code";
    }
}

}  // namespace

Result<void> checkConnectReply(std::string_view head) {
    // The size is checked before parsing starts, so an oversized head fails with its own text and
    // not a parser error.
    if (head.size() > maxConnectReplyHead) return connectFailure("reply too long");
    http::response_parser<http::empty_body> parser;
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec && ec != http::error::need_more) return connectFailure(ec.message());
    // The head must hold a complete header with nothing after it. need_more (the head ended
    // early), an unfinished header or bytes the parser did not take all fail as "malformed reply".
    if (ec || !parser.is_header_done() || used != head.size()) return connectFailure("malformed reply");
    const auto& reply = parser.get();
    if (reply.result_int() != 200)
        return connectFailure(std::to_string(reply.result_int()) + " " + std::string(reply.reason()));
    return {};
}

Result<bool> socksWantsPassword(std::span<const std::uint8_t, 2> choice, bool offeredPassword) {
    if (choice[0] != 5) return socksFailure("not a SOCKS5 proxy");
    // Example: {5, 0} yields false. {5, 2} yields true only when credentials were offered;
    // otherwise it falls through and fails.
    if (choice[1] == 2 && offeredPassword) return true;
    if (choice[1] != 0) return socksFailure("no acceptable authentication methods");
    return false;
}

Result<void> checkSocksPasswordReply(std::span<const std::uint8_t, 2> reply) {
    if (reply[1] != 0) return socksFailure("user name and password authentication failed");
    return {};
}

Result<std::size_t> socksConnectReplySize(std::span<const std::uint8_t, socksReplyHeadSize> head) {
    if (head[1] != 0) return socksFailure(socksReplyText(head[1]));
    constexpr std::size_t fixed = 4, port = 2;  // version, code, reserved, type; then the bound port
    switch (head[3]) {
        case 1: return fixed + 4 + port;
        case 4: return fixed + 16 + port;
        // Example: head[4] = 11 gives 4 + 1 + 11 + 2 = 18 bytes in all. IPv4 gives 10 and IPv6
        // gives 22.
        case 3: return fixed + 1 + head[4] + port;  // a name: its length byte, then the name
        default: return socksFailure("unknown address type in reply");
    }
}

}  // namespace varux
