#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"

using namespace varux;

TEST(Trim, RemovesEveryUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  token  ", "token"},
        {"\xC2\x85" "a\xC2\xA0", "a"},                  // U+0085, U+00A0
        {"\xE2\x80\x83" "a b\xE3\x80\x80", "a b"},      // U+2003 em space, U+3000 ideographic space
        {"\xE2\x80\xA8" "x\xE2\x80\xA9", "x"},          // line and paragraph separators
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},             // inside: untouched
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},       // U+200B zero width space is not white space
        {"\xFF a \xFF", "\xFF a \xFF"},                  // invalid bytes are not white space
        {"a \xC2", "a \xC2"},                            // truncated sequence at the end stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << "input: " << c.in;
    EXPECT_TRUE(isBlank(" \xC2\xA0 "));
    EXPECT_FALSE(isBlank(" x "));
}

TEST(Error, WrapKeepsTheCauseAndCancellationIsFoundThroughTheChain) {
    Error inner("connection reset");
    Error outer = wrap("dial ws", inner);
    EXPECT_EQ(outer.message(), "dial ws: connection reset");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "connection reset");
    EXPECT_FALSE(isCancelled(outer));

    Error cancelled = wrap("ws read", wrap("relay", Error::cancelled()));
    EXPECT_TRUE(isCancelled(cancelled));
    EXPECT_FALSE(isCancelled(Error(Error::cancelled().message())));  // same text, different error
}
