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

TEST(Printable, ShowsControlsAsEscapesAndKeepsEverythingElse) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"plain text: 1 < 2 & \"q\" \\", "plain text: 1 < 2 & \"q\" \\"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
        {"\x1b]0;title\a\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\u0080\\u0085\\u009b\\u009f"},  // C1 controls as UTF-8
        {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\x9B" "2J", "\\x9b2J"},                     // a lone C1 byte (8-bit CSI)
        {"\xC0\x9B", "\\xc0\\x9b"},                   // overlong form of a C1 control
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},          // surrogate
        {"end\xE2\x82", "end\\xe2\\x82"},             // truncated sequence
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << "input: " << c.in;
    for (const auto& c : cases) EXPECT_EQ(printable(c.want), c.want) << "made printable twice: " << c.in;
}
