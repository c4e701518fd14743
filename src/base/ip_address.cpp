/*
 * Holds every address as 16 bytes, mapping IPv4 into the ::ffff: prefix, and parses text through
 * the platform's inet_pton. Formats IPv4 as dotted decimal, or IPv6 as hexadecimal groups with the
 * longest zero run compressed.
 */
#include "base/ip_address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstring>

namespace varux {
namespace {

constexpr std::uint8_t v4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Start and length of the longest run of zero groups (the first on a tie), or length 0.
std::pair<int, int> longestZeroRun(const std::array<unsigned, 8>& groups) {
    // For groups 1,0,0,2,0,0,0,3 the runs are at 1 with length 2 and at 4 with length 3, so it
    // returns {4,3}; the strict > keeps the first of equal runs.
    int bestStart = 0, bestLen = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) bestStart = i, bestLen = j - i;
        // Skips past a whole zero run at once, or steps one group past a nonzero group.
        i = j == i ? i + 1 : j;
    }
    return {bestStart, bestLen};
}

// inet_pton is strict the way we want: no leading zeros in IPv4 parts (also
// inside IPv6), no zones, no brackets, no blanks.
bool presentationToBytes(int family, std::string_view text, std::uint8_t* raw) {
    // An embedded NUL would end the C string early and leave the trailing text unchecked, so it is
    // refused.
    if (text.find('\0') != std::string_view::npos) return false;
    return inet_pton(family, std::string(text).c_str(), raw) == 1;
}

}  // namespace

// Any other size leaves all 16 bytes zero, which is the IPv6 unspecified address "::".
ipAddress ipAddress::fromBytes(std::span<const std::uint8_t> raw) {
    ipAddress ip;
    if (raw.size() == 4) {
        std::memcpy(ip.bytes.data(), v4MappedPrefix, sizeof v4MappedPrefix);
        std::memcpy(&ip.bytes[12], raw.data(), 4);
    } else if (raw.size() == 16) {
        std::memcpy(ip.bytes.data(), raw.data(), 16);
    }
    return ip;
}

bool ipAddress::isV4() const { return std::memcmp(bytes.data(), v4MappedPrefix, sizeof v4MappedPrefix) == 0; }

bool ipAddress::isLoopback() const {
    static constexpr std::array<std::uint8_t, 16> v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (isV4() && bytes[12] == 127) || bytes == v6Loopback;
}

std::string ipAddress::toString() const {
    char text[INET6_ADDRSTRLEN];
    if (isV4()) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return text;
    }
    std::array<unsigned, 8> groups;
    for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    auto [zeroStart, zeroLen] = longestZeroRun(groups);
    if (zeroLen < 2) zeroLen = 0;  // a single zero group stays "0"
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (zeroLen != 0 && i == zeroStart) {
            out += "::";
            // Jumps to the run's last group, and the loop's ++i then moves past it. The next group
            // adds no colon because out ends with ':', so 2001,db8,0,0,0,0,0,1 becomes
            // "2001:db8::1".
            i += zeroLen - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        std::snprintf(text, sizeof text, "%x", groups[i]);
        out += text;
    }
    return out;
}

std::optional<ipAddress> parseIpAddress(std::string_view text) {
    if (auto v4 = parseIpv4Address(text)) return v4;
    std::uint8_t raw[16];
    if (presentationToBytes(AF_INET6, text, raw)) return ipAddress::fromBytes({raw, 16});
    return std::nullopt;
}

std::optional<ipAddress> parseIpv4Address(std::string_view text) {
    std::uint8_t raw[4];
    if (presentationToBytes(AF_INET, text, raw)) return ipAddress::fromBytes({raw, 4});
    return std::nullopt;
}

}  // namespace varux
