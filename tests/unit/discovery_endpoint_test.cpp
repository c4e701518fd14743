#include "discovery/endpoint.h"

#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/forked_child.h"
#include "base/url.h"

namespace varux {
namespace {

std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// Names for the cases that need a resolver, answered from a private /etc/hosts.
constexpr const char* testHosts =
    "2001:db8::7 v6-then-v4.test\n"
    "192.0.2.7 v6-then-v4.test\n"
    "2001:db8::8 v6-only.test\n"
    "192.0.2.9 two-v4.test\n"
    "192.0.2.8 two-v4.test\n";

struct EndpointCase {
    const char* serverURL;
    std::string want;  // the address, or "error: " and the text
    bool needsResolver;
};

TEST(ResolveEndpointIP, GivesTheAddressTheSessionPinsItsHostRouteTo) {
    const EndpointCase cases[] = {
        // literals: canonical text, no lookup
        {"wss://10.0.0.5:443/server/great/con", "10.0.0.5", false},
        {"wss://[2001:DB8::1]:443/x", "2001:db8::1", false},
        {"wss://[::ffff:10.0.0.5]/x", "10.0.0.5", false},
        {"wss://[2001:db8:0:0:1:0:0:1]/x", "2001:db8::1:0:0:1", false},  // the first of two equal zero runs
        {"wss://[2001:db8:0:1:1:1:1:1]/x", "2001:db8:0:1:1:1:1:1", false},  // a lone zero group stays
        {"wss://[::1.2.3.4]/x", "::102:304", false},  // only IPv4-mapped addresses are written dotted
        {"ws://192.0.2.1/x", "192.0.2.1", false},
        // no host
        {"wss:///x", "error: empty host", false},
        {"wss://:443/x", "error: empty host", false},
        {"wss://host:99x/x", "error: " + parseUrl("wss://host:99x/x").error().message(), false},
        // names, through the system resolver
        {"wss://v6-then-v4.test/server/great/con", "192.0.2.7", true},
        {"wss://v6-only.test:443/x", "error: no IPv4 for endpoint", true},
        {"wss://two-v4.test/x", "192.0.2.9", true},
        {"wss://missing.test/x", std::string("error: ") + gai_strerror(EAI_NONAME), true},
        // leading zeros make it a name; the resolver reads it the old way (octal)
        {"wss://010.0.0.1/x", "8.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverURL);
        if (!c.needsResolver) {
            EXPECT_EQ(outcome(resolveEndpointIP(c.serverURL)), c.want);
            continue;
        }
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
        std::string got = test::runInChild([&] {
            if (auto failed = test::usePrivateHosts(testHosts, true); !failed.empty()) return "setup: " + failed;
            return outcome(resolveEndpointIP(c.serverURL));
        });
        EXPECT_EQ(got, c.want);
    }
}

// The case above means something only if the resolver really puts the IPv6
// address first; this checks that with the resolver itself.
TEST(ResolveEndpointIP, ResolverListsIpv6BeforeIpv4ForTheMixedName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
    std::string first = test::runInChild([] {
        if (auto failed = test::usePrivateHosts(testHosts, true); !failed.empty()) return "setup: " + failed;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo("v6-then-v4.test", nullptr, &hints, &found) != 0) return std::string("lookup failed");
        std::string family = found->ai_family == AF_INET6 ? "IPv6" : "IPv4";
        freeaddrinfo(found);
        return family;
    });
    EXPECT_EQ(first, "IPv6");
}

}  // namespace
}  // namespace varux
