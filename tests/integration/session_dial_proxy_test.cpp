// The WebSocket dial through the proxies the environment names.
//
// Loopback hosts are never proxied, so the node must sit on an address that is
// not loopback. Each test therefore moves itself into a private network
// namespace (unshare) in which lo also carries 10.200.0.1; the node, the
// proxies and the client all run inside it, and the namespace disappears with
// the test process, whatever way it ends. Nothing in it routes off the machine.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "../support/forked_child.h"
#include "peer_node.h"
#include "../support/threaded_ws.h"

using namespace varux;
using namespace varux::test;

namespace {

constexpr char nodeAddress[] = "10.200.0.1";
const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};

// A proxy server started on 127.0.0.1 with its own configuration and log in a temp folder.
class ProxyServer {
public:
    static std::unique_ptr<ProxyServer> tinyproxy() {
        auto p = std::unique_ptr<ProxyServer>(new ProxyServer);
        writeFile(p->dir_.file("tinyproxy.conf"), "Port " + std::to_string(p->port_) +
                                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                      "LogLevel Connect\nLogFile \"" +
                                                      p->log() + "\"\n");
        p->start({"/usr/bin/tinyproxy", "-d", "-c", p->dir_.file("tinyproxy.conf")});
        return p;
    }

    static std::unique_ptr<ProxyServer> dante() {
        auto p = std::unique_ptr<ProxyServer>(new ProxyServer);
        writeFile(p->dir_.file("danted.conf"),
                  "logoutput: " + p->log() + "\ninternal: 127.0.0.1 port = " + std::to_string(p->port_) +
                      "\nexternal: " + nodeAddress +
                      "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect\n}\n"
                      "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n  log: connect\n}\n");
        p->start({"/usr/sbin/danted", "-f", p->dir_.file("danted.conf"), "-p", p->dir_.file("danted.pid")});
        return p;
    }

    int port() const { return port_; }
    std::string log() const { return dir_.file("proxy.log"); }

private:
    ProxyServer() : port_(freePort()) {}

    void start(const std::vector<std::string>& argv) {
        process_ = std::make_unique<ChildProcess>(argv, false);
        if (!waitListening("127.0.0.1", port_, std::chrono::seconds(10))) {
            throw std::runtime_error(argv[0] + " did not start");
        }
    }

    TempDir dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

// An HTTP proxy on 127.0.0.1 that answers one CONNECT with a fixed reply, then
// holds the connection until the client leaves.
class ScriptedProxy {
public:
    explicit ScriptedProxy(std::string reply) : reply_(std::move(reply)), listener_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("scripted proxy: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedProxy() {
        shutdown(listener_, SHUT_RDWR);  // wakes an accept that no client came to
        thread_.join();
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        ssize_t n = 0;
        while (request.find("\r\n\r\n") == std::string::npos && (n = recv(client, buffer, sizeof buffer, 0)) > 0)
            request.append(buffer, n);
        send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        while (recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        close(client);
    }

    std::string reply_;
    int listener_;
    int port_ = 0;
    std::thread thread_;
};

class ProxyDial : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs root: a private network namespace";
        ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "lo", "up"}), 0);
        ASSERT_EQ(run({"/usr/sbin/ip", "address", "add", std::string(nodeAddress) + "/32", "dev", "lo"}), 0);
        for (const char* v : proxyVariables) unsetenv(v);
    }

    void TearDown() override {
        for (const char* v : proxyVariables) unsetenv(v);
    }

    static void expectDials(const std::string& url) {
        auto ws = threadedWs::dial(url);
        ASSERT_TRUE(ws) << url << ": " << ws.error().message();
        (*ws)->closeLink();
    }

    // Dials a ws and a wss node through the proxy, named in the given variables, and
    // finds each target in the proxy's log.
    static void expectBothDialsThrough(const ProxyServer& proxy, const std::string& scheme, const char* wsVariable,
                                       const char* wssVariable, std::string (*logged)(int port)) {
        std::string proxyUrl = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
        PeerNode plain("{}", PeerTls::None, nodeAddress);
        PeerNode tls("{}", PeerTls::Good, nodeAddress);
        setenv(wsVariable, proxyUrl.c_str(), 1);
        setenv(wssVariable, proxyUrl.c_str(), 1);
        expectDials(plain.url());
        expectDials(tls.url());
        std::string log = readFile(proxy.log());
        for (const PeerNode* node : {&plain, &tls}) {
            EXPECT_NE(log.find(logged(node->port())), std::string::npos) << node->url() << " not in\n" << log;
        }
    }

    static std::string closedProxy() { return "http://127.0.0.1:" + std::to_string(freePort()); }
};

TEST_F(ProxyDial, HttpConnectThroughTinyproxy) {
    auto proxy = ProxyServer::tinyproxy();
    // tinyproxy logs the request line: "CONNECT 10.200.0.1:PORT HTTP/1.1".
    expectBothDialsThrough(*proxy, "http", "http_proxy", "HTTPS_PROXY",
                           [](int port) { return "CONNECT " + std::string(nodeAddress) + ":" + std::to_string(port); });
}

TEST_F(ProxyDial, Socks5ThroughDante) {
    auto proxy = ProxyServer::dante();
    // dante logs the target as "10.200.0.1.PORT".
    expectBothDialsThrough(*proxy, "socks5", "HTTP_PROXY", "https_proxy",
                           [](int port) { return std::string(nodeAddress) + "." + std::to_string(port); });
}

// The session pins a host route to this address, so it must be the socket's real
// peer: the proxy when there is one, and of a name's several addresses the one that
// answered (here the second: nothing routes to the first).
TEST_F(ProxyDial, ReportsTheAddressTheCarrierSocketReached) {
    ASSERT_EQ(usePrivateHosts("10.200.0.2 node.test\n10.200.0.1 node.test\n", false), "");
    PeerNode plain("{}", PeerTls::None, nodeAddress);
    auto proxy = ProxyServer::tinyproxy();
    auto reached = [](const std::string& url) {
        auto ws = threadedWs::dial(url);
        if (!ws) return "error: " + ws.error().message();
        (*ws)->closeLink();
        return (*ws)->remoteAddress();
    };
    std::string byName = "ws://node.test:" + std::to_string(plain.port()) + "/";
    EXPECT_EQ(reached(plain.url()), nodeAddress);
    EXPECT_EQ(reached(byName), nodeAddress);
    setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy->port())).c_str(), 1);
    EXPECT_EQ(reached(plain.url()), "127.0.0.1");
    EXPECT_EQ(reached(byName), "127.0.0.1");
}

TEST_F(ProxyDial, ProxyThatIsDownFailsTheDial) {
    PeerNode plain("{}", PeerTls::None, nodeAddress);
    setenv("HTTP_PROXY", closedProxy().c_str(), 1);
    EXPECT_FALSE(threadedWs::dial(plain.url()));
}

TEST_F(ProxyDial, NoProxyAndLoopbackBypassTheProxy) {
    PeerNode plain("{}", PeerTls::None, nodeAddress);
    PeerNode loopback("{}");
    setenv("HTTP_PROXY", closedProxy().c_str(), 1);
    expectDials(loopback.url());
    setenv("NO_PROXY", nodeAddress, 1);
    expectDials(plain.url());
    unsetenv("NO_PROXY");
    setenv("no_proxy", "example.org, 10.200.0.1", 1);
    expectDials(plain.url());
}

TEST_F(ProxyDial, HostileHttpProxyRepliesFailTheDial) {
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 80 * 1024) endless += "X-Filler: " + std::string(100, 'a') + "\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxyconnect tcp: 407 Proxy Authentication Required"},
        {endless, "proxyconnect tcp: reply too long"},
        {"HTTP/1.1 200 OK\r\n\r\nearly bytes", "proxyconnect tcp: unexpected data after the proxy's reply"},
    };
    for (const auto& [reply, error] : cases) {
        ScriptedProxy proxy(reply);
        setenv("HTTP_PROXY", proxy.url().c_str(), 1);
        auto ws = threadedWs::dial("ws://" + std::string(nodeAddress) + ":9/");
        ASSERT_FALSE(ws) << error;
        EXPECT_NE(ws.error().message().find(error), std::string::npos) << ws.error().message();
    }
}

TEST_F(ProxyDial, ProxyOfAnotherSchemeFailsTheDial) {
    PeerNode plain("{}", PeerTls::None, nodeAddress);
    setenv("HTTP_PROXY", "ftp://127.0.0.1:21", 1);
    EXPECT_FALSE(threadedWs::dial(plain.url()));
}

TEST_F(ProxyDial, CertificateForAnotherNameFailsTheDial) {
    PeerNode other("{}", PeerTls::OtherName, "localhost");
    auto ws = threadedWs::dial(other.url());
    ASSERT_FALSE(ws);
    EXPECT_EQ(only(other.events(), "request").size(), 0u) << "nothing may be sent to an unverified node";
    PeerNode good("{}", PeerTls::Good, nodeAddress);
    expectDials(good.url());  // the same trust store accepts the right name
}

}  // namespace
