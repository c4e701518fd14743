/*
 * Finds the node to dial by querying the coordinator that runs on the configured server's host.
 * Two things come from the server URL: a selector, which is the path segment after "/server/", and
 * a base made of scheme and host, with ws and wss turned into http and https.
 * asyncResolveDirectWSURL joins them into an authorized GET, stops reading the body once one
 * complete JSON value has arrived, and hands that body to decodeResolveNodeReply.
 * resolveDirectWSURL runs the same coroutine to its end on a loop of its own.
 */
#include "discovery/coordinator.h"

#include <chrono>
#include <memory>

#include <boost/json/stream_parser.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "transport/http_get.h"
#include "transport/run_locally.h"
#include "transport/user_agent.h"

namespace varux {
namespace {

// The marker is matched in any letter case.
constexpr std::string_view selectorMarker = "/server/";
constexpr std::string_view defaultSelector = "great";
constexpr auto resolveTimeout = std::chrono::seconds(15);

std::size_t findIgnoringCase(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (equalsIgnoreCaseAscii(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// Says "enough" once the body holds its first complete JSON value, or
// something that can never become one, so that nothing beyond it is read.
BodyConsumer untilFirstJsonValue() {
    // Invalid UTF-8 inside strings is not treated as an error, so it neither ends the read early
    // nor fails it. The parser sits behind a shared_ptr so that every copy of the consumer feeds
    // the same parser.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    auto parser = std::make_shared<boost::json::stream_parser>(boost::json::storage_ptr(), options);
    return [parser](std::string_view piece) {
        boost::system::error_code ec;
        parser->write_some(piece.data(), piece.size(), ec);
        return ec || parser->done();
    };
}

}  // namespace

Result<resolvedNode> decodeResolveNodeReply(std::string_view body) {
    resolveNodeResponse payload;
    const jsonField fields[] = {
        {"ok", &payload.OK},
        {"ws_url", &payload.WSURL},
        {"node_id", &payload.NodeID},
        {"node_pubkey", &payload.NodePubKey},
        {"error", &payload.Error},
        {"selector", &payload.Selector},
    };
    // Trailing bytes are ignored because the last piece read may reach past the first value.
    if (auto decoded = decodeJsonObject(body, fields, JsonTrailing::Ignore); !decoded) return fail(decoded.error());
    // If ok is false or ws_url is blank, the call fails with the coordinator's error text, or with
    // "resolve failed" when it sent none. Selector is decoded but not used.
    if (!payload.OK || isBlank(payload.WSURL)) return fail(payload.Error.empty() ? "resolve failed" : payload.Error);
    return resolvedNode{trim(payload.WSURL), trim(payload.NodeID), trim(payload.NodePubKey)};
}

std::string extractSelector(std::string_view serverURL) {
    auto marker = findIgnoringCase(serverURL, selectorMarker);
    if (marker == std::string_view::npos) return std::string(defaultSelector);
    // Only the segment up to the next slash counts, and it is trimmed and lowercased: "/server/ Eu
    // /more" gives "eu". When that segment is empty the default applies.
    std::string_view rest = serverURL.substr(marker + selectorMarker.size());
    std::string_view candidate = trimView(rest.substr(0, rest.find('/')));
    if (candidate.empty()) return std::string(defaultSelector);
    return toLowerAscii(candidate);
}

std::string resolveCoordinatorBase(std::string_view serverURL) {
    // The first occurrence wherever it stands, as written: "WSS://" stays and
    // later fails as a scheme the HTTP client does not speak.
    std::string raw = trim(serverURL);
    replaceFirst(raw, "wss://", "https://");
    replaceFirst(raw, "ws://", "http://");
    auto url = parseUrl(raw);
    // Only scheme and host are kept; path and query are dropped. An unparsable URL gives "", which
    // the caller reports as invalid.
    if (!url || url->scheme.empty() || url->host.empty()) return "";
    return url->scheme + "://" + url->host;
}

boost::asio::awaitable<Result<resolvedNode>> asyncResolveDirectWSURL(std::string serverURL, std::string token) {
    std::string selector = extractSelector(serverURL);
    std::string base = resolveCoordinatorBase(serverURL);
    if (base.empty()) co_return fail("invalid coordinator base url");
    httpGetRequest request{
        .url = base + "/client/api/resolve-node?selector=" + selector,  // the selector goes in unescaped
        .headers = {{"Authorization", "Bearer " + trim(token)}, {"User-Agent", browserUserAgent()}},
        .timeout = resolveTimeout,
    };
    BodyConsumer consume = untilFirstJsonValue();  // named: g++ 12 destroys temporaries inside a co_await twice
    auto response = co_await asyncHttpGet(std::move(request), std::move(consume));
    if (!response) co_return fail(response.error());
    // Any status outside 2xx fails with just the code, and the body is not examined.
    if (response->status < 200 || response->status > 299)
        co_return fail("resolve http " + std::to_string(response->status));
    co_return decodeResolveNodeReply(response->body);
}

Result<resolvedNode> resolveDirectWSURL(std::string_view serverURL, std::string_view token) {
    // The views are copied into owned strings because the coroutine keeps its own parameters.
    return runLocally(asyncResolveDirectWSURL(std::string(serverURL), std::string(token)));
}

}  // namespace varux
