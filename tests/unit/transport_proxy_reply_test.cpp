/*
 * Checks the parsers that judge a proxy's replies: the head of an HTTP CONNECT answer, the SOCKS5
 * method choice and password reply, and the first bytes of a SOCKS5 connect reply, from which the
 * full reply length follows. Each parser takes bytes already read and returns a Result, so no
 * socket is needed. Every error starts with a prefix naming the protocol.
 */
#include "transport/proxy_reply.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace varux;

namespace {

// An empty string stands for success, matching the rows where an empty error means the tunnel
// opens.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(ConnectReply, OnlyStatus200OpensTheTunnel) {
    struct Case {
        std::string head;
        std::string error;  // empty: the tunnel opens
    };
    // The head must end exactly at its blank line: trailing bytes or a missing blank line make a
    // malformed reply. A status with no reason phrase gets the standard phrase, as 502 shows. Any
    // success code other than 200, such as 204, is refused.
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n", ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
         "proxyconnect tcp: 407 Proxy Authentication Required"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "proxyconnect tcp: 204 No Content"},
        {"HTTP/1.1 502 \r\n\r\n", "proxyconnect tcp: 502 Bad Gateway"},
        {"HTTP/1.1 200 OK\r\n\r\nleft over", "proxyconnect tcp: malformed reply"},
        {"HTTP/1.1 200 OK\r\n", "proxyconnect tcp: malformed reply"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(checkConnectReply(c.head)), c.error) << c.head;

    // Each added header is 112 bytes (10 for the name, 100 filler, 2 for CR LF). Headers are added
    // until the head passes maxConnectReplyHead, so the reply is refused for its length despite
    // status 200.
    std::string tooLong = "HTTP/1.1 200 OK\r\n";
    while (tooLong.size() <= maxConnectReplyHead) tooLong += "X-Filler: " + std::string(100, 'a') + "\r\n";
    EXPECT_EQ(errorOf(checkConnectReply(tooLong + "\r\n")), "proxyconnect tcp: reply too long");
}

TEST(ConnectReply, RefusesWhatIsNotHttp) {
    // Each head fails differently: another protocol's banner, letters in place of status digits,
    // and a bare carriage return inside a header. Only the shared prefix of the error is checked.
    for (std::string head : {std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"), std::string("HTTP/1.1 2OO OK\r\n\r\n"),
                             std::string("HTTP/1.1 200 OK\r\nBad\rHeader: x\r\n\r\n")}) {
        auto reply = checkConnectReply(head);
        ASSERT_FALSE(reply) << head.substr(0, 40);
        EXPECT_TRUE(reply.error().message().starts_with("proxyconnect tcp: ")) << reply.error().message();
    }
}

TEST(SocksReply, MethodChoice) {
    using Choice = std::array<std::uint8_t, 2>;
    // The first byte is the SOCKS version and the second the chosen method. The result says
    // whether a password step follows. Each value_or default is the opposite of the expected
    // value, so an error result also fails. Method 0 passes with or without credentials, while
    // method 2 without credentials, and 0xff, are refused.
    EXPECT_EQ(socksWantsPassword(Choice{5, 0}, false).value_or(true), false);
    EXPECT_EQ(socksWantsPassword(Choice{5, 0}, true).value_or(true), false);
    EXPECT_EQ(socksWantsPassword(Choice{5, 2}, true).value_or(false), true);
    EXPECT_EQ(socksWantsPassword(Choice{5, 2}, false).error().message(),
              "socks connect: no acceptable authentication methods");
    EXPECT_EQ(socksWantsPassword(Choice{5, 0xff}, true).error().message(),
              "socks connect: no acceptable authentication methods");
    EXPECT_EQ(socksWantsPassword(Choice{4, 0}, false).error().message(), "socks connect: not a SOCKS5 proxy");

    // The password reply passes only with a zero status in its second byte.
    EXPECT_TRUE(checkSocksPasswordReply(std::array<std::uint8_t, 2>{1, 0}));
    EXPECT_EQ(errorOf(checkSocksPasswordReply(std::array<std::uint8_t, 2>{1, 1})),
              "socks connect: user name and password authentication failed");
}

TEST(SocksReply, ConnectReplyLengthFollowsTheAddressType) {
    using Head = std::array<std::uint8_t, socksReplyHeadSize>;
    struct Case {
        Head head;
        std::size_t size;
        std::string error;
    };
    // Row bytes are version, reply code, reserved, address type and first address byte, and size
    // is the whole reply. Type 1 gives 4+4+2 = 10 and type 4 gives 4+16+2 = 22. Type 3 reads a
    // length byte, giving 7 plus that length: 11 for 4, 7 for 0, 262 for 255. A nonzero reply code
    // is reported even with a valid address type.
    const Case cases[] = {
        {{5, 0, 0, 1, 127}, 10, ""},
        {{5, 0, 0, 4, 0xfe}, 22, ""},
        {{5, 0, 0, 3, 4}, 11, ""},
        {{5, 0, 0, 3, 0}, 7, ""},
        {{5, 0, 0, 3, 255}, 262, ""},
        {{5, 0, 0, 2, 0}, 0, "socks connect: unknown address type in reply"},
        {{5, 5, 0, 1, 0}, 0, "socks connect: connection refused"},
        {{5, 9, 0, 1, 0}, 0, "socks connect: unknown reply code"},
    };
    for (const auto& c : cases) {
        auto size = socksConnectReplySize(c.head);
        EXPECT_EQ(size ? "" : size.error().message(), c.error) << int(c.head[1]) << "/" << int(c.head[3]);
        // On error, value_or gives 0, which is what the failing rows expect.
        EXPECT_EQ(size.value_or(0), c.size) << int(c.head[3]);
    }
}

}  // namespace
