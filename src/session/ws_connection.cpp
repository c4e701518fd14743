#include "session/ws_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <mutex>
#include <variant>

#include "base/url.h"
#include "session/carrier_socket.h"
#include "session/loop_event.h"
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
// A close payload holds at most 123 bytes of reason.
constexpr std::size_t maxCloseReason = 123;

constexpr auto useTuple = net::as_tuple(net::use_awaitable);
constexpr char linkClosedText[] = "use of closed network connection";
constexpr char closeSentText[] = "websocket: close sent";

// Where a ws or wss URL leads.
struct wsTarget {
    transportTarget transport;
    std::string hostHeader;     // host as written in the URL, with its port if it had one
    std::string requestTarget;  // path and query
};

Result<wsTarget> parseWsUrl(std::string_view text) {
    const Error malformed("malformed ws or wss URL");
    auto url = parseUrl(text);
    if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->hasUserInfo || url->hostname().empty()) {
        return fail(malformed);
    }
    std::string port = url->port();
    if (port.empty()) port = url->scheme == "wss" ? "443" : "80";
    return wsTarget{{url->scheme, url->hostname(), port}, url->host, url->requestTarget()};
}

}  // namespace

struct wsConnection::impl {
    using plainWs = websocket::stream<TcpStream>;
    using tlsWs = websocket::stream<TlsStream>;

    // One entry of the outgoing queue: messages, or the close frame when isClose.
    struct outgoing {
        outgoing(const net::any_io_executor& executor, MessageType type,
                 std::span<const std::span<const std::uint8_t>> payloads)
            : type(type), payloads(payloads), done(executor) {}
        outgoing(const net::any_io_executor& executor, websocket::close_reason reason)
            : isClose(true), reason(std::move(reason)), done(executor) {}

        MessageType type = MessageType::Binary;
        std::span<const std::span<const std::uint8_t>> payloads;
        bool isClose = false;
        websocket::close_reason reason;
        Result<void> result;
        loopEvent done;
    };

    explicit impl(net::any_io_executor executor) : executor(std::move(executor)) {}

    net::any_io_executor executor;
    std::optional<std::variant<plainWs, tlsWs>> ws;
    beast::flat_buffer readBuffer;  // reused for every message
    std::deque<outgoing*> queue;
    bool writing = false;         // a writer drains the queue
    bool closeQueued = false;     // nothing is queued after the close frame
    bool linkClosed = false;
    std::string linkFailure;      // what broke the link first
    std::string remoteAddress;    // set by the dial, read-only afterwards
    // The socket's handle while it is open, for a shutdown from another thread.
    std::mutex handleMu;
    std::optional<CarrierSocket::native_handle_type> socketHandle;

    template <class F>
    auto onStream(F f) {
        return std::visit(f, *ws);
    }

    void closeNow() {
        linkClosed = true;
        {
            std::lock_guard lock(handleMu);
            socketHandle.reset();
        }
        if (ws) onStream([](auto& s) { beast::get_lowest_layer(s).close(); });
    }

    template <class Ws>
    Error describe(const error_code& ec, Ws& s) {
        if (ec == websocket::error::message_too_big) return Error("websocket: message larger than the 1 MiB limit");
        if (ec == websocket::error::closed) {
            const auto& why = s.reason();
            std::string text = "websocket: close " + std::to_string(why.code);
            if (!why.reason.empty()) text += ": " + std::string(why.reason.data(), why.reason.size());
            return Error(text);
        }
        if (linkClosed && ec != beast::error::timeout) return Error(linkClosedText);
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
            co_await net::post(executor, net::use_awaitable);
        }
        co_return describe(ec, s);
    }

    net::awaitable<Result<void>> connect(wsTarget target) {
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
    net::awaitable<Result<void>> upgrade(Ws& s, const wsTarget& target, std::chrono::steady_clock::time_point deadline) {
        auto& tcp = beast::get_lowest_layer(s);
        error_code ignored;
        tcp.socket().set_option(net::ip::tcp::no_delay(true), ignored);
        limitUnacknowledgedTime(tcp.socket(), unacknowledgedLimit);
        {
            std::lock_guard lock(handleMu);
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
    net::awaitable<Result<wsMessageView>> read(Ws& s) {
        readBuffer.consume(readBuffer.size());
        auto [ec, n] = co_await s.async_read(readBuffer, useTuple);
        if (ec) co_return fail(co_await describeFailure(ec, s));
        auto data = readBuffer.cdata();
        co_return wsMessageView{s.got_text() ? MessageType::Text : MessageType::Binary,
                                {static_cast<const std::uint8_t*>(data.data()), data.size()}};
    }

    template <class Ws>
    net::awaitable<Result<void>> send(Ws& s, outgoing& entry) {
        if (linkClosed) co_return fail(linkClosedText);
        if (entry.isClose) {
            auto [ec] = co_await s.async_close(entry.reason, useTuple);
            if (ec && ec != websocket::error::closed) co_return fail(describe(ec, s));
            co_return Result<void>{};
        }
        s.binary(entry.type == MessageType::Binary);
        for (auto payload : entry.payloads) {
            auto [ec, n] = co_await s.async_write(net::buffer(payload.data(), payload.size()), useTuple);
            if (ec) co_return fail(co_await describeFailure(ec, s));
        }
        co_return Result<void>{};
    }

    // Queues entry and waits until it is sent. The first caller that finds no writer
    // becomes the writer and drains the queue, its own entry and all queued behind it.
    net::awaitable<Result<void>> enqueue(outgoing& entry) {
        queue.push_back(&entry);
        if (!writing) {
            writing = true;
            while (!queue.empty()) {
                outgoing* next = queue.front();
                queue.pop_front();
                next->result = co_await onStream([&](auto& s) { return send(s, *next); });
                next->done.set();
            }
            writing = false;
        }
        co_await entry.done.wait();
        co_return entry.result;
    }
};

wsConnection::wsConnection(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

wsConnection::~wsConnection() { closeLink(); }

net::awaitable<Result<std::unique_ptr<wsConnection>>> wsConnection::dial(std::string url) {
    auto target = parseWsUrl(url);
    if (!target) co_return fail(target.error());
    auto state = std::make_shared<impl>(co_await net::this_coro::executor);
    if (auto connected = co_await state->connect(std::move(*target)); !connected) {
        state->closeNow();
        co_return fail(connected.error());
    }
    co_return std::unique_ptr<wsConnection>(new wsConnection(std::move(state)));
}

net::awaitable<Result<void>> wsConnection::write(MessageType type,
                                                 std::span<const std::span<const std::uint8_t>> payloads) {
    if (impl_->closeQueued) co_return fail(closeSentText);
    if (impl_->linkClosed) co_return fail(linkClosedText);
    impl::outgoing entry(impl_->executor, type, payloads);
    co_return co_await impl_->enqueue(entry);
}

net::awaitable<Result<void>> wsConnection::write(MessageType type, std::span<const std::uint8_t> payload) {
    co_return co_await write(type, std::span(&payload, 1));
}

net::awaitable<Result<wsMessageView>> wsConnection::read() {
    co_return co_await impl_->onStream([this](auto& s) { return impl_->read(s); });
}

void wsConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    impl_->onStream([&](auto& s) {
        auto& tcp = beast::get_lowest_layer(s);
        if (deadline) {
            tcp.expires_at(*deadline);
        } else {
            tcp.expires_never();
        }
    });
}

net::awaitable<Result<void>> wsConnection::close(std::uint16_t code, std::string reason,
                                                 std::chrono::milliseconds limit) {
    if (impl_->closeQueued) co_return fail(closeSentText);
    if (impl_->linkClosed) co_return fail(linkClosedText);
    impl_->closeQueued = true;
    reason.resize(std::min(reason.size(), maxCloseReason));
    // The close may wait behind a message write; the limit covers that too.
    net::steady_timer timer(impl_->executor, limit);
    timer.async_wait([state = impl_](error_code ec) {
        if (!ec) state->closeNow();
    });
    impl::outgoing entry(impl_->executor, websocket::close_reason(static_cast<websocket::close_code>(code), reason));
    auto closed = co_await impl_->enqueue(entry);
    timer.cancel();
    co_return closed;
}

void wsConnection::closeLink() {
    if (!impl_->linkClosed) impl_->closeNow();
}

void wsConnection::shutDownFromAnyThread() {
    std::lock_guard lock(impl_->handleMu);
    if (impl_->socketHandle) varux::shutDownFromAnyThread(*impl_->socketHandle);
}

const std::string& wsConnection::remoteAddress() const { return impl_->remoteAddress; }

}  // namespace varux
