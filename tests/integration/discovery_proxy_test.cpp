// The coordinator request through the proxies the environment names.
//
// Loopback hosts are never proxied, so the coordinator must sit on an address
// that is not loopback: the test moves itself into a private network namespace
// (unshare) in which lo also carries 10.200.0.1 (the coordinator) and
// 10.200.0.2 (where the proxies connect from, so the coordinator can tell a
// proxied request from a direct one). The namespace ends with the test process.
// The proxies alone know the name coord.test (a private /etc/hosts of theirs):
// a request by that name succeeds only if the client left the name to the proxy.
#include <sched.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "discovery/coordinator.h"
#include "discovery_peer.h"

namespace varux {
namespace {

using test::CoordinatorPeer;

// The coordinator peers listen on this address, and the proxies' private hosts file maps
// coord.test to it. It is not loopback, so the client's proxy rules apply to requests sent here.
constexpr const char* coordinatorAddress = "10.200.0.1";
// Both proxies connect out from this address: tinyproxy through Bind and dante through external. A
// request recorded as coming from here went through a proxy, while the direct cases expect
// coordinatorAddress instead.
constexpr const char* proxyAddress = "10.200.0.2";
// A one-step peer script whose answer has ok, ws_url and node_id but no node_pubkey, which is why
// every successful outcome below ends in an empty third field.
constexpr const char* nodeAnswer = R"([{"body": "{\"ok\":true,\"ws_url\":\"wss://node/x\",\"node_id\":\"n1\"}"}])";
// Both letter cases are listed and cleared, so a value left from the outer environment or an
// earlier test cannot route a request.
const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

std::string outcome(const Result<resolvedNode>& r) {
    if (!r) return "error: " + r.error().message();
    return r->wsURL + " | " + r->nodeID + " | " + r->nodePubKey;
}

// A proxy on 127.0.0.1 that connects out from proxyAddress and resolves
// coord.test through its own /etc/hosts.
class Proxy {
public:
    // The configuration demands basic authentication as tester/s3cret, so a request with other
    // credentials is refused. It also binds outgoing connections to proxyAddress.
    static std::unique_ptr<Proxy> tinyproxy() {
        auto p = std::unique_ptr<Proxy>(new Proxy);
        test::writeFile(p->dir_.file("tinyproxy.conf"),
                        "Port " + std::to_string(p->port_) + "\nListen 127.0.0.1\nBind " + proxyAddress +
                            "\nTimeout 30\nMaxClients 20\nBasicAuth tester s3cret\nLogLevel Connect\nLogFile \"" +
                            p->dir_.file("proxy.log") + "\"\n");
        // -d keeps tinyproxy in the foreground, so the started process stays the one process_
        // holds.
        p->start("/usr/bin/tinyproxy -d -c " + p->dir_.file("tinyproxy.conf"));
        return p;
    }

    static std::unique_ptr<Proxy> dante() {
        auto p = std::unique_ptr<Proxy>(new Proxy);
        test::writeFile(p->dir_.file("danted.conf"),
                        "logoutput: " + p->dir_.file("proxy.log") + "\ninternal: 127.0.0.1 port = " +
                            std::to_string(p->port_) + "\nexternal: " + proxyAddress +
                            "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
        p->start("/usr/sbin/danted -f " + p->dir_.file("danted.conf") + " -p " + p->dir_.file("danted.pid"));
        return p;
    }

    std::string url(std::string_view scheme, std::string_view userInfo = "") const {
        return std::string(scheme) + "://" + std::string(userInfo) + "127.0.0.1:" + std::to_string(port_);
    }

private:
    // The port is fixed at construction so that the factory can write it into the configuration
    // before start runs.
    Proxy() : port_(test::freePort()) {}

    // The proxy runs under unshare --mount with its own hosts file bind-mounted over /etc/hosts,
    // so coord.test resolves only inside the proxy. exec replaces the shell with the proxy. If
    // nothing listens on the port within 10 s, start throws and the factory fails.
    void start(const std::string& command) {
        test::writeFile(dir_.file("hosts"), std::string(coordinatorAddress) + " coord.test\n");
        process_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                                     "mount --bind " + dir_.file("hosts") + " /etc/hosts && exec " + command},
            false);
        if (!test::waitListening("127.0.0.1", port_, std::chrono::seconds(10)))
            throw std::runtime_error(command + " did not start");
    }

    test::TempDir dir_;
    int port_;
    std::unique_ptr<test::ChildProcess> process_;
};

class ProxiedRequest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new network namespace starts with lo down and no addresses besides loopback, so the
        // next steps must raise lo and add the two test addresses. Both namespace steps require
        // root.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: a private network namespace";
        ASSERT_EQ(test::run({"/usr/sbin/ip", "link", "set", "lo", "up"}), 0);
        // Each address is added as a /32 on lo, so only these two exact addresses become local and
        // non-loopback.
        for (const char* address : {coordinatorAddress, proxyAddress})
            ASSERT_EQ(test::run({"/usr/sbin/ip", "address", "add", std::string(address) + "/32", "dev", "lo"}), 0);
        // Cleared after entering the namespace so each test starts with no proxy configured.
        for (const char* v : proxyVariables) unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : proxyVariables) unsetenv(v);
    }
};

// An empty proxy string is still set as an empty variable. The expectations treat that the same as
// no proxy for that scheme.
struct ProxyCase {
    const char* name;
    std::string httpsProxy;
    std::string httpProxy;
    std::string noProxy;
    std::string serverURL;
    // The peer whose request log must gain exactly one entry, and requestFrom is the client
    // address that entry must show.
    const CoordinatorPeer* peer;
    const char* requestFrom;
};

// Cases that use coord.test can only succeed through a proxy, because only the proxies can resolve
// that name. The direct cases use the raw address, because the client then connects itself.
TEST_F(ProxiedRequest, GoesThroughTheProxyTheEnvironmentNamesUnlessNoProxyExcludesIt) {
    auto tinyproxy = Proxy::tinyproxy();
    auto dante = Proxy::dante();
    CoordinatorPeer tlsPeer(nodeAnswer, {.host = coordinatorAddress, .tls = test::TrustedCertificates::get().coordinator()});
    CoordinatorPeer plainPeer(nodeAnswer, {.host = coordinatorAddress, .tls = std::nullopt});
    // The path's selector "great" is what the coordinator request is expected to ask for.
    auto server = [](std::string_view scheme, const CoordinatorPeer& peer, std::string_view host) {
        return std::string(scheme) + "://" + peer.address(host) + "/server/great/con";
    };
    const std::string tinyproxyWithLogin = tinyproxy->url("http", "tester:s3cret@");
    const ProxyCase cases[] = {
        {"wss through tinyproxy", tinyproxyWithLogin, "", "", server("wss", tlsPeer, "coord.test"), &tlsPeer, proxyAddress},
        {"wss through dante", dante->url("socks5"), "", "", server("wss", tlsPeer, "coord.test"), &tlsPeer, proxyAddress},
        {"ws through dante", "", dante->url("socks5"), "", server("ws", plainPeer, "coord.test"), &plainPeer,
         proxyAddress},
        {"ws through tinyproxy", "", tinyproxyWithLogin, "", server("ws", plainPeer, "coord.test"), &plainPeer,
         proxyAddress},
        {"NO_PROXY network skips tinyproxy", tinyproxyWithLogin, "", "10.200.0.0/24",
         server("wss", tlsPeer, coordinatorAddress), &tlsPeer, coordinatorAddress},
        {"NO_PROXY address skips dante", dante->url("socks5"), "", "example.org, 10.200.0.1",
         server("wss", tlsPeer, coordinatorAddress), &tlsPeer, coordinatorAddress},
        {"the proxy for the other scheme is not used", "", tinyproxyWithLogin, "",
         server("wss", tlsPeer, coordinatorAddress), &tlsPeer, coordinatorAddress},
    };
    // The proxies and peers are shared by all cases, so each case counts requests before and after
    // instead of expecting an absolute number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HTTPS_PROXY", c.httpsProxy.c_str(), 1);
        setenv("HTTP_PROXY", c.httpProxy.c_str(), 1);
        setenv("NO_PROXY", c.noProxy.c_str(), 1);
        auto before = c.peer->requests().size();

        EXPECT_EQ(outcome(resolveDirectWSURL(c.serverURL, "tok")), "wss://node/x | n1 | ");

        auto requests = c.peer->requests();
        ASSERT_EQ(requests.size(), before + 1);
        // This check tells a proxied request from a direct one: proxyAddress for proxied,
        // coordinatorAddress for direct.
        EXPECT_EQ(requests.back().client, c.requestFrom);
        // The bearer token must reach the coordinator unchanged through either kind of proxy.
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok");
    }
}

// tinyproxy refuses the wrong password. The expected text stops at "40" so that either a 401 or a
// 407 status matches. Neither the error text nor the peer may see anything of the request.
TEST_F(ProxiedRequest, RefusedProxyLoginFailsWithoutShowingThePassword) {
    auto tinyproxy = Proxy::tinyproxy();
    CoordinatorPeer peer(nodeAnswer, {.host = coordinatorAddress, .tls = test::TrustedCertificates::get().coordinator()});
    setenv("HTTPS_PROXY", tinyproxy->url("http", "tester:wrong-pass@").c_str(), 1);

    // With no /server/... path given, the expected error below still shows selector=great in the
    // request URL.
    auto node = resolveDirectWSURL("wss://" + peer.address("coord.test"), "tok");

    ASSERT_FALSE(node);
    const std::string& text = node.error().message();
    // The error takes the form Get "URL": reason, where URL is the https form of the wss server
    // address.
    EXPECT_TRUE(text.starts_with("Get \"https://" + peer.address("coord.test") +
                                 "/client/api/resolve-node?selector=great\": proxyconnect tcp: 40"))
        << text;
    EXPECT_EQ(text.find("wrong-pass"), std::string::npos) << text;
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ProxiedRequest, ProxyOfAnUnknownSchemeFails) {
    CoordinatorPeer peer(nodeAnswer, {.host = coordinatorAddress, .tls = std::nullopt});
    // An unsupported proxy scheme must fail before anything is sent, so the peer records no
    // request.
    setenv("HTTP_PROXY", "ftp://127.0.0.1:21", 1);

    auto node = resolveDirectWSURL("ws://" + peer.address(coordinatorAddress), "tok");

    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().message(), "Get \"http://" + peer.address(coordinatorAddress) +
                                          "/client/api/resolve-node?selector=great\": proxy: unknown scheme: ftp");
    EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace varux
