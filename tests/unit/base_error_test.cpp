#include <gtest/gtest.h>

#include "base/error.h"

using namespace varux;

// What the user reads is the whole chain; what the session decides on is whether a
// cancellation sits anywhere in it, however deep.
TEST(Error, WrapChainsTextsAndKeepsTheCause) {
    Error inner("connection refused");
    Error outer = wrap("dial ws", wrap("dial tcp 127.0.0.1:9", inner));
    EXPECT_EQ(outer.message(), "dial ws: dial tcp 127.0.0.1:9: connection refused");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "dial tcp 127.0.0.1:9: connection refused");
    ASSERT_NE(outer.cause()->cause(), nullptr);
    EXPECT_EQ(outer.cause()->cause()->message(), "connection refused");
    EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(Error, CancellationIsFoundThroughWrapsButNotByItsText) {
    EXPECT_TRUE(isCancelled(Error::cancelled()));
    EXPECT_TRUE(isCancelled(wrap("ws read", wrap("session", Error::cancelled()))));
    // A server could send this text; it must not pass for a disconnect.
    EXPECT_FALSE(isCancelled(Error(Error::cancelled().message())));
    EXPECT_FALSE(isCancelled(wrap("ws read", Error("context canceled"))));
}

TEST(Error, FailMakesAnUnexpectedResult) {
    auto parse = [](bool good) -> Result<int> {
        if (!good) return fail("bad input");
        return 7;
    };
    EXPECT_EQ(parse(true).value(), 7);
    EXPECT_EQ(parse(false).error().message(), "bad input");
    Result<void> wrapped = fail(wrap("load", parse(false).error()));
    EXPECT_EQ(wrapped.error().message(), "load: bad input");
}
