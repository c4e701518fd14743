/*
 * GET client over Beast coroutines. asyncHttpGet fixes one deadline; follow parses the URL,
 * rejects header values with control characters, then loops: sendOnce opens a new TLS or TCP
 * connection through connectTransport for each hop, and exchange writes the request and reads the
 * answer's head, reading the body only for a 2xx status and feeding each piece to the consumer. A
 * redirect with a Location is resolved against the current URL, Authorization is dropped when the
 * new host is neither the same nor a subdomain, and the loop gives up after maxRedirects.
 */
#include "transport/http_get.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.h"
#include "base/url.h"
#include "transport/net_text.h"
#include "transport/run_locally.h"
#include "transport/transport.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Deadline = std::chrono::steady_clock::time_point;
using Headers = std::vector<std::pair<std::string, std::string>>;
// With this token each co_await yields an (error_code, size) tuple instead of throwing, so every
// failure becomes a Result.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// 1 MiB: a larger response head fails the read.
constexpr std::size_t maxResponseHeader = 1 << 20;

// One request and the start of its answer.
struct requestHop {
    int status = 0;
    // Empty when the answer has no Location, which ends redirect following.
    std::string location;
    std::string body;
};

// What we name a URL in error texts: without user information, which may hold a password.
std::string urlForErrors(parsedUrl url) {
    // Clears user information on the copy only, so the caller's URL is unchanged.
    url.hasUserInfo = false;
    url.userInfo.clear();
    return url.toString();
}

// Other 3xx answers, such as 300 or 304, are returned as they are.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// "api.example.com" under "example.com" is true; "badexample.com" is false because of the required
// dot; the reverse direction is false too. Case is ignored.
bool isSameHostOrSubdomain(std::string_view host, std::string_view previous) {
    std::string sub = toLowerAscii(host), parent = toLowerAscii(previous);
    if (sub == parent) return true;
    if (sub.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal has no subdomains
    return sub.ends_with("." + parent);
}

// Credentials must not follow a redirect to a host that did not ask for them.
void dropCredentials(Headers& headers) {
    // Removes every Authorization header whatever its case; headers persist across hops, so once
    // dropped it stays dropped for the rest of the chain.
    std::erase_if(headers, [](const auto& h) { return equalsIgnoreCaseAscii(h.first, "Authorization"); });
}

// A header value with a control character would end the header early and let
// the rest pose as headers of its own.
Result<void> checkHeaderValues(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        for (unsigned char c : value) {
            // Rejects bytes below 0x20 other than tab, and DEL: "a\r\nX: y" fails at the CR. Bytes
            // 0x80 and above pass.
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return fail("net/http: invalid header field value for \"" + name + "\"");
        }
    }
    return {};
}

// Each round points the buffer body at the 4096-byte piece; what the read filled is 4096 minus
// what remains, so 3096 left means 1000 bytes. need_buffer only says the piece is full. Stops
// early, leaving the rest unread, once the consumer returns true.
template <class Stream>
asio::awaitable<Result<void>> readBody(Stream& stream, boost::beast::flat_buffer& buffer,
                                       http::response_parser<http::buffer_body>& parser, const BodyConsumer& consume,
                                       std::string& body) {
    std::array<char, 4096> piece;
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asTuple);
        if (ec && ec != http::error::need_buffer) co_return fail(netErrorText(ec));
        std::string_view got(piece.data(), piece.size() - parser.get().body().size);
        body += got;
        if (consume(got)) break;
    }
    co_return Result<void>{};
}

template <class Stream>
asio::awaitable<Result<requestHop>> exchange(Stream& stream, const parsedUrl& url, const Headers& headers,
                                      const BodyConsumer& consume) {
    // Version 11 means HTTP/1.1.
    http::request<http::empty_body> request(http::verb::get, url.requestTarget(), 11);
    request.set(http::field::host, url.host);
    // set replaces a header of the same name, so of duplicate names only the last is sent.
    for (const auto& [name, value] : headers) request.set(name, value);
    if (auto [ec, n] = co_await http::async_write(stream, request, asTuple); ec) co_return fail(netErrorText(ec));

    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(maxResponseHeader);
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asTuple); ec)
        co_return fail(netErrorText(ec));
    requestHop hop;
    hop.status = parser.get().result_int();
    hop.location = std::string(parser.get()[http::field::location]);
    // Only a successful answer's body is of interest; the others are judged by their status.
    if (hop.status >= 200 && hop.status <= 299) {
        if (auto read = co_await readBody(stream, buffer, parser, consume, hop.body); !read) co_return fail(read.error());
    }
    co_return hop;
}

asio::awaitable<Result<requestHop>> sendOnce(const parsedUrl& url, const Headers& headers, const BodyConsumer& consume,
                                      Deadline deadline) {
    if (url.scheme != "http" && url.scheme != "https")
        co_return fail("unsupported protocol scheme \"" + url.scheme + "\"");
    if (url.host.empty()) co_return fail("no Host in request URL");
    // An absent port defaults by scheme: 443 for https, 80 for http.
    std::string port = url.port().empty() ? (url.scheme == "https" ? "443" : "80") : url.port();
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    transportTarget target{url.scheme, url.hostname(), port};
    auto transport = co_await connectTransport(target, deadline);
    if (!transport) co_return fail(transport.error());
    // The transport is either a TlsStream or a TcpStream; the same exchange runs on both.
    if (auto* tls = std::get_if<TlsStream>(&*transport)) co_return co_await exchange(*tls, url, headers, consume);
    co_return co_await exchange(std::get<TcpStream>(*transport), url, headers, consume);
}

asio::awaitable<Result<httpResponse>> follow(httpGetRequest request, const BodyConsumer& consume, Deadline deadline) {
    auto url = parseUrl(request.url);
    if (!url) co_return fail(url.error());
    Headers headers = std::move(request.headers);
    if (auto valid = checkHeaderValues(headers); !valid) co_return fail(valid.error());
    // redirects counts the hops already followed: with maxRedirects 10, ten redirects are followed
    // and an eleventh redirect answer fails; with 0 the first one fails.
    for (int redirects = 0;; ++redirects) {
        // Names the URL of the current hop, not the first one.
        auto getError = [&](Error cause) { return fail(wrap("Get \"" + urlForErrors(*url) + "\"", std::move(cause))); };
        auto hop = co_await sendOnce(*url, headers, consume, deadline);
        if (!hop) co_return getError(hop.error());
        // A redirect without a Location is returned as a response with its own status.
        if (!isRedirect(hop->status) || hop->location.empty()) co_return httpResponse{hop->status, std::move(hop->body)};
        if (redirects == request.maxRedirects)
            co_return getError(Error("stopped after " + std::to_string(request.maxRedirects) + " redirects"));
        auto next = resolveReference(*url, hop->location);
        if (!next) co_return getError(wrap("failed to parse Location header", next.error()));
        // Compared with the previous hop's host, not the first one's.
        if (!isSameHostOrSubdomain(next->hostname(), url->hostname())) dropCredentials(headers);
        url = std::move(next);
    }
}

}  // namespace

asio::awaitable<Result<httpResponse>> asyncHttpGet(httpGetRequest request, BodyConsumer consume) {
    // One deadline for connecting, every hop and reading, passed down unchanged.
    auto deadline = std::chrono::steady_clock::now() + request.timeout;
    co_return co_await follow(std::move(request), consume, deadline);
}

Result<httpResponse> httpGet(const httpGetRequest& request, const BodyConsumer& consume) {
    return runLocally(asyncHttpGet(request, consume));
}

}  // namespace varux
