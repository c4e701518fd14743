#include "discovery/endpoint.h"

#include <chrono>

#include "base/ip_address.h"
#include "base/url.h"
#include "transport/run_locally.h"
#include "transport/transport.h"

namespace varux {
namespace {

// A resolver that never answers must not keep the session connecting forever;
// the dial that follows has the same bound.
constexpr auto lookupLimit = std::chrono::seconds(45);

}  // namespace

boost::asio::awaitable<Result<std::string>> asyncResolveEndpointIP(std::string serverURL) {
    auto url = parseUrl(serverURL);
    if (!url) co_return fail(url.error());
    std::string host = url->hostname();
    if (host.empty()) co_return fail("empty host");
    if (auto literal = parseIpAddress(host)) co_return literal->toString();
    auto addresses = co_await lookUpHost(host, std::chrono::steady_clock::now() + lookupLimit);
    if (!addresses) co_return fail(addresses.error());
    // The first IPv4 address, plain or IPv4-mapped, in the order the system resolver gives.
    for (const auto& ip : *addresses) {
        if (ip.isV4()) co_return ip.toString();
    }
    co_return fail("no IPv4 for endpoint");
}

Result<std::string> resolveEndpointIP(std::string_view serverURL) {
    return runLocally(asyncResolveEndpointIP(std::string(serverURL)));
}

}  // namespace varux
