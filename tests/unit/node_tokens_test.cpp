/*
 * Checks the node's token book, which maps each token line of a text file to a label. It covers
 * parsing with comments and blank lines skipped, exact lookup, errors that name the offending
 * line, the rule that a claimed token cannot be claimed again until it is released, and the error
 * when the file cannot be read.
 */
#include "node_tokens.h"

#include <gtest/gtest.h>

namespace varux {
namespace {

TEST(NodeTokens, ReadsTokensAndLabelsSkippingCommentsAndBlankLines) {
    // Space or a tab ends the token, and the rest of the line becomes the label. Whitespace and
    // the \r around it are trimmed, but inner spaces are kept, as in "Alice Example".
    auto book = tokenBook::parse("# who may connect\n\n  alpha-token  Alice Example \r\nbeta\tbob\n   # indented\n");
    ASSERT_TRUE(book) << book.error().message();
    auto alice = book->find("alpha-token");
    auto bob = book->find("beta");
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(book->label(*alice), "Alice Example");
    EXPECT_EQ(book->label(*bob), "bob");
    // Lookup is exact and case-sensitive and does no trimming. A comment line is never taken as a
    // token.
    for (auto wrong : {"alpha-toke", "alpha-token ", "ALPHA-TOKEN", "", "# who"}) {
        EXPECT_FALSE(book->find(wrong)) << wrong;
    }
}

TEST(NodeTokens, RejectsBadFilesNamingTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (auto [text, error] : {
             Case{"a one\nlonely\n", "line 2: want TOKEN LABEL"},
             Case{"a one\n\nb two\na three\n", "line 4: the token of line 1 again"},
             Case{"a o\x1bne\n", "line 1: control characters are not allowed"},
             Case{"# nothing but comments\n\n", "no tokens"},
         }) {
        auto book = tokenBook::parse(text);
        ASSERT_FALSE(book) << text;
        EXPECT_EQ(book.error().message(), error);
    }
}

TEST(NodeTokens, ATokenServesOneClientAtATime) {
    auto book = tokenBook::parse("a one\nb two\n");
    ASSERT_TRUE(book);
    // A claim succeeds only while the token is unclaimed. Claims on other tokens are independent,
    // and release makes the token claimable again.
    auto a = *book->find("a");
    EXPECT_TRUE(book->claim(a));
    EXPECT_FALSE(book->claim(a));
    EXPECT_TRUE(book->claim(*book->find("b")));
    book->release(a);
    EXPECT_TRUE(book->claim(a));
}

TEST(NodeTokens, LoadNamesTheFile) {
    auto book = tokenBook::load("/nonexistent/tokens");
    ASSERT_FALSE(book);
    EXPECT_EQ(book.error().message(), "tokens file \"/nonexistent/tokens\": cannot be read");
}

}  // namespace
}  // namespace varux
