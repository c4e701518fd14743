/*
 * Checks encodeBase64 and decodeBase64 with and without padding against known pairs, in both
 * directions, and checks that a malformed text fails with one shared message prefix whichever
 * fault it has.
 */
#include <gtest/gtest.h>

#include "base/base64.h"

using namespace varux;

static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsWithAndWithoutPadding) {
    struct Case { std::string plain, padded, raw; };
    // The plain texts of 0 to 3 bytes cover every remainder of the length modulo 3. The last case
    // encodes to both + and /, which pins the standard alphabet.
    const Case cases[] = {
        {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
        {"\xFB\xFF", "+/8=", "+/8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeBase64(bytes(c.plain), Base64Padding::With), c.padded);
        EXPECT_EQ(encodeBase64(bytes(c.plain), Base64Padding::Without), c.raw);
        EXPECT_EQ(decodeBase64(c.padded, Base64Padding::With).value(), bytes(c.plain));
        EXPECT_EQ(decodeBase64(c.raw, Base64Padding::Without).value(), bytes(c.plain));
    }
}

TEST(Base64, RejectsOtherAlphabetsAndMisplacedPadding) {
    struct Case { std::string text; Base64Padding padding; };
    // Each case breaks one rule: padding where none is allowed, missing, partial or excess
    // padding, the -_ alphabet, a single leftover character, a space, or data after '='.
    const Case cases[] = {
        {"Zg==", Base64Padding::Without}, {"Zg", Base64Padding::With},   {"Zg=", Base64Padding::With},
        {"Z===", Base64Padding::With},    {"Zm9v-_8", Base64Padding::Without}, {"Z", Base64Padding::Without},
        {"Zm 9", Base64Padding::Without}, {"Zg=A", Base64Padding::With},
    };
    for (const auto& c : cases) {
        auto r = decodeBase64(c.text, c.padding);
        ASSERT_FALSE(r) << c.text;
        // Checking the prefix rather than the whole text keeps the offset out of the test, while
        // still requiring one message form for every kind of fault.
        EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << r.error().message();
    }
}
