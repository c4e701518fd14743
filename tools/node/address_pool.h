// The node's tunnel addresses: one /24, whose first address is the node's own and
// whose others (up to .254) are lent to connected clients.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varux {

class addressPool {
public:
    // "A.B.C.0/24".
    static Result<addressPool> parse(std::string_view cidr);

    std::uint32_t nodeAddress() const { return network_ + 1; }
    // The lowest free client address, or none when every one is lent.
    std::optional<std::uint32_t> take();
    void give(std::uint32_t address);

private:
    explicit addressPool(std::uint32_t network) : network_(network) {}

    std::uint32_t network_;
    std::bitset<256> lent_;  // by last octet
};

// Host-order IPv4 address in dotted decimal.
std::string ipv4Text(std::uint32_t address);

}  // namespace varux
