/*
 * Checks how proxyFor picks a proxy from a proxyEnvironment for a given scheme, host and port, and
 * how proxyEnvironment::fromProcess reads the process variables. The table test builds each
 * environment directly, so it needs no process state, and turns each Result into one comparable
 * string through outcome. The second test sets real process variables and removes them at its end.
 */
#include "transport/proxy_env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace varux {
namespace {

// One table row: the three environment values, the target of the dial, and the expected outcome
// string. Every field is a C string so rows can be written as brace lists, and the values reach
// proxyEnvironment as they stand, empty ones included.
struct ProxyCase {
    const char* httpsProxy;
    const char* httpProxy;
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;  // the proxy URL, "direct", or "error: " and the text
};

std::string outcome(const Result<std::optional<parsedUrl>>& r) {
    if (!r) return "error: " + r.error().message();
    return *r ? (*r)->toString() : "direct";
}

TEST(ProxyFor, ChoosesTheProxyTheEnvironmentNames) {
    const ProxyCase cases[] = {
        // the variable follows the scheme
        {"http://proxy:3128", "", "", "wss", "example.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "", "https", "example.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "", "ws", "example.com", "80", "direct"},
        {"", "http://plain:8080", "", "http", "example.com", "80", "http://plain:8080"},
        {"", "http://plain:8080", "", "wss", "example.com", "443", "direct"},
        // a value without a scheme is http; other schemes and credentials stay
        {"proxy:3128", "", "", "wss", "example.com", "443", "http://proxy:3128"},
        {"socks5://user:pw@proxy:1080", "", "", "wss", "example.com", "443", "socks5://user:pw@proxy:1080"},
        {"ftp://proxy", "", "", "wss", "example.com", "443", "ftp://proxy"},  // refused when dialling
        // loopback never goes through a proxy
        {"http://proxy:3128", "", "", "wss", "localhost", "443", "direct"},
        {"http://proxy:3128", "", "", "wss", "127.0.0.2", "443", "direct"},
        {"http://proxy:3128", "", "", "wss", "::1", "443", "direct"},
        {"http://proxy:3128", "", "", "wss", "::ffff:127.0.0.1", "443", "direct"},
        // NO_PROXY
        {"http://proxy:3128", "", "*", "wss", "example.com", "443", "direct"},
        {"http://proxy:3128", "", "example.com", "wss", "example.com", "443", "direct"},
        {"http://proxy:3128", "", "example.com", "wss", "api.example.com", "443", "direct"},
        {"http://proxy:3128", "", "example.com", "wss", "notexample.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", ".example.com", "wss", "api.example.com", "443", "direct"},
        {"http://proxy:3128", "", ".example.com", "wss", "example.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "*.example.com", "wss", "example.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "*.example.com", "wss", "a.b.example.com", "443", "direct"},
        {"http://proxy:3128", "", " other.org , Example.COM ", "wss", "EXAMPLE.com", "443", "direct"},
        {"http://proxy:3128", "", "example.com:8443", "wss", "example.com", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "example.com:8443", "wss", "example.com", "8443", "direct"},
        {"http://proxy:3128", "", "10.0.0.0/8", "wss", "10.1.2.3", "443", "direct"},
        {"http://proxy:3128", "", "10.0.0.0/8", "wss", "11.0.0.1", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "192.0.2.1", "wss", "192.0.2.1", "443", "direct"},
        {"http://proxy:3128", "", "192.0.2.1:8443", "wss", "192.0.2.1", "443", "http://proxy:3128"},
        {"http://proxy:3128", "", "192.0.2.1:8443", "wss", "192.0.2.1", "8443", "direct"},
        {"http://proxy:3128", "", "[2001:db8::1]:443", "wss", "2001:db8::1", "443", "direct"},
        {"http://proxy:3128", "", "2001:db8::/32", "wss", "2001:db8::5", "443", "direct"},
        {"http://proxy:3128", "", "2001:db8::/32", "wss", "2001:db9::5", "443", "http://proxy:3128"},
        // a broken value fails without showing it: it may hold a password
        {"user:pw@pro%zz:1", "", "", "wss", "example.com", "443", "error: invalid proxy address in HTTPS_PROXY"},
    };
    for (const auto& c : cases) {
        // The trace names the host and NO_PROXY value, so a failing row can be told apart from the
        // many that share a proxy.
        SCOPED_TRACE(std::string(c.host) + " with NO_PROXY=" + c.noProxy);
        // Each proxy value is given with its variable name, which the error text quotes, as the
        // last row's "in HTTPS_PROXY" shows.
        proxyEnvironment env{{"HTTP_PROXY", c.httpProxy}, {"HTTPS_PROXY", c.httpsProxy}, c.noProxy};
        EXPECT_EQ(outcome(proxyFor(env, c.scheme, c.host, c.port)), c.want);
    }
}

TEST(ProxyFor, UpperCaseVariableWinsOverLowerCase) {
    // Both spellings of HTTPS_PROXY get different values, while only lower-case http_proxy is set.
    // This covers both a tie decided by case and a fallback to lower case.
    setenv("HTTPS_PROXY", "http://upper:1", 1);
    setenv("https_proxy", "http://lower:1", 1);
    setenv("http_proxy", "http://lower-plain:1", 1);
    unsetenv("HTTP_PROXY");
    auto env = proxyEnvironment::fromProcess();
    EXPECT_EQ(env.httpsProxy.value, "http://upper:1");
    EXPECT_EQ(env.httpProxy.value, "http://lower-plain:1");
    // The name records which spelling supplied the value.
    EXPECT_EQ(env.httpProxy.name, "http_proxy");
    // The variables are removed so later tests in the same process do not inherit them.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "http_proxy"}) unsetenv(name);
}

}  // namespace
}  // namespace varux
