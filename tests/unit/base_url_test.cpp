/*
 * Checks parseUrl and resolveReference with table-driven cases. Accepted texts are split into
 * scheme, host, path and derived accessors. Malformed texts, and hosts with control bytes, spaces
 * or escaped ASCII, must yield an error. Redirect references are resolved against one base URL and
 * compared through toString. Each case only reads its own result, so the cases do not affect one
 * another.
 */
#include <gtest/gtest.h>

#include "base/url.h"

using namespace varux;

TEST(parsedUrl, ParsesTheParts) {
    struct Case { std::string in, scheme, host, hostname, port, path, target; bool user; };
    const Case cases[] = {
        {"wss://vpn.example/server/great/con", "wss", "vpn.example", "vpn.example", "", "/server/great/con", "/server/great/con", false},
        {"WS://Host:8080/a?b=c", "ws", "Host:8080", "Host", "8080", "/a", "/a?b=c", false},
        {"wss://[2001:DB8::1]:443/x", "wss", "[2001:DB8::1]:443", "2001:DB8::1", "443", "/x", "/x", false},
        {"wss://u:p@h/", "wss", "h", "h", "", "/", "/", true},
        {"https://host", "https", "host", "host", "", "", "/", false},
        {"wss:///x", "wss", "", "", "", "/x", "/x", false},
        {"wss://:443/x", "wss", ":443", "", "443", "/x", "/x", false},
        {"host/server/x", "", "", "", "", "host/server/x", "host/server/x", false},
        {"https://host/server/ beta /con", "https", "host", "host", "", "/server/ beta /con", "/server/ beta /con", false},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.in);
        // ASSERT ends the test before u is dereferenced when parsing failed, and prints the error
        // beside the input.
        ASSERT_TRUE(u) << c.in << ": " << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme) << c.in;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->hostname(), c.hostname) << c.in;
        EXPECT_EQ(u->port(), c.port) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
        EXPECT_EQ(u->requestTarget(), c.target) << c.in;
        EXPECT_EQ(u->hasUserInfo, c.user) << c.in;
    }
}

TEST(parsedUrl, RejectsMalformedText) {
    // The texts have, in order: an empty scheme, a space in the host, a non-numeric port, an
    // unclosed IPv6 bracket, a control byte, and a percent escape that is not hex.
    const char* bad[] = {"://x", "wss://ho st/", "wss://host:abc/", "wss://[::1/", "a:b/c:d\x01",
                         "wss://host/%zz"};
    for (const char* text : bad) EXPECT_FALSE(parseUrl(text)) << text;
    EXPECT_FALSE(parseUrl("1:2"));  // digits before ':' make no scheme, and then a colon in the first segment
}

TEST(parsedUrl, HostsRefuseControlsSpacesAndEscapedAscii) {
    const char* refused[] = {
        "wss://evil%0d%0aX-Injected:%201/x", "wss://a%20b/", "wss://a b/", "wss://a\tb/", "wss://a\x7f/",
        "wss://%41.example/", "wss://[::1%25eth0]/", "wss://u@h%0a/", "wss://h%7f/",
    };
    for (const char* text : refused) EXPECT_FALSE(parseUrl(text)) << text;
    // A resolved reference keeps the same host rules as parsing, so an escaped line break in a new
    // authority fails too.
    EXPECT_FALSE(resolveReference(parseUrl("https://a/x").value(), "//b%0d%0aHost:%20c/"));

    struct Case { std::string in, host; };
    // Percent-escaped UTF-8 in a host is decoded to the same bytes as raw UTF-8, unlike the
    // escaped ASCII "%41" refused above.
    const Case kept[] = {
        {"wss://b%C3%BCcher.example/x", "b\xC3\xBC" "cher.example"},  // escaped UTF-8 name
        {"wss://b\xC3\xBC" "cher.example/x", "b\xC3\xBC" "cher.example"},
        {"wss://h/%0d%0a", "h"},  // the path may escape anything; it is sent escaped
    };
    for (const auto& c : kept) {
        auto u = parseUrl(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error().message();
        EXPECT_EQ(u->host, c.host);
    }
}

TEST(parsedUrl, ResolvesRedirectReferences) {
    auto base = parseUrl("https://a.example:8443/client/api/resolve-node?selector=great").value();
    struct Case { std::string ref, want; };
    // Relative paths replace the last segment: "next" turns /client/api/resolve-node into
    // /client/api/next, and "../up" climbs one more to /client/up. "//b.example/p" keeps only the
    // base scheme, so port 8443 is gone. "?only=query" keeps the path and replaces the query.
    const Case cases[] = {
        {"/other?x=1", "https://a.example:8443/other?x=1"},
        {"next", "https://a.example:8443/client/api/next"},
        {"../up", "https://a.example:8443/client/up"},
        {"//b.example/p", "https://b.example/p"},
        {"http://c.example/q", "http://c.example/q"},
        {"?only=query", "https://a.example:8443/client/api/resolve-node?only=query"},
    };
    for (const auto& c : cases) {
        auto u = resolveReference(base, c.ref);
        ASSERT_TRUE(u) << c.ref;
        EXPECT_EQ(u->toString(), c.want) << c.ref;
    }
}
