/*
 * Builds and checks the text of the WebSocket upgrade. The client makes a fresh key with
 * newWebSocketKey, sends upgradeRequest, finds the end of the answer's head in its read bytes with
 * upgradeHeadEnd and passes that head with the same key to checkUpgradeResponse. The server
 * answers a request it accepted with upgradeResponse. Both sides meet in webSocketAccept, which
 * hashes the key with RFC 6455's fixed GUID.
 */
#include "session/ws_handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/text.h"

namespace varux {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view headEnd = "\r\n\r\n";

// Splits a comma-separated header value into tokens and compares each without case, so
// "keep-alive, Upgrade" matches "upgrade"; an empty or absent value matches nothing.
bool listHasToken(std::string_view value, std::string_view token) {
    for (auto item : http::token_list(value)) {
        if (boost::beast::iequals(item, token)) return true;
    }
    return false;
}

}  // namespace

Result<std::string> newWebSocketKey() {
    std::array<std::uint8_t, 16> raw{};
    // RAND_bytes reports success only with 1; any other value fails the dial instead of sending a
    // weak key.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return fail("random source failed");
    // 16 bytes encode to 22 base64 characters plus "==", 24 in all.
    return encodeBase64(raw, Base64Padding::With);
}

std::string webSocketAccept(std::string_view key) {
    std::string input(key);
    input += acceptGuid;
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    // SHA-1 of the key text followed by the GUID gives a 20-byte digest, which encodes to 27
    // characters plus one "=", 28 in all.
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return encodeBase64(digest, Base64Padding::With);
}

std::string upgradeRequest(std::string_view hostHeader, std::string_view requestTarget, std::string_view key,
                           std::string_view userAgent) {
    std::string out;
    out.append("GET ").append(requestTarget).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(hostHeader).append("\r\n");
    out.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    out.append("Sec-WebSocket-Version: 13\r\n");
    out.append("User-Agent: ").append(userAgent).append("\r\n\r\n");
    return out;
}

// Returns the offset just past the first blank line: a head whose CRLFCRLF starts at byte 116
// gives 120. Until the whole terminator has arrived there is no answer, and bytes beyond the
// offset are frames.
std::optional<std::size_t> upgradeHeadEnd(std::span<const std::uint8_t> bytes) {
    std::string_view text = asText(bytes);
    auto at = text.find(headEnd);
    if (at == std::string_view::npos) return std::nullopt;
    return at + headEnd.size();
}

// Checks run in order: a complete HTTP head, status 101, both upgrade tokens, the accept value,
// then no extension or subprotocol.
Result<void> checkUpgradeResponse(std::string_view head, std::string_view key) {
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a head only: whatever follows it is frames, not a body
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    // A head cut short leaves the header unfinished, which fails here as malformed.
    if (ec || !parser.is_header_done()) return fail("bad handshake: malformed HTTP response");
    const auto& res = parser.get();
    if (res.result_int() != 101) return fail("bad handshake: HTTP status " + std::to_string(res.result_int()));
    if (!listHasToken(res[http::field::upgrade], "websocket") ||
        !listHasToken(res[http::field::connection], "upgrade")) {
        return fail("bad handshake: no WebSocket upgrade in the response");
    }
    // A missing header reads as empty and so never equals the expected value.
    if (res[http::field::sec_websocket_accept] != webSocketAccept(key)) {
        return fail("bad handshake: wrong Sec-WebSocket-Accept");
    }
    // The request offers neither, so any such header in the answer is refused.
    if (res.count(http::field::sec_websocket_extensions) > 0 || res.count(http::field::sec_websocket_protocol) > 0) {
        return fail("bad handshake: the server chose an extension or subprotocol that was not offered");
    }
    return {};
}

std::string upgradeResponse(std::string_view key) {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    out.append("Sec-WebSocket-Accept: ").append(webSocketAccept(key)).append("\r\n\r\n");
    return out;
}

}  // namespace varux
