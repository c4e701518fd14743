#include "discovery/endpoint.h"

#include <chrono>

#include "base/ip_address.h"
#include "base/url.h"
#include "transport/host_lookup.h"

namespace varux {
namespace {

// A resolver that never answers must not keep the session connecting forever;
// the dial that follows has the same bound.
constexpr auto lookupLimit = std::chrono::seconds(45);

// The first IPv4 address, plain or IPv4-mapped, in the order the system resolver gives.
Result<std::string> firstIpv4(const std::string& host) {
    auto lookup = HostLookup::start(host, nullptr);
    if (!lookup) return fail(lookup.error());
    auto addresses = (*lookup)->waitUntil(std::chrono::steady_clock::now() + lookupLimit);
    if (!addresses) return fail(addresses.error());
    for (const auto& ip : *addresses) {
        if (ip.isV4()) return ip.toString();
    }
    return fail("no IPv4 for endpoint");
}

}  // namespace

Result<std::string> resolveEndpointIP(std::string_view serverURL) {
    auto url = parseUrl(serverURL);
    if (!url) return fail(url.error());
    std::string host = url->hostname();
    if (host.empty()) return fail("empty host");
    if (auto literal = parseIpAddress(host)) return literal->toString();
    return firstIpv4(host);
}

}  // namespace varux
