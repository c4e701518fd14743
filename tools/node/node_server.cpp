#include "node_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "netcfg/routes.h"
#include "netcfg/tun_device.h"
#include "session/secure_frame.h"

namespace varux {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view nodeAddress = "10.8.0.1";
constexpr std::string_view clientAddress = "10.8.0.2";
constexpr std::string_view nodePath = "/node/con";
constexpr std::string_view resolvePath = "/client/api/resolve-node";
constexpr auto authWait = std::chrono::seconds(20);
constexpr auto requestWait = std::chrono::seconds(20);

void say(const std::string& line) { std::cerr << "varux-node: " << line << std::endl; }

std::string errorMessage(std::string_view message) {
    std::string out;
    JsonObjectWriter(out).field("type", "error").field("message", message).finish();
    return out;
}

// Closes the socket unless the timer is cancelled first: a peer that stalls never holds its connection.
void closeWhenDue(asio::steady_timer& timer, tcp::socket& sock) {
    timer.async_wait([&sock](boost::system::error_code e) {
        if (!e) sock.close(e);
    });
}

// Packets from the device on their way to one client, and the word that they were written.
struct OutgoingBatch {
    std::vector<std::vector<std::uint8_t>> sealed;  // owns the frames when sealing is on
    std::vector<asio::const_buffer> messages;       // one binary message each
    std::promise<bool> written;
};

// One authenticated client. Its socket is touched only on the I/O thread; the
// device thread queues batches through queueBatch.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Ws ws, std::unique_ptr<secureWS> secure) : ws_(std::move(ws)), secure_(std::move(secure)) {
        ws_.binary(true);
    }

    // Device thread: seals the packets and queues them behind the batches already queued.
    // The future turns true once they are written, false when the session has ended;
    // bare packets are sent from where they lie, so their buffers must wait for it.
    std::future<bool> queueBatch(std::span<const std::span<const std::uint8_t>> packets) {
        auto batch = std::make_unique<OutgoingBatch>();
        auto done = batch->written.get_future();
        for (auto packet : packets) {
            if (!secure_) {
                batch->messages.emplace_back(packet.data(), packet.size());
                continue;
            }
            auto frame = secure_->encrypt(packet);
            if (!frame) {
                batch->written.set_value(false);
                return done;
            }
            batch->sealed.push_back(std::move(*frame));
        }
        for (const auto& frame : batch->sealed) batch->messages.emplace_back(frame.data(), frame.size());
        asio::post(ws_.get_executor(), [self = shared_from_this(), batch = std::move(batch)]() mutable {
            self->queue_.push_back(std::move(batch));
            if (self->writing_) return;
            self->writing_ = true;
            asio::co_spawn(self->ws_.get_executor(), writeQueued(self), asio::detached);
        });
        return done;
    }

    // I/O thread: relays client packets to the device until the connection ends.
    asio::awaitable<void> relayToDevice(TunDevice& tun) {
        beast::flat_buffer buf;
        std::vector<std::uint8_t> opened;
        for (;;) {
            // Head room in front of the message, so a bare packet goes to the device uncopied.
            buf.consume(buf.size());
            auto room = buf.prepare(tunPacketOffset);
            std::memset(room.data(), 0, tunPacketOffset);
            buf.commit(tunPacketOffset);
            auto [ec, n] = co_await ws_.async_read(buf, asTuple);
            if (ec) {
                say("client gone: " + ec.message());
                co_return;
            }
            if (ws_.got_text()) continue;  // "ping" and any other control message need no answer
            auto* data = static_cast<const std::uint8_t*>(buf.data().data());
            std::span<const std::uint8_t> withRoom(data, buf.size());
            if (secure_) {
                auto packet = secure_->decrypt(withRoom.subspan(tunPacketOffset));
                if (!packet) {
                    say("decrypt frame: " + packet.error().message());
                    co_return;
                }
                opened.assign(tunPacketOffset, 0);
                opened.insert(opened.end(), packet->begin(), packet->end());
                withRoom = opened;
            }
            if (withRoom.size() == tunPacketOffset) continue;  // nothing to write
            std::array<std::span<const std::uint8_t>, 1> one{withRoom};
            if (auto wrote = tun.write(one, tunPacketOffset); !wrote) {
                say("tun write: " + wrote.error().message());  // one bad packet does not end the session
            }
        }
    }

    void close() {
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
    }

private:
    // I/O thread: one writer at a time, batches in the order they were queued.
    static asio::awaitable<void> writeQueued(std::shared_ptr<Session> self) {
        while (!self->queue_.empty()) {
            auto batch = std::move(self->queue_.front());
            self->queue_.pop_front();
            bool ok = true;
            for (auto message : batch->messages) {
                auto [ec, n] = co_await self->ws_.async_write(message, asTuple);
                if (ec) {
                    ok = false;
                    break;
                }
            }
            batch->written.set_value(ok);
        }
        self->writing_ = false;
    }

    Ws ws_;
    std::unique_ptr<secureWS> secure_;
    std::deque<std::unique_ptr<OutgoingBatch>> queue_;  // I/O thread only
    bool writing_ = false;
};

// Buffers for one read from the device, allocated once; reused when the last send from them ended.
struct ReadBatch {
    static constexpr std::size_t bufSize = tunMaxPacket + tunPacketOffset;

    ReadBatch() : storage(tunBatchSize * bufSize) {
        for (std::size_t i = 0; i < tunBatchSize; ++i) bufs[i] = std::span(storage).subspan(i * bufSize, bufSize);
    }

    void waitUntilSent() {
        if (sending.valid()) sending.get();
    }

    std::span<const std::span<const std::uint8_t>> packets(std::size_t count) {
        found.clear();
        for (std::size_t i = 0; i < std::min(count, tunBatchSize); ++i) {
            if (sizes[i] > 0) found.push_back(bufs[i].subspan(tunPacketOffset, static_cast<std::size_t>(sizes[i])));
        }
        return found;
    }

    std::vector<std::uint8_t> storage;
    std::array<std::span<std::uint8_t>, tunBatchSize> bufs;
    std::array<int, tunBatchSize> sizes{};
    std::vector<std::span<const std::uint8_t>> found;
    std::future<bool> sending;
};

class Node {
public:
    Node(const NodeOptions& opts, std::unique_ptr<TunDevice> tun, clientKeyPair key)
        : opts_(opts), tun_(std::move(tun)), key_(std::move(key)), acceptor_(io_), signals_(io_, SIGINT, SIGTERM) {}

    Result<void> run() {
        boost::system::error_code ec;
        tcp::endpoint at(asio::ip::make_address(opts_.listenHost, ec), opts_.listenPort);
        if (ec) return fail("listen address \"" + opts_.listenHost + "\": " + ec.message());
        if (acceptor_.open(at.protocol(), ec); !ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen on " + opts_.listenHost + ":" + std::to_string(opts_.listenPort) + ": " + ec.message());
        std::cout << "port " << acceptor_.local_endpoint().port() << std::endl;

        signals_.async_wait([this](boost::system::error_code e, int) {
            if (!e) stop();
        });
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        std::jthread device([this] { relayFromDevice(); });
        io_.run();
        return {};
    }

private:
    void stop() {
        say("stopping");
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (auto s = current()) s->close();
        tun_->close();  // wakes the device thread, which then stops the I/O loop
    }

    std::shared_ptr<Session> current() {
        std::lock_guard lock(mu_);
        return session_;
    }

    // Device thread: every batch goes to the current client, or nowhere when there is none.
    // Two read batches take turns, so the next packets are read while the last are written.
    void relayFromDevice() {
        std::array<ReadBatch, 2> batches;
        for (std::size_t turn = 0;; turn ^= 1) {
            ReadBatch& batch = batches[turn];
            batch.waitUntilSent();
            auto count = tun_->read(batch.bufs, batch.sizes, tunPacketOffset);
            if (!count) break;
            auto packets = batch.packets(*count);
            if (auto s = current(); s && !packets.empty()) batch.sending = s->queueBatch(packets);
        }
        for (auto& batch : batches) batch.waitUntilSent();
        asio::post(io_, [this] { io_.stop(); });
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(asTuple);
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) continue;  // a failed accept (e.g. out of descriptors) ends only that connection
            sock.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io_, serveConnection(std::move(sock)), asio::detached);
        }
    }

    asio::awaitable<void> serveConnection(tcp::socket sock) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        asio::steady_timer limit(io_, requestWait);
        closeWhenDue(limit, sock);
        auto [ec, n] = co_await http::async_read(sock, buf, req, asTuple);
        limit.cancel();
        if (ec) co_return;
        if (websocket::is_upgrade(req)) {
            Ws ws(std::move(sock));
            if (auto [e] = co_await ws.async_accept(req, asTuple); e) co_return;
            co_await authenticate(std::move(ws));
            co_return;
        }
        http::response<http::string_body> res = answerHttp(req, sock);
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(sock, res, asTuple);
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
    }

    bool tokenAccepted(std::string_view token) const { return !opts_.token || token == *opts_.token; }

    http::response<http::string_body> answerHttp(const http::request<http::string_body>& req, tcp::socket& sock) {
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, "application/json");
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        if (req.method() != http::verb::get || path != resolvePath) {
            res.result(http::status::not_found);
            JsonObjectWriter(res.body()).field("ok", false).field("error", "not found").finish();
            return res;
        }
        std::string_view auth = req[http::field::authorization];
        constexpr std::string_view bearer = "Bearer ";
        if (!auth.starts_with(bearer) || !tokenAccepted(auth.substr(bearer.size()))) {
            res.result(http::status::unauthorized);
            JsonObjectWriter(res.body()).field("ok", false).field("error", "unauthorized").finish();
            return res;
        }
        // The address the client reached us on is the one it can dial.
        boost::system::error_code ec;
        auto local = sock.local_endpoint(ec);
        std::string host = local.address().to_string();
        if (local.address().is_v6()) host = "[" + host + "]";
        JsonObjectWriter w(res.body());
        w.field("ok", true)
            .field("ws_url", "ws://" + host + ":" + std::to_string(local.port()) + std::string(nodePath))
            .field("node_id", "varux-node");
        if (opts_.e2ee) w.field("node_pubkey", key_.clientPub);
        w.finish();
        return res;
    }

    // Waits for the auth message, answers it, then relays for this client.
    asio::awaitable<void> authenticate(Ws ws) {
        asio::steady_timer limit(io_, authWait);
        closeWhenDue(limit, ws.next_layer());
        std::string token, clientPub, type;
        beast::flat_buffer buf;
        while (type != "auth") {
            buf.consume(buf.size());
            auto [ec, n] = co_await ws.async_read(buf, asTuple);
            if (ec) co_return;
            if (!ws.got_text()) continue;
            type.clear();
            token.clear();
            clientPub.clear();
            std::array<JsonField, 3> fields{{{"type", &type}, {"token", &token}, {"client_pub", &clientPub}}};
            if (!decodeJsonObject(beast::buffers_to_string(buf.data()), fields)) type.clear();
        }
        limit.cancel();

        auto refuse = [&ws](std::string_view why) -> asio::awaitable<void> {
            say("auth refused: " + std::string(why));
            ws.text(true);
            co_await ws.async_write(asio::buffer(errorMessage(why)), asTuple);
            co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error), asTuple);
        };
        if (token.empty() || !tokenAccepted(token)) {
            co_await refuse("invalid token");
            co_return;
        }
        std::unique_ptr<secureWS> secure;
        if (opts_.e2ee) {
            auto built = buildNodeSecureWS(key_.privateKey, clientPub);
            if (!built) {
                co_await refuse("ws e2ee: " + built.error().message());
                co_return;
            }
            secure = std::move(*built);
        }

        std::string reply;
        JsonObjectWriter w(reply);
        w.field("type", "auth_ok")
            .field("client_ip", clientAddress)
            .field("server_ip", nodeAddress)
            .field("mtu", static_cast<std::int64_t>(opts_.mtu))
            .field("authenticated_by", "varux-node");
        if (secure) w.field("server_pub", key_.clientPub);
        w.finish();
        ws.text(true);
        if (auto [ec, n] = co_await ws.async_write(asio::buffer(reply), asTuple); ec) co_return;

        auto session = std::make_shared<Session>(std::move(ws), std::move(secure));
        replaceSession(session);
        say(std::string("client authenticated, ws e2ee ") + (opts_.e2ee ? "on" : "off"));
        co_await session->relayToDevice(*tun_);
        session->close();
        std::lock_guard lock(mu_);
        if (session_ == session) session_.reset();
    }

    // One client at a time: a new one takes over, so a client that vanished without
    // closing never locks the next one out.
    void replaceSession(std::shared_ptr<Session> next) {
        std::shared_ptr<Session> previous;
        {
            std::lock_guard lock(mu_);
            previous = std::exchange(session_, std::move(next));
        }
        if (previous) previous->close();
    }

    asio::io_context io_{1};  // first in, last out: its pending coroutines still hold sessions
    const NodeOptions& opts_;
    std::unique_ptr<TunDevice> tun_;
    clientKeyPair key_;
    tcp::acceptor acceptor_;
    asio::signal_set signals_;
    std::mutex mu_;
    std::shared_ptr<Session> session_;
};

// The node's end of the tunnel: its address, MTU and up state.
Result<std::unique_ptr<TunDevice>> openTunnelDevice(const NodeOptions& opts) {
    auto tun = createTun(opts.tunName, opts.mtu);
    if (!tun) return fail(tun.error());
    auto& runner = systemCommandRunner();
    const std::string& dev = opts.tunName;
    // ip -4 address replace 10.8.0.1/24 dev NAME; ip link set dev NAME mtu MTU up
    if (auto ok = run(runner, "ip", {"-4", "address", "replace", std::string(nodeAddress) + "/24", "dev", dev}); !ok) {
        return fail(ok.error());
    }
    if (auto ok = run(runner, "ip", {"link", "set", "dev", dev, "mtu", std::to_string(opts.mtu), "up"}); !ok) {
        return fail(ok.error());
    }
    return tun;
}

}  // namespace

Result<void> runNode(const NodeOptions& opts) {
    auto key = generateClientKeyPair();  // the same X25519 key pair serves as the node's
    if (!key) return fail(key.error());
    auto tun = openTunnelDevice(opts);
    if (!tun) return fail(wrap("tunnel device", tun.error()));
    Node node(opts, std::move(*tun), std::move(*key));
    return node.run();
}

}  // namespace varux
