#include "session/transport.h"

#include <memory>
#include <optional>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ip_address.h"
#include "session/net_text.h"
#include "session/proxy_env.h"
#include "session/proxy_tunnel.h"
#include "session/tls_trust.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

bool usesTls(std::string_view scheme) { return scheme == "wss" || scheme == "https"; }

std::string defaultProxyPort(std::string_view proxyScheme) { return proxyScheme == "socks5" ? "1080" : "80"; }

// Resolves host and connects to the addresses in the resolver's order. The
// stream's expiry is left at deadline, so what follows on it is bounded too.
asio::awaitable<Result<TcpStream>> connectTcp(std::string host, std::string port, Deadline deadline) {
    auto executor = co_await asio::this_coro::executor;
    std::string address = joinHostPort(host, port);

    // The resolver has no expiry of its own: a timer cancels it. The timer's
    // handler may run after this frame is gone, hence the weak reference.
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([weak = std::weak_ptr(resolver)](boost::system::error_code ec) {
        if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [resolveError, endpoints] = co_await resolver->async_resolve(host, port, asTuple);
    timer.cancel();
    if (resolveError == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline)
        co_return fail("dial tcp: lookup " + host + ": i/o timeout");
    if (resolveError) co_return fail("dial tcp: lookup " + host + ": " + resolveError.message());

    TcpStream stream(executor);
    stream.expires_at(deadline);
    if (auto [ec, endpoint] = co_await stream.async_connect(endpoints, asTuple); ec)
        co_return fail("dial tcp " + address + ": " + netErrorText(ec));
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);  // a tunnel must not add Nagle delays
    co_return stream;
}

asio::awaitable<Result<TcpStream>> connectThroughProxy(const Url& proxy, const TransportTarget& target,
                                                       Deadline deadline) {
    if (proxy.scheme != "http" && proxy.scheme != "socks5") co_return fail("proxy: unknown scheme: " + proxy.scheme);
    std::string proxyPort = proxy.port().empty() ? defaultProxyPort(proxy.scheme) : proxy.port();
    std::string proxyHost = proxy.hostname();  // not a temporary inside co_await: g++ 12 destroys those twice
    auto stream = co_await connectTcp(proxyHost, proxyPort, deadline);
    if (!stream) {
        if (proxy.scheme == "http") co_return fail(wrap("proxyconnect tcp", stream.error()));
        co_return fail(wrap("socks connect", stream.error()));
    }
    Result<void> tunnel;
    if (proxy.scheme == "http") tunnel = co_await openHttpConnectTunnel(*stream, proxy, target.host, target.port);
    else tunnel = co_await openSocks5Tunnel(*stream, proxy, target.host, target.port);
    if (!tunnel) co_return fail(tunnel.error());
    co_return stream;
}

asio::awaitable<Result<TcpStream>> connectDirectOrThroughProxy(const TransportTarget& target, Deadline deadline) {
    auto proxy = proxyFor(ProxyEnvironment::fromProcess(), target.scheme, target.host, target.port);
    if (!proxy) co_return fail(proxy.error());
    if (*proxy) co_return co_await connectThroughProxy(**proxy, target, deadline);
    co_return co_await connectTcp(target.host, target.port, deadline);
}

ssl::context makeClientTlsContext() {
    ssl::context context(ssl::context::tls_client);
    loadSystemRoots(context.native_handle());
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    return context;
}

// One for the process: loading the trust store is not cheap.
ssl::context& clientTlsContext() {
    static ssl::context context = makeClientTlsContext();
    return context;
}

// The host name is checked against the certificate and sent as the server
// name; an IP literal is checked against the certificate's IP addresses and not sent.
asio::awaitable<Result<TlsStream>> startTls(TcpStream tcp, const std::string& host) {
    TlsStream tls(std::move(tcp), clientTlsContext());
    SSL* session = tls.native_handle();
    bool setUp = parseIpAddress(host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1
                     : SSL_set_tlsext_host_name(session, host.c_str()) == 1 && SSL_set1_host(session, host.c_str()) == 1;
    if (!setUp) co_return fail("tls: cannot verify host " + host);
    if (auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, asTuple); ec) {
        long verdict = SSL_get_verify_result(session);
        if (verdict != X509_V_OK)
            co_return fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verdict));
        co_return fail("tls: " + netErrorText(ec));
    }
    co_return tls;
}

}  // namespace

asio::awaitable<Result<Transport>> connectTransport(TransportTarget target, Deadline deadline) {
    auto tcp = co_await connectDirectOrThroughProxy(target, deadline);
    if (!tcp) co_return fail(tcp.error());
    if (!usesTls(target.scheme)) co_return Transport(std::in_place_type<TcpStream>, std::move(*tcp));
    auto tls = co_await startTls(std::move(*tcp), target.host);
    if (!tls) co_return fail(tls.error());
    co_return Transport(std::in_place_type<TlsStream>, std::move(*tls));
}

}  // namespace varux
