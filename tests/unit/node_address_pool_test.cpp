/*
 * Checks the node's client address pool, which is parsed from A.B.C.0/24 text. The node keeps .1
 * for itself, clients take addresses in rising order until none remain, and an address given back
 * is lent again. Any other shape of network fails with one fixed message that quotes the input.
 */
#include "address_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varux {
namespace {

TEST(NodeAddressPool, LendsEachClientAddressOnceUntilGivenBack) {
    auto pool = addressPool::parse("10.9.3.0/24");
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_EQ(ipv4Text(pool->nodeAddress()), "10.9.3.1");
    std::vector<std::string> lent;
    while (auto address = pool->take()) lent.push_back(ipv4Text(*address));
    ASSERT_EQ(lent.size(), 253u);  // .2 to .254: not the network, the node or the broadcast address
    EXPECT_EQ(lent.front(), "10.9.3.2");
    EXPECT_EQ(lent.back(), "10.9.3.254");
    // Adding 40 to the node's .1 gives .41. Once given back it is the only free address, so the
    // next take returns it and the one after finds none.
    pool->give(pool->nodeAddress() + 40);
    EXPECT_EQ(pool->take().transform(ipv4Text), "10.9.3.41");
    EXPECT_FALSE(pool->take());
}

TEST(NodeAddressPool, WantsANetworkOfSize24) {
    // These cases cover a host bit set, a wider prefix, no prefix, an IPv6 network and a name.
    // Each must fail with the same wording.
    for (auto bad : {"10.9.3.1/24", "10.9.3.0/16", "10.9.3.0", "fd00::/24", "ten/24"}) {
        auto pool = addressPool::parse(bad);
        ASSERT_FALSE(pool) << bad;
        EXPECT_EQ(pool.error().message(), std::string("--pool: want A.B.C.0/24, got \"") + bad + "\"");
    }
}

}  // namespace
}  // namespace varux
