#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace varux {
namespace {

// Addresses from the server end up as arguments of route commands: only a
// plain dotted-decimal IPv4 address may pass.
TEST(ParseIpv4Address, AcceptsOnlyDottedDecimal) {
    const struct {
        const char* text;
        const char* want;  // the canonical text, or nullptr when refused
    } cases[] = {
        {"10.8.0.2", "10.8.0.2"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"-f", nullptr},
        {"10.0.0.1 ", nullptr},
        {" 10.0.0.1", nullptr},
        {"", nullptr},
        {"::1", nullptr},
        {"::ffff:10.0.0.1", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4/24", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.256", nullptr},
        {"0x1.2.3.4", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseIpv4Address(c.text);
        if (c.want == nullptr) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->toString(), c.want);
        }
    }
    // A NUL would end the text early for the C library.
    EXPECT_FALSE(parseIpv4Address(std::string_view("1.2.3.4\0-f", 10)));
}

}  // namespace
}  // namespace varux
