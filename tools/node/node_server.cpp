/*
 * Runs the node: one io_context, run on the calling thread, drives an accept loop, a reader of the
 * tunnel device and an idle sweep. Each accepted socket may first pass a TLS handshake; its first
 * HTTP request then decides its path. A WebSocket upgrade becomes a client, which must
 * authenticate with a token and then gets a pool address and an entry in routes_. Any other
 * request gets one JSON answer and the stream is shut. Device packets reach clients through
 * routes_ by destination address. SIGINT or SIGTERM closes the acceptor, every link and the
 * device, and the device reader's exit stops the loop.
 */
#include "node_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "address_pool.h"
#include "base/json.h"
#include "base/text.h"
#include "client_link.h"
#include "netcfg/process_runner.h"
#include "node_tokens.h"
#include "session/device_batch.h"
#include "transport/transport.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Completion token that returns errors in a tuple instead of throwing, so each co_await checks its
// own error code.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
// Appears only in the ws_url answered by the resolve endpoint; serveStream accepts an upgrade on
// any path.
constexpr std::string_view nodePath = "/node/con";
constexpr std::string_view resolvePath = "/client/api/resolve-node";
// How long a new WebSocket has to deliver its auth message before its read fails.
constexpr auto authWait = std::chrono::seconds(20);
// Bounds both the TLS handshake and the read of the first HTTP request, each with its own timer.
constexpr auto requestWait = std::chrono::seconds(20);
constexpr auto idleWait = std::chrono::seconds(60);  // the client's keepalive comes every 15 s
// Sweep interval: a silent client is closed on the first sweep after 60 s of silence, so between
// 60 and 75 s after its last message.
constexpr auto idleSweep = std::chrono::seconds(15);
constexpr std::size_t maxMessage = 1 << 20;
// Cap on an HTTP request body; a larger body fails the read and the connection ends.
constexpr std::size_t maxRequestBody = 4096;
// Accept errors back off 100, 200, 400, 800 ms, then stay capped at 1000 ms; a successful accept
// resets the delay to 100 ms.
constexpr auto firstBackoff = std::chrono::milliseconds(100);
constexpr auto lastBackoff = std::chrono::seconds(1);

// WebSocket close code sent after telling a refused client why.
constexpr std::uint16_t closePolicyViolation = 1008;
// Time limit passed to the closing handshake when refusing a client.
constexpr auto closeLimit = std::chrono::seconds(1);

// Lines may carry what a client sent (a close reason): made printable first.
void say(const std::string& line) { std::cerr << "varux-node: " << printable(line) << std::endl; }

// Brackets IPv6 addresses so the port's colon stays unambiguous, e.g. "[::1]:8080".
std::string endpointText(const tcp::endpoint& at) {
    auto host = at.address().to_string();
    return (at.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(at.port());
}

// The text message a refused client gets before the close: an object with type "error" and the
// reason as message.
std::string errorMessage(std::string_view message) {
    std::string out;
    jsonObjectWriter(out).field("type", "error").field("message", message).finish();
    return out;
}

// A host[:port] a client named us by; anything else is not echoed back.
bool plausibleHost(std::string_view host) {
    // The 255 cap and the character set admit only hostname, IPv4, bracketed IPv6 and port
    // characters; any other Host makes the caller fall back to the local endpoint.
    if (host.empty() || host.size() > 255) return false;
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
    }
    return true;
}

// Closes the connection unless the timer is cancelled first: a peer that stalls never holds it.
template <class Stream>
void closeWhenDue(asio::steady_timer& timer, Stream& stream) {
    // The handler holds the stream by reference, so callers keep timer and stream in one frame and
    // cancel the timer before moving the stream. Closing the socket makes the pending handshake or
    // read fail.
    timer.async_wait([&stream](boost::system::error_code e) {
        if (!e) beast::get_lowest_layer(stream).socket().close(e);
    });
}

// Counts a connection for as long as its coroutine frame lives. The count outlives the
// node's members, since frames still pending at exit are destroyed with the io_context.
struct connectionCount {
    explicit connectionCount(std::shared_ptr<int> live) : live(std::move(live)) { ++*this->live; }
    ~connectionCount() { --*live; }
    // A copy would decrement twice for one increment.
    connectionCount(const connectionCount&) = delete;
    connectionCount& operator=(const connectionCount&) = delete;
    std::shared_ptr<int> live;
};

// Builds a server context for TLS 1.2 or later without compression. It fails if either PEM file
// cannot be loaded or the key does not belong to the certificate.
Result<std::unique_ptr<ssl::context>> makeTlsContext(const nodeOptions& opts) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
        return fail("tls: cannot require TLS 1.2");
    }
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(opts.certFile, ec);
    if (ec) return fail("--cert \"" + opts.certFile + "\": " + ec.message());
    ctx->use_private_key_file(opts.keyFile, ssl::context::pem, ec);
    if (ec) return fail("--key \"" + opts.keyFile + "\": " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) return fail("--key does not match --cert");
    return ctx;
}

// Owns the running node. Every coroutine it spawns runs on io_, and mu_ is taken only around
// routes_.
class vpnNode {
public:
    // Takes ownership of the prepared device, key, tokens, pool and TLS context; opts is held by
    // reference, so it must outlive the node.
    vpnNode(const nodeOptions& opts, std::unique_ptr<tunDevice> tun, clientKeyPair key, tokenBook tokens,
         addressPool pool, std::unique_ptr<ssl::context> tls)
        : opts_(opts),
          tun_(std::move(tun)),
          key_(std::move(key)),
          tokens_(std::move(tokens)),
          pool_(pool),
          tls_(std::move(tls)),
          acceptor_(io_),
          signals_(io_, SIGINT, SIGTERM) {}

    // Binds and listens, announces the port, then starts the coroutines and blocks in io_.run
    // until the loop stops.
    Result<void> run() {
        boost::system::error_code ec;
        tcp::endpoint at(asio::ip::make_address(opts_.listenHost, ec), opts_.listenPort);
        if (ec) return fail("listen address \"" + opts_.listenHost + "\": " + ec.message());
        // Each step runs only if the one before succeeded, so one error code covers open,
        // reuse_address, bind and listen. reuse_address lets a restarted node bind while old
        // connections linger.
        if (acceptor_.open(at.protocol(), ec); !ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen on " + opts_.listenHost + ":" + std::to_string(opts_.listenPort) + ": " + ec.message());
        // This is the only line on standard output, which is how a caller learns the real port
        // after --listen asked for port 0.
        std::cout << "port " << acceptor_.local_endpoint().port() << std::endl;
        say(std::string("serving ") + (tls_ ? "wss" : "ws") + " on " + endpointText(acceptor_.local_endpoint()) +
            ", tunnel " + opts_.tunName + " " + ipv4Text(pool_.nodeAddress()) + "/24");

        signals_.async_wait([this](boost::system::error_code e, int) {
            if (!e) stop();
        });
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        // Nothing spawned runs before io_.run, so a failure here returns before any connection is
        // accepted.
        if (auto watched = watchDevice(); !watched) return watched;
        asio::co_spawn(io_, relayFromDevice(), asio::detached);
        asio::co_spawn(io_, dropIdleClients(), asio::detached);
        // A single-threaded run (concurrency hint 1): pool_, tokens_ and live_ are touched only
        // from this thread.
        io_.run();
        return {};
    }

private:
    // routes() returns a copy, so the links are closed without holding mu_.
    void stop() {
        say("stopping");
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& [address, link] : routes()) link->close();
        device_.close(ignored);  // ends the device's relay, which then stops the I/O loop
        // Closes the device itself; device_ held only a duplicate of its descriptor.
        tun_->close();
    }

    // The device's descriptor, registered with the loop through a copy of its own.
    Result<void> watchDevice() {
        // A duplicate lets device_ close its own descriptor on destruction without closing the one
        // tunDevice owns.
        int copy = ::dup(tun_->readWaitHandle());
        if (copy < 0) return fail("tunnel device: dup: " + std::string(std::strerror(errno)));
        device_.assign(copy);
        return {};
    }

    // Returns a copy under the lock, so callers can iterate and close links while serveClient
    // erases entries.
    std::map<std::uint32_t, std::shared_ptr<clientLink>> routes() {
        std::lock_guard lock(mu_);
        return routes_;
    }

    // Each packet from the device goes to the client its destination names, or nowhere.
    // The device is waited for only after a read found nothing.
    asio::awaitable<void> relayFromDevice() {
        // One set of reusable buffers sized for the MTU, refilled by every read.
        auto batch = std::make_unique<deviceBatch>(static_cast<std::size_t>(opts_.mtu));
        // Groups packet indexes by client, so each client gets one queuePackets call per batch.
        std::map<std::shared_ptr<clientLink>, std::vector<std::size_t>> byClient;
        // Starting true makes the first pass wait for the device to become readable.
        bool drained = true;
        for (;;) {
            if (drained) {
                if (auto [ec] = co_await device_.async_wait(asio::posix::descriptor_base::wait_read, asTuple); ec) break;
            }
            // A failed read ends the relay and so the loop. A read returning zero packets sets
            // drained, so the next pass waits instead of spinning.
            auto count = tun_->read(batch->bufs, batch->sizes, tunPacketOffset);
            if (!count) break;
            drained = *count == 0;
            {
                std::lock_guard lock(mu_);
                // The count is clamped to tunBatchSize, so a larger value cannot index past the
                // batch.
                for (std::size_t i = 0; i < std::min(*count, tunBatchSize); ++i) {
                    auto to = ipv4Destination(batch->packet(i));
                    if (!to) continue;
                    // Packets that are not IPv4, or whose destination no client holds, are
                    // dropped.
                    if (auto found = routes_.find(*to); found != routes_.end()) byClient[found->second].push_back(i);
                }
            }
            // Runs after mu_ is released; byClient is cleared so indexes never carry into the next
            // batch.
            for (auto& [link, which] : byClient) link->queuePackets(*batch, which);
            byClient.clear();
            // The clients' writers run before the next read, which may find packets at hand.
            co_await asio::post(io_, asio::use_awaitable);
        }
        // Reached when stop cancels the device wait or a read fails. Stopping io_ makes run
        // return, leaving pending connection coroutines to be destroyed with the context.
        io_.stop();
    }

    // A client that sent nothing for idleWait is gone: its keepalive comes every 15 s.
    asio::awaitable<void> dropIdleClients() {
        asio::steady_timer tick(io_);
        for (;;) {
            tick.expires_after(idleSweep);
            // Cancellation or loop shutdown ends the sweep.
            if (auto [ec] = co_await tick.async_wait(asTuple); ec) co_return;
            auto now = std::chrono::steady_clock::now();
            for (auto& [address, link] : routes()) {
                // The sweep only closes the link; removing the route and returning the address and
                // token are left to serveClient once its relay ends.
                if (now - link->lastHeard() > idleWait) link->close();
            }
        }
    }

    asio::awaitable<void> acceptLoop() {
        auto backoff = firstBackoff;
        asio::steady_timer pause(io_);
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(asTuple);
            // operation_aborted means stop closed the acceptor.
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors and the like: wait for connections to end instead of spinning.
                say("accept: " + ec.message() + "; next try in " + std::to_string(backoff.count()) + " ms");
                pause.expires_after(backoff);
                if (auto [e] = co_await pause.async_wait(asTuple); e) co_return;
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, lastBackoff);
                continue;
            }
            backoff = firstBackoff;
            // A peer that has already gone has no remote endpoint; its socket is dropped.
            auto peer = sock.remote_endpoint(ec);
            if (ec) continue;
            // live_ counts connections whose serveConnection has started, including TLS handshakes
            // and unauthenticated ones.
            if (*live_ >= opts_.maxConnections) {
                say("connection from " + endpointText(peer) + " refused: " + std::to_string(*live_) +
                    " connections already");
                continue;  // the socket closes as it goes out of scope
            }
            // Disables Nagle so small tunnel packets are sent without delay.
            sock.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io_, serveConnection(std::move(sock), endpointText(peer)), asio::detached);
        }
    }

    asio::awaitable<void> serveConnection(tcp::socket sock, std::string peer) {
        // Held for the whole frame, through serveStream and serveClient, so a client counts until
        // its relay ends.
        connectionCount counted(live_);
        if (!tls_) {
            TcpStream plain(std::move(sock));
            co_await serveStream(std::move(plain), std::move(peer));
            co_return;
        }
        TlsStream stream(beast::tcp_stream(std::move(sock)), *tls_);
        // Limits only the handshake; after success, serveStream starts a fresh timer for the
        // request.
        asio::steady_timer limit(io_, requestWait);
        closeWhenDue(limit, stream);
        if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asTuple); ec) {
            say("connection from " + peer + ": tls handshake: " + ec.message());
            co_return;
        }
        limit.cancel();
        // Appends the negotiated protocol name to every later log line for this connection.
        peer += std::string(" over ") + SSL_get_version(stream.native_handle());
        co_await serveStream(std::move(stream), std::move(peer));
    }

    // The first request decides: a WebSocket upgrade is a client of the node, anything
    // else is a question for the coordinator.
    template <class Stream>
    asio::awaitable<void> serveStream(Stream stream, std::string peer) {
        // Bytes read past the request stay in buf and are handed to the WebSocket as leftover, so
        // a frame sent right after the upgrade is not lost.
        beast::flat_buffer buf;
        http::request_parser<http::string_body> parser;
        parser.body_limit(maxRequestBody);
        asio::steady_timer limit(io_, requestWait);
        closeWhenDue(limit, stream);
        if (auto [ec, n] = co_await http::async_read(stream, buf, parser, asTuple); ec) {
            say("connection from " + peer + ": request: " + ec.message());
            co_return;
        }
        auto req = parser.release();
        std::string key(req[http::field::sec_websocket_key]);
        // Only version-13 upgrades that carry a key become clients; any other request, including a
        // malformed upgrade, gets an HTTP answer.
        if (websocket::is_upgrade(req) && req[http::field::sec_websocket_version] == "13" && !key.empty()) {
            // The WebSocket has its own auth deadline, and the stream is about to be moved away
            // from the timer's reference.
            limit.cancel();
            auto rest = buf.cdata();
            std::span<const std::uint8_t> leftover(static_cast<const std::uint8_t*>(rest.data()), rest.size());
            Transport transport(std::move(stream));
            auto ws = co_await wsConnection::accept(std::move(transport), key, leftover);
            if (!ws) {
                say("connection from " + peer + ": websocket: " + ws.error().message());
                co_return;
            }
            co_await serveClient(std::move(*ws), std::move(peer));
            co_return;
        }
        http::response<http::string_body> res = answerHttp(req, beast::get_lowest_layer(stream).socket());
        // Each connection answers one request and is then shut; a write error still goes on to
        // endStream.
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, asTuple);
        co_await endStream(stream);
    }

    // Half-closes by sending FIN; the socket itself closes when the stream is destroyed.
    static asio::awaitable<void> endStream(TcpStream& stream) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    }
    // Sends the TLS close_notify before the stream is dropped.
    static asio::awaitable<void> endStream(TlsStream& stream) { co_await stream.async_shutdown(asTuple); }

    // Only a GET on resolvePath with a known bearer token gets 200. The answer tells the client
    // where to open its WebSocket and, with e2ee, carries the node's public key.
    http::response<http::string_body> answerHttp(const http::request<http::string_body>& req, tcp::socket& sock) {
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, "application/json");
        std::string_view target = req.target();
        // Drops the query, so "/client/api/resolve-node?x=1" matches.
        std::string_view path = target.substr(0, target.find('?'));
        if (req.method() != http::verb::get || path != resolvePath) {
            res.result(http::status::not_found);
            jsonObjectWriter(res.body()).field("ok", false).field("error", "not found").finish();
            return res;
        }
        std::string_view auth = req[http::field::authorization];
        constexpr std::string_view bearer = "Bearer ";
        // The token must be known but need not be free: resolving does not claim it.
        if (!auth.starts_with(bearer) || !tokens_.find(auth.substr(bearer.size()))) {
            res.result(http::status::unauthorized);
            jsonObjectWriter(res.body()).field("ok", false).field("error", "unauthorized").finish();
            return res;
        }
        // The name the client reached us by is the one its certificate check expects;
        // without one, the address it reached us on.
        std::string host = req[http::field::host];
        // A missing or odd Host falls back to the local address and port the connection arrived
        // on.
        if (!plausibleHost(host)) {
            boost::system::error_code ec;
            host = endpointText(sock.local_endpoint(ec));
        }
        jsonObjectWriter w(res.body());
        w.field("ok", true)
            .field("ws_url", std::string(tls_ ? "wss://" : "ws://") + host + std::string(nodePath))
            .field("node_id", "varux-node");
        // Omitted with --no-e2ee.
        if (opts_.e2ee) w.field("node_pubkey", key_.clientPub);
        w.finish();
        return res;
    }

    // Waits for the auth message: its token and key, or none when the connection ended first.
    static asio::awaitable<std::optional<std::pair<std::string, std::string>>> readAuth(wsConnection& ws) {
        // Skips binary frames and any text that is not a JSON object with type "auth". Fields are
        // cleared for each message, so an auth message cannot inherit an earlier message's token
        // or key.
        std::string token, clientPub, type;
        while (type != "auth") {
            auto msg = co_await ws.read();
            if (!msg) co_return std::nullopt;
            if (msg->type != MessageType::Text) continue;
            type.clear();
            token.clear();
            clientPub.clear();
            std::array<jsonField, 3> fields{{{"type", &type}, {"token", &token}, {"client_pub", &clientPub}}};
            std::string_view text = asText(msg->payload);
            // A message that fails to decode counts as not auth, even if its type was already
            // filled in.
            if (!decodeJsonObject(text, fields)) type.clear();
        }
        co_return std::pair{token, clientPub};
    }

    // Authenticates one client, lends it an address and relays for it until it ends.
    asio::awaitable<void> serveClient(std::unique_ptr<wsConnection> ws, std::string peer) {
        // The deadline covers authentication only and is removed afterwards; relay reads have
        // none, and idleness is left to dropIdleClients.
        ws->setReadDeadline(std::chrono::steady_clock::now() + authWait);
        auto auth = co_await readAuth(*ws);
        ws->setReadDeadline(std::nullopt);
        if (!auth) {
            say("connection from " + peer + ": ended before authenticating");
            co_return;
        }
        auto& [token, clientPub] = *auth;
        // Logs and sends the reason, then closes with 1008; each use is co_return co_await, so
        // serveClient ends right after.
        auto refuse = [&](std::string why) -> asio::awaitable<void> {
            say("connection from " + peer + " refused: " + why);
            std::string message = errorMessage(why);
            co_await ws->write(MessageType::Text, asBytes(message));
            co_await ws->close(closePolicyViolation, "", closeLimit);
        };
        // The checks run in order: token, key agreement, claim, address. Only the claim and the
        // address change state, and failing to get an address releases the claim.
        auto entry = tokens_.find(token);
        if (!entry) co_return co_await refuse("invalid token");
        std::unique_ptr<secureWS> secure;
        if (opts_.e2ee) {
            auto built = buildNodeSecureWS(key_.privateKey, clientPub);
            if (!built) co_return co_await refuse("ws e2ee: " + built.error().message());
            secure = std::move(*built);
        }
        // A token serves one client at a time; a second connection with the same token is refused
        // while the first lives.
        if (!tokens_.claim(*entry)) co_return co_await refuse("token already in use");
        auto address = pool_.take();
        if (!address) {
            tokens_.release(*entry);
            co_return co_await refuse("no free tunnel address");
        }
        const std::string& label = tokens_.label(*entry);
        auto client = std::make_shared<clientLink>(std::move(ws), std::move(secure), *address);
        auto why = co_await relayFor(client, label, *address, peer);
        say("client " + ipv4Text(*address) + " (" + label + ") gone: " + why);
        {
            // The route goes before the address and token are returned, so nothing routes to this
            // link once they can be lent again.
            std::lock_guard lock(mu_);
            routes_.erase(*address);
        }
        // Closes the link here too, covering relays that ended by an error rather than by close.
        client->close();
        pool_.give(*address);
        tokens_.release(*entry);
    }

    // Sends auth_ok with the client's and node's addresses, the MTU and the token's label. The
    // route is entered only after that write succeeds, so device packets never reach a client
    // before its auth_ok. Returns why the relay ended, for the log.
    asio::awaitable<std::string> relayFor(std::shared_ptr<clientLink> client, const std::string& label,
                                          std::uint32_t address, const std::string& peer) {
        std::string reply;
        jsonObjectWriter w(reply);
        w.field("type", "auth_ok")
            .field("client_ip", ipv4Text(address))
            .field("server_ip", ipv4Text(pool_.nodeAddress()))
            .field("mtu", static_cast<std::int64_t>(opts_.mtu))
            .field("authenticated_by", label);
        if (opts_.e2ee) w.field("server_pub", key_.clientPub);
        w.finish();
        if (auto sent = co_await client->ws().write(MessageType::Text, asBytes(reply)); !sent) {
            co_return sent.error().message();
        }
        {
            std::lock_guard lock(mu_);
            routes_[address] = client;
        }
        say("client " + ipv4Text(address) + " (" + label + ") connected from " + peer + ", ws e2ee " +
            (opts_.e2ee ? "on" : "off"));
        co_return co_await client->relayToDevice(*tun_);
    }

    asio::io_context io_{1};  // first in, last out: its pending coroutines still hold connections
    // opts is a reference, so runNode's caller owns the options.
    const nodeOptions& opts_;
    std::unique_ptr<tunDevice> tun_;
    // Waits for readability on the duplicated device descriptor; closing it ends relayFromDevice.
    asio::posix::stream_descriptor device_{io_};
    clientKeyPair key_;
    tokenBook tokens_;  // I/O thread only
    addressPool pool_;  // I/O thread only
    std::unique_ptr<ssl::context> tls_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::shared_ptr<int> live_ = std::make_shared<int>(0);  // I/O thread only
    // Taken only briefly around routes_.
    std::mutex mu_;
    std::map<std::uint32_t, std::shared_ptr<clientLink>> routes_;  // tunnel address to client, under mu_
};

// The node's end of the tunnel: its address, MTU and up state.
Result<std::unique_ptr<tunDevice>> openTunnelDevice(const nodeOptions& opts, std::uint32_t address) {
    auto tun = createTun(opts.tunName, opts.mtu);
    if (!tun) return fail(tun.error());
    auto& runner = systemCommandRunner();
    const std::string& dev = opts.tunName;
    // 'replace' sets the node's /24 address even if the device already has one. The link is then
    // brought up with the same MTU.
    if (auto ok = run(runner, "ip", {"-4", "address", "replace", ipv4Text(address) + "/24", "dev", dev}); !ok) {
        return fail(ok.error());
    }
    if (auto ok = run(runner, "ip", {"link", "set", "dev", dev, "mtu", std::to_string(opts.mtu), "up"}); !ok) {
        return fail(ok.error());
    }
    return tun;
}

}  // namespace

// Prepares each piece that can fail before the node exists: tokens, pool, optional TLS, key pair,
// then the tunnel device, the only step that changes the system. Any failure returns its error and
// nothing later runs.
Result<void> runNode(const nodeOptions& opts) {
    auto tokens = tokenBook::load(opts.tokensFile);
    if (!tokens) return fail(tokens.error());
    auto pool = addressPool::parse(opts.pool);
    if (!pool) return fail(pool.error());
    std::unique_ptr<ssl::context> tls;
    if (!opts.certFile.empty()) {
        auto made = makeTlsContext(opts);
        if (!made) return fail(made.error());
        tls = std::move(*made);
    }
    auto key = generateClientKeyPair();  // the same X25519 key pair serves as the node's
    if (!key) return fail(key.error());
    auto tun = openTunnelDevice(opts, pool->nodeAddress());
    if (!tun) return fail(wrap("tunnel device", tun.error()));
    // The pool is copied into the node; opts must outlive node.run, since vpnNode keeps a
    // reference.
    vpnNode node(opts, std::move(*tun), std::move(*key), std::move(*tokens), *pool, std::move(tls));
    return node.run();
}

}  // namespace varux
