// IP address literals: strict parsing and the canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varux {

// An IPv4 or IPv6 address as 16 bytes; IPv4 is held in its IPv4-mapped form
// (::ffff:a.b.c.d), so both spellings of one IPv4 address compare equal.
struct ipAddress {
    std::array<std::uint8_t, 16> bytes{};

    // From 4 bytes of IPv4 or 16 bytes of IPv6, in network order.
    static ipAddress fromBytes(std::span<const std::uint8_t> raw);

    bool isV4() const;  // IPv4, or IPv4-mapped IPv6
    bool isLoopback() const;  // 127.0.0.0/8 or ::1
    // Dotted decimal for IPv4; otherwise lower-case hexadecimal with the
    // longest run of two or more zero groups written as "::" (RFC 5952).
    std::string toString() const;

    friend bool operator==(const ipAddress&, const ipAddress&) = default;
};

// IPv4 as four decimal numbers 0-255 without leading zeros, or IPv6 text
// without a zone; anything else (names, brackets, "010.0.0.1") is nullopt.
std::optional<ipAddress> parseIpAddress(std::string_view text);

// IPv4 as four decimal numbers 0-255 without leading zeros, and nothing else:
// no IPv6 spelling of an IPv4 address, no prefix, no surrounding blanks.
std::optional<ipAddress> parseIpv4Address(std::string_view text);

}  // namespace varux
