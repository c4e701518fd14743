/*
 * Turns a TCP stream already connected to a proxy into a tunnel to the target, as coroutines that
 * read and write on that stream. The HTTP path writes one CONNECT request and hands the reply head
 * to checkConnectReply. The SOCKS5 path sends a greeting, authenticates with user name and
 * password when the proxy asks, then sends CONNECT. Each SOCKS5 exchange is a fixed-size round
 * trip whose reply proxy_reply judges. Bytes after the HTTP reply head are an error, and SOCKS
 * reads stop at the reply's exact length, so the stream can carry the target's protocol straight
 * after.
 */
#include "transport/proxy_tunnel.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/base64.h"
#include "base/ip_address.h"
#include "base/text.h"
#include "transport/net_text.h"
#include "transport/proxy_reply.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Bytes = std::vector<std::uint8_t>;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::string basicCredentials(const parsedUrl& proxyUrl) {
    // A missing password counts as empty. Example: user "a" without a password gives "a:" and the
    // value "Basic YTo=".
    std::string pair = proxyUrl.userName() + ":" + proxyUrl.password().value_or("");
    return "Basic " + encodeBase64(asBytes(pair),
                                   Base64Padding::With);
}

std::unexpected<Error> socksFailure(std::string_view what) { return fail("socks connect: " + std::string(what)); }

std::unexpected<Error> socksFailure(std::string_view step, const boost::system::error_code& ec) {
    return socksFailure(std::string(step) + ": " + netErrorText(ec));
}

void appendShortText(Bytes& out, std::string_view text) {
    // The single length byte is why callers keep text at 255 bytes or less.
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The CONNECT request's address: IPv4 (type 1), IPv6 (type 4) or a name (type 3), then the port.
Result<Bytes> socksConnectRequest(std::string_view host, std::string_view port) {
    unsigned portNumber = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // from_chars fails on empty input or a leading sign. The end test rejects "80x" and the range
    // test rejects "70000", so only whole decimal ports 0 to 65535 pass.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535)
        return socksFailure("invalid port " + std::string(port));
    // SOCKS version 5, command 1 (CONNECT), then a reserved 0.
    Bytes request = {5, 1, 0};
    if (auto ip = parseIpAddress(host)) {
        if (ip->isV4()) {
            request.push_back(1);
            // A v4 address keeps its four bytes at the end of its 16, so only the last four are
            // sent.
            request.insert(request.end(), ip->bytes.begin() + 12, ip->bytes.end());
        } else {
            request.push_back(4);
            request.insert(request.end(), ip->bytes.begin(), ip->bytes.end());
        }
    } else {
        if (host.empty() || host.size() > 255) return socksFailure("host name must be 1 to 255 bytes");
        request.push_back(3);
        appendShortText(request, host);
    }
    // The port is sent big-endian. Example: 443 becomes 0x01, 0xBB.
    request.push_back(static_cast<std::uint8_t>(portNumber >> 8));
    request.push_back(static_cast<std::uint8_t>(portNumber & 0xff));
    return request;
}

// Writes request and reads exactly reply.size() bytes back.
asio::awaitable<Result<void>> socksRoundTrip(boost::beast::tcp_stream& proxy, std::span<const std::uint8_t> request,
                                             std::span<std::uint8_t> reply, std::string_view step) {
    if (auto [ec, n] = co_await asio::async_write(proxy, asio::buffer(request.data(), request.size()), asTuple); ec)
        co_return socksFailure(step, ec);
    // async_read fills the whole reply or fails, so a proxy that closes early surfaces as an error
    // naming the step.
    if (auto [ec, n] = co_await asio::async_read(proxy, asio::buffer(reply.data(), reply.size()), asTuple); ec)
        co_return socksFailure(step, ec);
    co_return Result<void>{};
}

// User name and password sub-negotiation.
asio::awaitable<Result<void>> socksAuthenticate(boost::beast::tcp_stream& proxy, const parsedUrl& proxyUrl) {
    std::string user = proxyUrl.userName();
    std::string password = proxyUrl.password().value_or("");
    if (user.size() > 255 || password.size() > 255) co_return socksFailure("user name or password too long");
    // Sub-negotiation version 1, then the user name and the password, each behind one length byte.
    Bytes request = {1};
    appendShortText(request, user);
    appendShortText(request, password);
    std::array<std::uint8_t, 2> reply;
    if (auto sent = co_await socksRoundTrip(proxy, request, reply, "authentication"); !sent) co_return sent;
    co_return checkSocksPasswordReply(reply);
}

}  // namespace

asio::awaitable<Result<void>> openHttpConnectTunnel(boost::beast::tcp_stream& proxy, const parsedUrl& proxyUrl,
                                                    std::string_view host, std::string_view port) {
    auto failure = [](std::string what) { return fail("proxyconnect tcp: " + what); };
    std::string authority = joinHostPort(host, port);
    // An HTTP/1.1 request (version 11) whose target is the authority form host:port, repeated in
    // Host.
    http::request<http::empty_body> request(http::verb::connect, authority, 11);
    request.set(http::field::host, authority);
    if (proxyUrl.hasUserInfo) request.set(http::field::proxy_authorization, basicCredentials(proxyUrl));
    if (auto [ec, n] = co_await http::async_write(proxy, request, asTuple); ec) co_return failure(netErrorText(ec));

    std::string received;
    auto [ec, headSize] = co_await asio::async_read_until(
        proxy, asio::dynamic_buffer(received, maxConnectReplyHead), "\r\n\r\n", asTuple);
    if (ec == asio::error::not_found) co_return failure("reply too long");
    if (ec) co_return failure(netErrorText(ec));
    if (auto reply = checkConnectReply(std::string_view(received).substr(0, headSize)); !reply) co_return reply;
    // The tunnel is ours to speak first; bytes here would be lost on the way to TLS.
    if (received.size() != headSize) co_return failure("unexpected data after the proxy's reply");
    co_return Result<void>{};
}

asio::awaitable<Result<void>> openSocks5Tunnel(boost::beast::tcp_stream& proxy, const parsedUrl& proxyUrl,
                                               std::string_view host, std::string_view port) {
    // The request is built first, so a bad port or host fails before any byte reaches the proxy.
    auto request = socksConnectRequest(host, port);
    if (!request) co_return fail(request.error());

    // Offer "no authentication", and user name and password when we have them.
    Bytes greeting = proxyUrl.hasUserInfo ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
    std::array<std::uint8_t, 2> choice;
    if (auto sent = co_await socksRoundTrip(proxy, greeting, choice, "greeting"); !sent) co_return sent;
    // A choice of {5, 2} leads to authentication and {5, 0} straight to CONNECT; any other choice
    // fails.
    auto wantsPassword = socksWantsPassword(choice, proxyUrl.hasUserInfo);
    if (!wantsPassword) co_return fail(wantsPassword.error());
    if (*wantsPassword) {
        if (auto auth = co_await socksAuthenticate(proxy, proxyUrl); !auth) co_return auth;
    }

    std::array<std::uint8_t, socksReplyHeadSize> head;
    // Only the first five reply bytes are read here. The address type and, for a name, its length
    // fix how many bytes remain.
    if (auto sent = co_await socksRoundTrip(proxy, *request, head, "connect"); !sent) co_return sent;
    auto replySize = socksConnectReplySize(head);
    if (!replySize) co_return fail(replySize.error());
    // Skip the rest of the bound address and port that the proxy reports.
    Bytes bound(*replySize - head.size());
    // Example: an IPv4 reply is 10 bytes, so 5 more are read and dropped; a name of length L
    // leaves L + 2.
    if (auto [ec, n] = co_await asio::async_read(proxy, asio::buffer(bound), asTuple); ec)
        co_return socksFailure("connect", ec);
    co_return Result<void>{};
}

}  // namespace varux
