// The coordinator request against the peer's coordinator on loopback.
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "../support/forked_child.h"
#include "base/json.h"
#include "discovery/coordinator.h"
#include "discovery_peer.h"

namespace varux {
namespace {

using test::CoordinatorPeer;

// The exact User-Agent every coordinator request must carry, including requests that follow a
// redirect.
constexpr const char* firefox = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:147.0) Gecko/20100101 Firefox/147.0";
constexpr const char* nodeAnswer = R"([{"body": "{\"ok\":true,\"ws_url\":\"wss://node/x\",\"node_id\":\"n1\"}"}])";

// Flattens a result so one comparison covers either the error message or all three fields, with an
// empty field where the answer has no value.
std::string outcome(const Result<resolvedNode>& r) {
    if (!r) return "error: " + r.error().message();
    return r->wsURL + " | " + r->nodeID + " | " + r->nodePubKey;
}

// A redirect answer to url, as the peer's script writes it.
std::string redirectTo(const std::string& url, int status = 302) {
    // The url is pasted into the JSON unescaped, so it must contain no quote or backslash.
    return R"([{"status": )" + std::to_string(status) + R"(, "location": ")" + url + R"("}])";
}

// Cleared around each test, because NoBaseFailsWithoutSendingAnything sets HTTP_PROXY and
// HTTPS_PROXY and they must not carry over.
const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

class CoordinatorRequest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : proxyVariables) unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : proxyVariables) unsetenv(v);
    }
};

// Checks trimming and request shape. Blanks around the server URL and the token are dropped, and
// the server name is lowercased, so /server/Alpha/con becomes selector=alpha. Answer values are
// trimmed too: "\tKEY=\n" becomes "KEY=" and " n7 " becomes "n7".
TEST_F(CoordinatorRequest, AsksWithSelectorTokenAndUserAgentAndReturnsTrimmedValues) {
    CoordinatorPeer peer(
        R"([{"body": "{\"ok\":true,\"ws_url\":\"  wss://node-7.example/x \",\"node_id\":\" n7 \",\"node_pubkey\":\"\\tKEY=\\n\"}"}])",
        {.tls = test::TrustedCertificates::get().coordinator()});

    auto node = resolveDirectWSURL("  wss://" + peer.address("localhost") + "/server/Alpha/con  ", "  tok-1 \n");

    EXPECT_EQ(outcome(node), "wss://node-7.example/x | n7 | KEY=");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/client/api/resolve-node?selector=alpha");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].header("User-Agent"), firefox);
    // The Host header carries the name and port exactly as the server URL gave them.
    EXPECT_EQ(requests[0].header("Host"), peer.address("localhost"));
    std::set<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.insert(name);
    // Comparing the full set of names proves no header beyond these three is sent.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Authorization", "User-Agent"}));
}

struct AnswerCase {
    const char* name;
    std::string script;
    std::string want;  // outcome()
};

TEST_F(CoordinatorRequest, JudgesTheCoordinatorsAnswer) {
    // Takes the JSON reader's own message for empty input, so the empty-body cases follow its
    // wording rather than a copied string.
    auto endOfInput = decodeJsonObject("", {}, JsonTrailing::Ignore).error().message();
    // Key matching ignores letter case, only the first JSON value is read, and the status decides
    // before the body. An ok answer with a blank ws_url fails with its error text (kept untrimmed)
    // or with "resolve failed". A 302 or 307 with a Location is followed.
    const AnswerCase cases[] = {
        {"no node key or id", R"([{"body": "{\"ok\":true,\"ws_url\":\"wss://n/x\"}"}])", "wss://n/x |  | "},
        {"keys in other letter case", R"([{"body": "{\"OK\":true,\"WS_URL\":\"wss://n/x\"}"}])", "wss://n/x |  | "},
        {"anything after the first value is ignored",
         R"([{"body": "{\"ok\":true,\"ws_url\":\"wss://n/x\"} {garbage"}])", "wss://n/x |  | "},
        // the body would never end: only the first value may be read
        {"first value of an endless body",
         R"([{"body": "{\"ok\":true,\"ws_url\":\"wss://n/x\"}", "content_length": 100000, "hold_open": true}])",
         "wss://n/x |  | "},
        // the body never arrives: the status alone must decide
        {"404 whatever the body", R"([{"status": 404, "content_length": 100000, "hold_open": true}])",
         "error: resolve http 404"},
        {"500", R"([{"status": 500, "body": "{\"ok\":true,\"ws_url\":\"wss://n/x\"}"}])", "error: resolve http 500"},
        {"a redirect without Location is an answer", R"([{"status": 302}])", "error: resolve http 302"},
        {"204 with an empty body", R"([{"status": 204}])", "error: " + endOfInput},
        {"200 with only white space", R"([{"body": "  \n"}])", "error: " + endOfInput},
        {"ok with a blank ws_url", R"([{"body": "{\"ok\":true,\"ws_url\":\"   \"}"}])", "error: resolve failed"},
        {"ok with a blank ws_url and a reason",
         R"([{"body": "{\"ok\":true,\"ws_url\":\" \",\"error\":\" no node free \"}"}])", "error:  no node free "},
        {"not ok", R"([{"body": "{\"ok\":false,\"ws_url\":\"wss://n/x\"}"}])", "error: resolve failed"},
        {"null", R"([{"body": "null"}])", "error: resolve failed"},
        // a 302 is followed and the answer at its end counts
        {"302 then the answer",
         R"([{"status": 302, "location": "/elsewhere"}, {"body": "{\"ok\":true,\"ws_url\":\"wss://second/x\"}"}])",
         "wss://second/x |  | "},
        {"307 then the answer",
         R"([{"status": 307, "location": "/elsewhere"}, {"body": "{\"ok\":true,\"ws_url\":\"wss://second/x\"}"}])",
         "wss://second/x |  | "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh peer, so the scripted steps start from the first answer.
        CoordinatorPeer peer(c.script);
        EXPECT_EQ(outcome(resolveDirectWSURL("ws://" + peer.address("127.0.0.1") + "/server/great/con", "t")), c.want);
    }
}

TEST_F(CoordinatorRequest, WrongTypesFailWithTheJsonReadersError) {
    // The three answers are served one per call, in order: ok of the wrong type, an array instead
    // of an object, and a truncated literal. Each must fail with the reader's "json: " message.
    CoordinatorPeer peer(R"([{"body": "{\"ok\":\"yes\"}"}, {"body": "[1]"}, {"body": "{\"ok\":tru"}])");
    std::string url = "ws://" + peer.address("127.0.0.1");
    for (int i = 0; i < 3; ++i) {
        auto node = resolveDirectWSURL(url, "t");
        ASSERT_FALSE(node);
        EXPECT_TRUE(node.error().message().starts_with("json: ")) << node.error().message();
    }
}

// The relative Location resolves against /client/api/resolve-node. Its directory is /client/api/,
// so "../moved/here?x=1" becomes /client/moved/here?x=1. The token and User-Agent must be sent
// again on that second request.
TEST_F(CoordinatorRequest, FollowsARelativeRedirectWithTheSameRequest) {
    CoordinatorPeer peer(
        R"([{"status": 302, "location": "../moved/here?x=1"}, {"body": "{\"ok\":true,\"ws_url\":\"wss://n/x\"}"}])");

    auto node = resolveDirectWSURL("ws://" + peer.address("localhost") + "/server/beta/con", "tok");

    EXPECT_EQ(outcome(node), "wss://n/x |  | ");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/client/moved/here?x=1");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].header("User-Agent"), firefox);
}

// The one-step script answers every request with the same redirect. Eleven requests means the
// first plus ten followed redirects, and the error names the URL of the eleventh redirect, which
// is not followed.
TEST_F(CoordinatorRequest, StopsAfterTenRedirects) {
    CoordinatorPeer peer(R"([{"status": 302, "location": "/again"}])");

    auto node = resolveDirectWSURL("ws://" + peer.address("127.0.0.1"), "t");

    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "Get \"http://" + peer.address("127.0.0.1") + "/again\": stopped after 10 redirects");
    EXPECT_EQ(peer.requests().size(), 11u);
}

struct RedirectCase {
    // The token is kept only while each new host equals the original or is a subdomain of it. Once
    // it has been dropped, it stays dropped.
    std::vector<std::string> hosts;  // the first answers with a redirect to the second, and so on
    std::vector<bool> tokenSent;     // per request
};

// Names in a private /etc/hosts, all on loopback, so that the redirects can
// cross names and subdomains.
TEST_F(CoordinatorRequest, TokenGoesAlongOnlyToTheSameHostOrItsSubdomains) {
    // Without root there is no private hosts file, so the test skips rather than failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc/hosts";
    const RedirectCase cases[] = {
        {{"coord.test", "coord.test"}, {true, true}},  // another port, same host
        {{"coord.test", "api.coord.test"}, {true, true}},
        {{"api.coord.test", "coord.test"}, {true, false}},
        {{"coord.test", "other.test"}, {true, false}},
        {{"coord.test", "notcoord.test"}, {true, false}},
        {{"coord.test", "127.0.0.1"}, {true, false}},
        // once dropped, it does not come back
        {{"coord.test", "other.test", "coord.test"}, {true, false, false}},
    };
    const std::string hosts =
        "127.0.0.1 coord.test api.coord.test other.test notcoord.test\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts[0] + " -> " + c.hosts[1]);
        // Started last to first, so that each knows where to send the client.
        std::vector<std::unique_ptr<CoordinatorPeer>> peers(c.hosts.size());
        peers.back() = std::make_unique<CoordinatorPeer>(nodeAnswer);
        // Counts i from size-2 down to 0 without unsigned underflow. For three hosts, i takes 1
        // then 0, and each peer redirects to the already started peer at i+1.
        for (size_t i = c.hosts.size() - 1; i-- > 0;) {
            std::string next = "http://" + peers[i + 1]->address(c.hosts[i + 1]) + "/client/api/resolve-node?selector=great";
            peers[i] = std::make_unique<CoordinatorPeer>(redirectTo(next));
        }
        std::string serverURL = "ws://" + peers[0]->address(c.hosts[0]) + "/server/great/con";
        // The resolution runs in a child process under the private hosts file. A setup failure
        // comes back as a "setup: " string, which then fails the comparison below.
        std::string got = test::runInChild([&] {
            if (auto failed = test::usePrivateHosts(hosts, false); !failed.empty()) return "setup: " + failed;
            return outcome(resolveDirectWSURL(serverURL, "tok"));
        });
        EXPECT_EQ(got, "wss://node/x | n1 | ");
        // Every peer in the chain must see exactly one request, and the User-Agent must survive
        // every hop even where the token is dropped.
        for (size_t i = 0; i < peers.size(); ++i) {
            auto requests = peers[i]->requests();
            ASSERT_EQ(requests.size(), 1u) << "request " << i;
            EXPECT_EQ(requests[0].header("Authorization").has_value(), c.tokenSent[i]) << "request " << i;
            EXPECT_EQ(requests[0].header("User-Agent"), firefox) << "request " << i;
        }
    }
}

// Two kinds of bad certificate, each tried by name and by IP. Both must fail verification before
// any HTTP request reaches the peer.
TEST_F(CoordinatorRequest, TlsIsVerified) {
    test::TempDir otherCa;
    // A second, separate CA whose certificate covers the right names, so only the unknown issuer
    // can cause the failure.
    test::makeCertificates(otherCa.path(), {"stranger=DNS:localhost,IP:127.0.0.1"});
    const std::pair<const char*, test::Certificate> cases[] = {
        {"a certificate for another name", test::TrustedCertificates::get().narrow()},
        {"a certificate from an unknown CA", {otherCa.file("stranger.pem"), otherCa.file("stranger.key")}},
    };
    for (const auto& [name, certificate] : cases) {
        SCOPED_TRACE(name);
        CoordinatorPeer peer(nodeAnswer, {.tls = certificate});
        for (const char* host : {"localhost", "127.0.0.1"}) {
            auto node = resolveDirectWSURL("wss://" + peer.address(host) + "/server/great/con", "t");
            ASSERT_FALSE(node) << host;
            EXPECT_NE(node.error().message().find("certificate verify failed"), std::string::npos)
                << node.error().message();
        }
        EXPECT_TRUE(peer.requests().empty());
    }
}

TEST_F(CoordinatorRequest, NoBaseFailsWithoutSendingAnything) {
    // Were anything sent, it would go to the peer, posing as every proxy.
    CoordinatorPeer peer(nodeAnswer);
    std::string proxy = "http://" + peer.address("127.0.0.1");
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("HTTPS_PROXY", proxy.c_str(), 1);

    // Covers no scheme, an empty host and an empty URL. Because the peer stands in as both
    // proxies, any request that did leave would be recorded there.
    for (const char* serverURL : {"host/server/x", "wss:///server/x", ""}) {
        auto node = resolveDirectWSURL(serverURL, "t");
        ASSERT_FALSE(node) << serverURL;
        EXPECT_EQ(node.error().message(), "invalid coordinator base url") << serverURL;
    }
    EXPECT_TRUE(peer.requests().empty());
}

// The peer accepts the request but never replies, so the client's timeout decides. The bounds
// allow 14.9 to 18 seconds around the expected 15, and the peer must still record the one request
// it received.
TEST_F(CoordinatorRequest, ACoordinatorThatNeverAnswersFailsAfterFifteenSeconds) {
    CoordinatorPeer peer(R"([{"never_answer": true}])");

    auto start = std::chrono::steady_clock::now();
    auto node = resolveDirectWSURL("ws://" + peer.address("127.0.0.1"), "t");
    auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "Get \"http://" + peer.address("127.0.0.1") +
                                          "/client/api/resolve-node?selector=great\": i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(14900));
    EXPECT_LT(took, std::chrono::seconds(18));
    EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace varux
