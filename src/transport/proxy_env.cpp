/*
 * Chooses the proxy for a target from environment variables. fromProcess reads each variable by
 * its upper-case name and then by its lower-case name. proxyFor takes the HTTPS variable for https
 * and wss and the HTTP variable otherwise, and gives none when it is unset or when the target
 * bypasses proxies: localhost and loopback addresses always do, others when a NO_PROXY entry
 * matches. A proxy value without a scheme is read as http.
 */
#include "transport/proxy_env.h"

#include <charconv>
#include <cstdlib>

#include "base/ip_address.h"
#include "base/text.h"

namespace varux {
namespace {

struct ipNetwork {
    ipAddress base;
    int bits;  // prefix length over the 16-byte form

    // Compares the first bits bits of the 16-byte forms; 0 bits matches every address.
    bool contains(const ipAddress& ip) const {
        for (int i = 0; i < bits; ++i) {
            int mask = 0x80 >> (i % 8);
            if ((base.bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
        }
        return true;
    }
};

// "10.0.0.0/8" or "fd00::/8".
std::optional<ipNetwork> parseCidr(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view addr = text.substr(0, slash);
    std::string_view bitsText = text.substr(slash + 1);
    auto ip = parseIpAddress(addr);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!ip || bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size()) return std::nullopt;
    bool v4 = addr.find(':') == std::string_view::npos;
    if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
    return ipNetwork{*ip, v4 ? bits + 96 : bits};
}

struct hostAndPort {
    std::string host;
    std::string port;
};

// "host:port" or "[v6]:port"; anything without a port is all host.
hostAndPort splitEntry(std::string_view entry) {
    if (entry.starts_with('[')) {
        auto close = entry.find("]:");
        if (close != std::string_view::npos)
            return {std::string(entry.substr(1, close - 1)), std::string(entry.substr(close + 2))};
        return {std::string(entry), {}};
    }
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.substr(0, colon).find(':') != std::string_view::npos)
        return {std::string(entry), {}};
    return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

// One NO_PROXY entry: "*", a CIDR network, an IP with optional port, or a
// domain with optional port. "example.com" matches the name and its
// subdomains, ".example.com" and "*.example.com" only the subdomains.
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<ipAddress>& ip,
                  std::string_view port) {
    // Tried in order: "*", a CIDR network, an IP entry that compares only with an IP target, then
    // a domain, which never matches an IP target.
    if (entry == "*") return true;
    if (auto network = parseCidr(entry)) return ip && network->contains(*ip);
    auto [entryHost, entryPort] = splitEntry(entry);
    if (entryHost.empty()) return false;
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseIpAddress(entryHost)) return ip && *entryIp == *ip && portMatches;
    if (ip) return false;
    std::string_view domain = entryHost;
    // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com";
    // "example.com" matches both. A port in the entry must equal the target's.
    if (domain.starts_with("*.")) domain.remove_prefix(1);
    bool matchesItself = !domain.starts_with('.');
    if (matchesItself ? (host == domain || host.ends_with("." + std::string(domain))) : host.ends_with(domain))
        return portMatches;
    return false;
}

bool bypassesProxy(std::string_view noProxy, std::string_view targetHost, std::string_view port) {
    // Target and entries are trimmed and lower-cased, so matching ignores case and surrounding
    // spaces.
    std::string host = toLowerAscii(trimView(targetHost));
    auto ip = parseIpAddress(host);
    if (host == "localhost" || (ip && ip->isLoopback())) return true;
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        std::string entry = toLowerAscii(trimView(noProxy.substr(0, comma)));
        // substr up to npos takes the rest of the list; empty entries such as those from ",," are
        // skipped.
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (!entry.empty() && entryMatches(entry, host, ip, port)) return true;
    }
    return false;
}

Result<parsedUrl> parseProxyUrl(const proxyVariable& var) {
    auto url = parseUrl(var.value);
    if (!url || url->scheme.empty() || url->host.empty()) url = parseUrl("http://" + var.value);
    // The error names the variable, not its value.
    if (!url || url->host.empty()) return fail("invalid proxy address in " + var.name);
    return url;
}

proxyVariable readVariable(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = std::getenv(name);
        // The upper-case name wins; an empty value counts as unset. With neither set, the
        // upper-case name comes back with an empty value.
        if (value != nullptr && *value != '\0') return {name, value};
    }
    return {upper, {}};
}

}  // namespace

proxyEnvironment proxyEnvironment::fromProcess() {
    return {readVariable("HTTP_PROXY", "http_proxy"), readVariable("HTTPS_PROXY", "https_proxy"),
            readVariable("NO_PROXY", "no_proxy").value};
}

Result<std::optional<parsedUrl>> proxyFor(const proxyEnvironment& env, std::string_view scheme, std::string_view host,
                                    std::string_view port) {
    // Any scheme other than https or wss, such as http or ws, uses the HTTP variable.
    const proxyVariable& var = (scheme == "wss" || scheme == "https") ? env.httpsProxy : env.httpProxy;
    // An unset variable returns before parsing, so an invalid proxy value fails only when it would
    // be used.
    if (var.value.empty() || bypassesProxy(env.noProxy, host, port)) return std::nullopt;
    auto url = parseProxyUrl(var);
    if (!url) return fail(url.error());
    return std::optional<parsedUrl>(std::move(*url));
}

}  // namespace varux
