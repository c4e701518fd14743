#include "discovery/endpoint.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ip_address.h"
#include "base/url.h"

namespace varux {
namespace {

std::string resolverErrorText(int code) {
#ifdef EAI_SYSTEM
    if (code == EAI_SYSTEM) return std::strerror(errno);
#endif
    return gai_strerror(code);
}

// The first IPv4 address, plain or IPv4-mapped, in the order the system resolver gives.
Result<std::string> firstIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return fail(resolverErrorText(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        IpAddress ip;
        if (entry->ai_family == AF_INET) {
            const auto& addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            ip = IpAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&addr), 4});
        } else if (entry->ai_family == AF_INET6) {
            const auto& addr = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            ip = IpAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&addr), 16});
        } else {
            continue;
        }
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
