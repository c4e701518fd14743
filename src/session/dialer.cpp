#include "session/dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "base/threads.h"
#include "base/url.h"
#include "session/carrier_socket.h"
#include "transport/net_text.h"
#include "transport/transport.h"
#include "transport/user_agent.h"

namespace varux {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

constexpr auto handshakeLimit = std::chrono::seconds(45);
// Bounds the client's own close replies and the closing handshake.
constexpr auto closeLimit = std::chrono::seconds(1);
constexpr std::size_t fragmentSize = 4096;
// Larger incoming messages end the connection before any memory is spent on them.
constexpr std::size_t maxMessageSize = 1 << 20;
// Sent data unacknowledged this long ends the connection; the keepalive keeps data in flight.
constexpr auto unacknowledgedLimit = std::chrono::seconds(30);
// How long a caller waits for the connection's thread to take a close before it shuts
// the socket down from its own side (the thread may be stuck in a handler).
constexpr auto ioAnswerLimit = std::chrono::milliseconds(500);

constexpr auto useTuple = net::as_tuple(net::use_awaitable);

struct DialTarget {
    TransportTarget transport;
    std::string hostHeader;     // host as written in the URL, with its port if it had one
    std::string requestTarget;  // path and query
};

Result<DialTarget> parseDialUrl(std::string_view text) {
    const Error malformed("malformed ws or wss URL");
    auto url = parseUrl(text);
    if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->hasUserInfo || url->hostname().empty()) {
        return fail(malformed);
    }
    std::string port = url->port();
    if (port.empty()) port = url->scheme == "wss" ? "443" : "80";
    return DialTarget{{url->scheme, url->hostname(), port}, url->host, url->requestTarget()};
}

}  // namespace

// Owns the connection's io_context and the one thread that runs it: every
// operation on the stream happens on that thread, the public methods only
// hand work over and wait for its result.
struct WsConnection::Impl {
    using PlainWs = websocket::stream<TcpStream>;
    using TlsWs = websocket::stream<TlsStream>;
    using MessageHandler = WsConnection::MessageHandler;

    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    std::optional<std::variant<PlainWs, TlsWs>> ws;
    bool closeSent = false;   // io thread only
    bool linkClosed = false;  // io thread only
    std::string linkFailure;  // io thread only: what broke the link first
    std::string remoteAddress;  // set by the dial, read-only afterwards
    // Shared with the callers' threads: the socket's handle while it is open, for a
    // shutdown from their side, and what a handler that threw said.
    std::mutex sharedMu;
    std::optional<CarrierSocket::native_handle_type> socketHandle;
    std::string ioFailure;
    std::thread thread{[this] { runIo(); }};

    ~Impl() {
        work.reset();
        net::post(ioc, [this] {
            closeNow();
            ioc.stop();
        });
        thread.join();
    }

    // A handler that throws must not end the process: the connection fails instead,
    // and the operations waiting on it end with an error.
    void runIo() {
        for (;;) {
            auto ran = catchingExceptions([this]() -> Result<void> {
                ioc.run();
                return {};
            });
            if (ran) return;
            {
                std::lock_guard lock(sharedMu);
                ioFailure = "connection: " + ran.error().message();
            }
            closeNow();
        }
    }

    // Runs a coroutine on the io thread and waits for its result.
    template <class T, class F>
    Result<T> await(F coroutine) {
        try {
            return net::co_spawn(ioc, std::move(coroutine), net::use_future).get();
        } catch (const std::exception& e) {
            return fail(failureOr(e.what()));
        }
    }

    // A throwing handler abandons the operation it served; its waiter learns why from here.
    std::string failureOr(std::string other) {
        std::lock_guard lock(sharedMu);
        return ioFailure.empty() ? other : ioFailure;
    }

    // The same, but the wait ends after limit even when the io thread does not answer;
    // the socket is then shut down from this side, which the io thread notices once it runs.
    template <class F>
    Result<void> awaitAtMost(F coroutine, std::chrono::milliseconds limit) {
        try {
            auto result = net::co_spawn(ioc, std::move(coroutine), net::use_future);
            if (result.wait_for(limit) == std::future_status::ready) return result.get();
        } catch (const std::exception& e) {
            return fail(failureOr(e.what()));
        }
        shutDownFromHere();
        return fail("i/o timeout");
    }

    void shutDownFromHere() {
        std::lock_guard lock(sharedMu);
        if (socketHandle) shutDownFromAnyThread(*socketHandle);
    }

    // Runs a plain function on the io thread and waits for it.
    template <class F>
    void call(F f) {
        net::post(ioc, net::use_future(std::move(f))).get();
    }

    template <class F>
    auto onStream(F f) {
        return std::visit(f, *ws);
    }

    void closeNow() {
        linkClosed = true;
        std::lock_guard lock(sharedMu);
        socketHandle.reset();
        if (ws) onStream([](auto& s) { beast::get_lowest_layer(s).close(); });
    }

    template <class Ws>
    Error describe(const error_code& ec, Ws& s) {
        if (std::string failed = failureOr(""); !failed.empty()) return Error(failed);
        if (ec == websocket::error::message_too_big) return Error("websocket: message larger than the 1 MiB limit");
        if (ec == websocket::error::closed) {
            const auto& why = s.reason();
            std::string text = "websocket: close " + std::to_string(why.code);
            if (!why.reason.empty()) text += ": " + std::string(why.reason.data(), why.reason.size());
            return Error(text);
        }
        if (linkClosed && ec != beast::error::timeout) return Error("use of closed network connection");
        // Beast aborts the other pending operation once one has failed; both report the real cause.
        if (ec == net::error::operation_aborted && !linkFailure.empty()) return Error(linkFailure);
        std::string text = netErrorText(ec);
        if (linkFailure.empty() && ec != net::error::operation_aborted) linkFailure = text;
        return Error(text);
    }

    // An operation aborted by a failure elsewhere on the link waits one turn of the loop,
    // so that the failing operation, whose completion is already queued, records its cause.
    template <class Ws>
    net::awaitable<Error> describeFailure(error_code ec, Ws& s) {
        if (ec == net::error::operation_aborted && linkFailure.empty() && !linkClosed) {
            co_await net::post(ioc, net::use_awaitable);
        }
        co_return describe(ec, s);
    }

    net::awaitable<Result<void>> connect(DialTarget target) {
        auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
        auto transport = co_await connectTransport(target.transport, deadline);
        if (!transport) co_return fail(transport.error());
        std::visit([this](auto& t) { ws.emplace(std::in_place_type<websocket::stream<std::decay_t<decltype(t)>>>,
                                                std::move(t)); },
                   *transport);
        remoteAddress = onStream([](auto& s) { return remoteAddressOf(beast::get_lowest_layer(s)); });
        co_return co_await onStream([&](auto& s) { return upgrade(s, target, deadline); });
    }

    template <class Ws>
    net::awaitable<Result<void>> upgrade(Ws& s, const DialTarget& target, std::chrono::steady_clock::time_point deadline) {
        auto& tcp = beast::get_lowest_layer(s);
        error_code ignored;
        tcp.socket().set_option(net::ip::tcp::no_delay(true), ignored);
        limitUnacknowledgedTime(tcp.socket(), unacknowledgedLimit);
        {
            std::lock_guard lock(sharedMu);
            socketHandle = tcp.socket().native_handle();
        }

        s.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, browserUserAgent()); }));
        s.auto_fragment(true);
        s.write_buffer_bytes(fragmentSize);
        s.read_message_max(maxMessageSize);

        tcp.expires_at(deadline);
        websocket::response_type res;
        auto [ec] = co_await s.async_handshake(res, target.hostHeader, target.requestTarget, useTuple);
        tcp.expires_never();
        if (ec == websocket::error::upgrade_declined) {
            co_return fail("bad handshake: HTTP status " + std::to_string(res.result_int()));
        }
        if (ec) co_return fail(wrap("websocket handshake", describe(ec, s)));

        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = closeLimit;  // Beast applies it to closing as well
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        s.set_option(limits);
        co_return Result<void>{};
    }

    template <class Ws>
    net::awaitable<Result<WsMessage>> read(Ws& s) {
        WsMessage msg{MessageType::Binary, {}};
        auto buffer = net::dynamic_buffer(msg.payload);
        auto [ec, n] = co_await s.async_read(buffer, useTuple);
        if (ec) co_return fail(co_await describeFailure(ec, s));
        if (s.got_text()) msg.type = MessageType::Text;
        co_return msg;
    }

    template <class Ws>
    net::awaitable<Result<void>> readEach(Ws& s, const MessageHandler& handle) {
        beast::flat_buffer buffer;  // reused for every message
        for (;;) {
            auto [ec, n] = co_await s.async_read(buffer, useTuple);
            if (ec) co_return fail(co_await describeFailure(ec, s));
            auto data = buffer.cdata();
            bool more = handle(s.got_text() ? MessageType::Text : MessageType::Binary,
                               {static_cast<const std::uint8_t*>(data.data()), data.size()});
            buffer.consume(buffer.size());
            if (!more) co_return Result<void>{};
        }
    }

    template <class Ws>
    net::awaitable<Result<void>> write(Ws& s, MessageType type, std::span<const std::uint8_t> payload) {
        if (closeSent) co_return fail("websocket: close sent");
        if (linkClosed) co_return fail("use of closed network connection");
        s.binary(type == MessageType::Binary);
        auto [ec, n] = co_await s.async_write(net::buffer(payload.data(), payload.size()), useTuple);
        if (ec) co_return fail(co_await describeFailure(ec, s));
        co_return Result<void>{};
    }

    template <class Ws>
    net::awaitable<Result<void>> writeAll(Ws& s, MessageType type,
                                          std::span<const std::span<const std::uint8_t>> payloads) {
        for (auto payload : payloads) {
            auto written = co_await write(s, type, payload);
            if (!written) co_return written;
        }
        co_return Result<void>{};
    }

    template <class Ws>
    net::awaitable<Result<void>> close(Ws& s, std::uint16_t code, std::string reason,
                                       std::chrono::milliseconds limit) {
        if (closeSent) co_return fail("websocket: close sent");
        if (linkClosed) co_return fail("use of closed network connection");
        closeSent = true;
        // The close may wait behind a message write; the limit covers that too.
        net::steady_timer timer(ioc, limit);
        timer.async_wait([this](error_code ec) {
            if (!ec) closeNow();
        });
        auto [ec] = co_await s.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), useTuple);
        timer.cancel();
        if (ec && ec != websocket::error::closed) co_return fail(describe(ec, s));
        co_return Result<void>{};
    }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() = default;

Result<std::shared_ptr<WsConnection>> WsConnection::dial(std::string_view url) {
    auto target = parseDialUrl(url);
    if (!target) return fail(target.error());
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>();
    } catch (const std::system_error& e) {
        return fail(std::string("start connection thread: ") + e.what());
    }
    Impl* io = impl.get();
    auto connected = io->await<void>([io, t = std::move(*target)]() { return io->connect(t); });
    if (!connected) return fail(connected.error());
    return std::shared_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

Result<void> WsConnection::writeMessage(MessageType type, std::span<const std::uint8_t> payload) {
    return writeMessages(type, std::span(&payload, 1));
}

Result<void> WsConnection::writeMessages(MessageType type, std::span<const std::span<const std::uint8_t>> payloads) {
    Impl* io = impl_.get();
    return io->await<void>([io, type, payloads]() {
        return io->onStream([&](auto& s) { return io->writeAll(s, type, payloads); });
    });
}

Result<WsMessage> WsConnection::readMessage() {
    Impl* io = impl_.get();
    return io->await<WsMessage>([io]() { return io->onStream([io](auto& s) { return io->read(s); }); });
}

Result<void> WsConnection::readEach(const MessageHandler& handle) {
    Impl* io = impl_.get();
    return io->await<void>([io, &handle]() { return io->onStream([&](auto& s) { return io->readEach(s, handle); }); });
}

void WsConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    Impl* io = impl_.get();
    io->call([io, deadline] {
        io->onStream([&](auto& s) {
            auto& tcp = beast::get_lowest_layer(s);
            if (deadline) {
                tcp.expires_at(*deadline);
            } else {
                tcp.expires_never();
            }
        });
    });
}

Result<void> WsConnection::writeClose(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit) {
    Impl* io = impl_.get();
    // A close payload holds at most 123 bytes of reason.
    return io->awaitAtMost(
        [io, code, r = std::string(reason.substr(0, 123)), limit]() {
            return io->onStream([&](auto& s) { return io->close(s, code, r, limit); });
        },
        limit + ioAnswerLimit);
}

const std::string& WsConnection::remoteAddress() const { return impl_->remoteAddress; }

void WsConnection::closeLink() {
    Impl* io = impl_.get();
    auto closed = net::post(io->ioc, net::use_future([io] { io->closeNow(); }));
    if (closed.wait_for(ioAnswerLimit) != std::future_status::ready) io->shutDownFromHere();
}

}  // namespace varux
