/*
 * Builds a client connection in layers. First the proxy is chosen from the environment. Then TCP
 * connects either to the target, or to a proxy followed by a tunnel. Last, TLS is added for wss
 * and https. One deadline bounds every step: the name lookup waits on a timer set to it, and the
 * TCP stream's expiry also bounds the tunnel and the handshake. TLS uses one process-wide context
 * and is verified against the target host, not the proxy, because the handshake runs end to end
 * through the tunnel.
 */
#include "transport/transport.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ip_address.h"
#include "transport/host_lookup.h"
#include "transport/net_text.h"
#include "transport/proxy_env.h"
#include "transport/proxy_tunnel.h"
#include "transport/tls_trust.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

bool usesTls(std::string_view scheme) { return scheme == "wss" || scheme == "https"; }

// Only "http" and "socks5" reach this, so "80" is the default for an HTTP proxy.
std::string defaultProxyPort(std::string_view proxyScheme) { return proxyScheme == "socks5" ? "1080" : "80"; }

std::vector<tcp::endpoint> endpointsOf(const HostAddresses& addresses, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& ip : addresses) {
        if (ip.isV4()) {
            asio::ip::address_v4::bytes_type v4;
            // A v4 address sits in the last four of its 16 bytes.
            std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.begin());
            endpoints.emplace_back(asio::ip::address_v4(v4), port);
        } else {
            endpoints.emplace_back(asio::ip::address_v6(ip.bytes), port);
        }
    }
    return endpoints;
}

// Resolves host and connects to the addresses in the resolver's order. The
// stream's expiry is left at deadline, so what follows on it is bounded too.
asio::awaitable<Result<TcpStream>> connectTcp(std::string host, std::string port, Deadline deadline) {
    std::string address = joinHostPort(host, port);
    std::uint16_t portNumber = 0;
    // The port is parsed into uint16_t, so "70000" is out of range and "" or "80x" is not a whole
    // number. Both fail before any lookup.
    if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        ec != std::errc() || end != port.data() + port.size())
        co_return fail("dial tcp " + address + ": invalid port");
    auto addresses = co_await lookUpHost(host, deadline);
    if (!addresses) co_return fail("dial tcp: lookup " + host + ": " + addresses.error().message());

    TcpStream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    auto endpoints = endpointsOf(*addresses, portNumber);  // named: g++ 12 destroys temporaries in co_await twice
    if (auto [ec, endpoint] = co_await stream.async_connect(endpoints, asTuple); ec)
        co_return fail("dial tcp " + address + ": " + netErrorText(ec));
    boost::system::error_code ignored;
    // A failure to set the option is ignored; the connection works without it.
    stream.socket().set_option(tcp::no_delay(true), ignored);  // a tunnel must not add Nagle delays
    co_return stream;
}

asio::awaitable<Result<TcpStream>> connectThroughProxy(const parsedUrl& proxy, const transportTarget& target,
                                                       Deadline deadline) {
    if (proxy.scheme != "http" && proxy.scheme != "socks5") co_return fail("proxy: unknown scheme: " + proxy.scheme);
    std::string proxyPort = proxy.port().empty() ? defaultProxyPort(proxy.scheme) : proxy.port();
    std::string proxyHost = proxy.hostname();  // not a temporary inside co_await: g++ 12 destroys those twice
    auto stream = co_await connectTcp(proxyHost, proxyPort, deadline);
    if (!stream) {
        // The prefix matches the tunnel's own failures, so a proxy error reads alike whether the
        // TCP connect or the handshake failed.
        if (proxy.scheme == "http") co_return fail(wrap("proxyconnect tcp", stream.error()));
        co_return fail(wrap("socks connect", stream.error()));
    }
    Result<void> tunnel;
    if (proxy.scheme == "http") tunnel = co_await openHttpConnectTunnel(*stream, proxy, target.host, target.port);
    else tunnel = co_await openSocks5Tunnel(*stream, proxy, target.host, target.port);
    if (!tunnel) co_return fail(tunnel.error());
    co_return stream;
}

asio::awaitable<Result<TcpStream>> connectDirectOrThroughProxy(const transportTarget& target, Deadline deadline) {
    // The environment is read anew for every connection, so a change takes effect on the next
    // call.
    auto proxy = proxyFor(proxyEnvironment::fromProcess(), target.scheme, target.host, target.port);
    if (!proxy) co_return fail(proxy.error());
    // The proxy receives the target host unresolved; only the proxy's own name is looked up here.
    if (*proxy) co_return co_await connectThroughProxy(**proxy, target, deadline);
    co_return co_await connectTcp(target.host, target.port, deadline);
}

ssl::context makeClientTlsContext() {
    ssl::context context(ssl::context::tls_client);
    loadSystemRoots(context.native_handle());
    // verify_peer makes the handshake fail on a chain that does not verify; protocol versions
    // below TLS 1.2 are refused.
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    return context;
}

// One for the process: loading the trust store is not cheap.
ssl::context& clientTlsContext() {
    // A function-local static is built once, on first use, and C++ makes its initialisation
    // thread-safe.
    static ssl::context context = makeClientTlsContext();
    return context;
}

// The host name is checked against the certificate and sent as the server
// name; an IP literal is checked against the certificate's IP addresses and not sent.
asio::awaitable<Result<TlsStream>> startTls(TcpStream tcp, const std::string& host) {
    TlsStream tls(std::move(tcp), clientTlsContext());
    SSL* session = tls.native_handle();
    // Each OpenSSL setter returns 1 on success; any other result stops before the handshake.
    bool setUp = parseIpAddress(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(session, host.c_str()) == 1 && SSL_set1_host(session, host.c_str()) == 1;
    if (!setUp) co_return fail("tls: cannot verify host " + host);
    if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple); ec) {
        // The verify result tells a rejected certificate apart from a network or protocol failure.
        // X509_V_OK means the failure lies elsewhere, and ec then describes it.
        long verdict = SSL_get_verify_result(session);
        if (verdict != X509_V_OK)
            co_return fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verdict));
        co_return fail("tls: " + netErrorText(ec));
    }
    co_return tls;
}

}  // namespace

// The lookup wakes this coroutine by cancelling the timer it waits on; the executor
// must be single-threaded.
asio::awaitable<Result<HostAddresses>> lookUpHost(std::string host, Deadline deadline) {
    // A literal is answered without a thread, timer or wait.
    if (auto literal = parseIpAddress(host)) co_return HostAddresses{*literal};
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    // The callback runs on the lookup's thread, so it only posts to the executor. The weak pointer
    // lets it skip a timer that no longer exists.
    auto lookup = hostLookup::start(host, [executor, weak = std::weak_ptr(timer)] {
        asio::post(executor, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
    if (!lookup) co_return fail(lookup.error());
    // Abandoned on every way out, also when this frame is destroyed while it waits,
    // so that the lookup never posts to an executor that is gone.
    struct lookupAbandoner {
        hostLookup& lookup;
        ~lookupAbandoner() { lookup.abandon(); }
    } abandonOnExit{**lookup};
    // The wait ends when the deadline passes or when the callback cancels the timer. Its error is
    // not examined: answer() alone decides the result.
    co_await timer->async_wait(asTuple);
    if (auto answer = (*lookup)->answer()) co_return std::move(*answer);
    // An empty answer at this point is reported as a timeout, whatever ended the wait.
    co_return fail("i/o timeout");
}

std::string remoteAddressOf(TcpStream& stream) {
    boost::system::error_code ec;
    // This overload does not throw; a socket without a peer sets ec, and the result is an empty
    // string.
    auto address = stream.socket().remote_endpoint(ec).address();
    if (ec) return "";
    if (address.is_v4()) return ipAddress::fromBytes(address.to_v4().to_bytes()).toString();
    return ipAddress::fromBytes(address.to_v6().to_bytes()).toString();
}

asio::awaitable<Result<Transport>> connectTransport(transportTarget target, Deadline deadline) {
    auto tcp = co_await connectDirectOrThroughProxy(target, deadline);
    if (!tcp) co_return fail(tcp.error());
    // Plain schemes get the TCP stream as it is, proxied or not.
    if (!usesTls(target.scheme)) co_return Transport(std::in_place_type<TcpStream>, std::move(*tcp));
    // This is the target's host and not the proxy's, because TLS runs inside the tunnel.
    auto tls = co_await startTls(std::move(*tcp), target.host);
    if (!tls) co_return fail(tls.error());
    co_return Transport(std::in_place_type<TlsStream>, std::move(*tls));
}

}  // namespace varux
