/*
 * Lends IPv4 client addresses from one /24 network. parse accepts only A.B.C.0/24 and keeps the
 * network as a 32-bit number; take lends the lowest free host from .2 to .254; give returns one;
 * and ipv4Text prints an address in dotted form.
 */
#include "address_pool.h"

#include "base/ip_address.h"

namespace varux {
namespace {

// Host numbers .0 and .1 are never lent.
constexpr unsigned firstClient = 2;
constexpr unsigned lastClient = 254;  // .255 is the broadcast address

}  // namespace

Result<addressPool> addressPool::parse(std::string_view cidr) {
    auto bad = [&] { return fail("--pool: want A.B.C.0/24, got \"" + std::string(cidr) + "\""); };
    if (!cidr.ends_with("/24")) return bad();
    auto ip = parseIpAddress(cidr.substr(0, cidr.size() - 3));
    // The address is read from bytes 12 to 15, and its last byte must be zero.
    if (!ip || !ip->isV4() || ip->bytes[15] != 0) return bad();
    std::uint32_t network = 0;
    for (std::size_t i = 12; i < 16; ++i) network = network << 8 | ip->bytes[i];
    return addressPool(network);
}

std::optional<std::uint32_t> addressPool::take() {
    for (unsigned host = firstClient; host <= lastClient; ++host) {
        if (!lent_[host]) {
            lent_[host] = true;
            return network_ + host;
        }
    }
    return std::nullopt;
}

void addressPool::give(std::uint32_t address) { lent_[address & 0xff] = false; }

std::string ipv4Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace varux
