#include "session/ws_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/text.h"
#include "base/url.h"
#include "session/carrier_socket.h"
#include "session/carrier_stream.h"
#include "session/loop_event.h"
#include "session/ws_frames.h"
#include "session/ws_handshake.h"
#include "transport/net_text.h"
#include "transport/user_agent.h"

namespace varux {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using wsFrames::opcode;

constexpr auto handshakeLimit = std::chrono::seconds(45);
// Bounds the close frames the connection sends in answer to the peer's.
constexpr auto closeReplyLimit = std::chrono::seconds(1);
// Sent data unacknowledged this long ends the connection; the keepalive keeps data in flight.
constexpr auto unacknowledgedLimit = std::chrono::seconds(30);
// A close payload holds at most 123 bytes of reason.
constexpr std::size_t maxCloseReason = 123;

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

opcode opcodeOf(MessageType type) { return type == MessageType::Text ? opcode::Text : opcode::Binary; }

// Code 0 stands for none: an empty payload.
std::vector<std::uint8_t> closePayload(std::uint16_t code, std::string_view reason) {
    if (code == 0) return {};
    std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    payload.insert(payload.end(), reason.begin(), reason.end());
    return payload;
}

}  // namespace

struct wsConnection::impl : std::enable_shared_from_this<impl> {
    // The outcome of one write of everything queued before it started.
    struct flush {
        explicit flush(const net::any_io_executor& executor) : done(executor) {}
        loopEvent done;
        Result<void> result;
    };

    impl(net::any_io_executor executor, wsFrames::role side)
        : executor(std::move(executor)), reader(side), next(std::make_shared<flush>(this->executor)) {
        if (side == wsFrames::role::client) masks.emplace();
    }

    net::any_io_executor executor;
    std::unique_ptr<carrierStream> carrier;
    wsFrames::frameReader reader;
    std::optional<wsFrames::maskSource> masks;  // the client's only

    // Messages read but not yet handed out, and where the reader stopped: a close or a
    // broken frame is reported once the messages before it are taken.
    std::vector<wsMessageView> batch;
    std::size_t batchTaken = 0;
    std::optional<wsFrames::event> ending;
    std::optional<Error> readEnd;  // once reads have ended, they all end so

    // Frames wait in queued until the writer takes them all for one write; next is the
    // write they will go out with.
    std::vector<std::uint8_t> queued, sending;
    std::shared_ptr<flush> next;
    std::optional<std::vector<std::uint8_t>> pong;  // the payload of the latest ping not yet answered
    bool writing = false;
    bool closeQueued = false;  // nothing is queued after the close frame
    bool linkClosed = false;
    std::string linkFailure;   // what broke the link first
    std::string remoteAddress;  // set at the start, read-only afterwards
    // The socket's handle while it is open, for a shutdown from another thread.
    std::mutex handleMu;
    std::optional<CarrierSocket::native_handle_type> socketHandle;

    void start(Transport transport) {
        remoteAddress = std::visit([](auto& s) { return remoteAddressOf(boost::beast::get_lowest_layer(s)); },
                                   transport);
        carrier = std::make_unique<carrierStream>(std::move(transport));
        auto& sock = carrier->socket();
        error_code ignored;
        sock.set_option(net::ip::tcp::no_delay(true), ignored);
        limitUnacknowledgedTime(sock, unacknowledgedLimit);
        std::lock_guard lock(handleMu);
        socketHandle = sock.native_handle();
    }

    void closeNow() {
        linkClosed = true;
        {
            std::lock_guard lock(handleMu);
            socketHandle.reset();
        }
        if (carrier) carrier->close();
    }

    // A failed operation of the link reads as the first cause, or as closed once closed.
    Error linkError(const Error& e) {
        if (linkClosed) return Error(linkClosedText);
        if (linkFailure.empty()) linkFailure = e.message();
        return Error(linkFailure);
    }

    net::awaitable<Result<void>> upgrade(const wsTarget& target, std::chrono::steady_clock::time_point deadline) {
        auto key = newWebSocketKey();
        if (!key) co_return fail(wrap("websocket handshake", key.error()));
        carrier->setDeadline(deadline);
        auto request = upgradeRequest(target.hostHeader, target.requestTarget, *key, browserUserAgent());
        auto head = co_await readUpgradeHead(request);
        carrier->setDeadline(std::nullopt);
        if (!head) co_return fail(head.error());
        std::string_view text = asText(reader.unparsed().first(*head));
        if (auto ok = checkUpgradeResponse(text, *key); !ok) co_return ok;
        reader.discard(*head);
        co_return Result<void>{};
    }

    // Sends the request and reads up to the end of the response head; returns its length.
    net::awaitable<Result<std::size_t>> readUpgradeHead(const std::string& request) {
        auto sent = co_await carrier->writeAll(asBytes(request));
        if (!sent) co_return fail(wrap("websocket handshake", sent.error()));
        for (;;) {
            if (auto end = upgradeHeadEnd(reader.unparsed())) co_return *end;
            if (reader.unparsed().size() > maxUpgradeHead) co_return fail("bad handshake: response head too long");
            auto n = co_await carrier->readSome(reader.readSpace());
            if (!n) co_return fail(wrap("websocket handshake", n.error()));
            reader.commit(*n);
        }
    }

    // Queues frames behind everything queued before; returns the write they go out with.
    std::shared_ptr<flush> queue(opcode type, std::span<const std::span<const std::uint8_t>> payloads) {
        for (auto payload : payloads) wsFrames::appendMessage(queued, type, payload, masks ? &*masks : nullptr);
        auto mine = next;
        startWriter();
        return mine;
    }

    // A ping is answered with the next write. Only the latest unanswered one gets its
    // pong, as RFC 6455 allows, so a peer that pings without reading costs no memory.
    void answerPing(std::span<const std::uint8_t> payload) {
        pong.emplace(payload.begin(), payload.end());
        startWriter();
    }

    void startWriter() {
        if (writing) return;
        writing = true;
        net::co_spawn(executor, writeQueued(shared_from_this()), net::detached);
    }

    // The one writer: takes everything queued, writes it in one call, and again while
    // more was queued meanwhile.
    static net::awaitable<void> writeQueued(std::shared_ptr<impl> self) {
        while (!self->queued.empty() || self->pong) {
            self->sending.swap(self->queued);
            // Never behind a close frame: once one is queued, nothing more is answered.
            if (self->pong && !self->closeQueued) {
                std::span<const std::uint8_t> one(*self->pong);
                wsFrames::appendMessage(self->sending, opcode::Pong, one, self->masks ? &*self->masks : nullptr);
            }
            self->pong.reset();
            auto current = std::exchange(self->next, std::make_shared<flush>(self->executor));
            if (self->linkClosed) {
                current->result = fail(linkClosedText);
            } else if (auto written = co_await self->carrier->writeAll(self->sending); !written) {
                current->result = fail(self->linkError(written.error()));
            }
            self->sending.clear();
            current->done.set();
        }
        self->writing = false;
    }

    net::awaitable<Result<void>> send(opcode type, std::span<const std::span<const std::uint8_t>> payloads) {
        if (closeQueued) co_return fail(closeSentText);
        if (linkClosed) co_return fail(linkClosedText);
        auto written = queue(type, payloads);
        co_await written->done.wait();
        co_return written->result;
    }

    // The close frame, after which nothing more is queued; the link is closed when it
    // is not out within limit, the wait behind earlier writes included.
    net::awaitable<Result<void>> sendClose(std::uint16_t code, std::string_view reason,
                                           std::chrono::steady_clock::duration limit) {
        if (closeQueued) co_return fail(closeSentText);
        if (linkClosed) co_return fail(linkClosedText);
        net::steady_timer timer(executor, limit);
        timer.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->closeNow();
        });
        auto payload = closePayload(code, reason.substr(0, maxCloseReason));
        std::span<const std::uint8_t> one(payload);
        auto written = queue(opcode::Close, std::span(&one, 1));
        closeQueued = true;
        co_await written->done.wait();
        timer.cancel();
        co_return written->result;
    }

    // Refills the batch with the messages at hand, reading when there are none.
    net::awaitable<Result<void>> fill() {
        batch.clear();
        batchTaken = 0;
        if (readEnd) co_return fail(*readEnd);
        for (;;) {
            if (ending) {
                wsFrames::event end = std::move(*ending);
                ending.reset();
                Error why = co_await answer(std::move(end));
                readEnd = why;
                co_return fail(why);
            }
            while (auto e = reader.next()) {
                using kind = wsFrames::event::kind;
                if (e->what == kind::message) {
                    batch.push_back({e->type == opcode::Text ? MessageType::Text : MessageType::Binary, e->payload});
                    if (e->assembled) co_return Result<void>{};  // its bytes go with the next frame
                } else if (e->what == kind::ping) {
                    if (!closeQueued && !linkClosed) answerPing(e->payload);
                } else if (e->what != kind::pong) {
                    ending = std::move(*e);
                    break;
                }
            }
            if (!batch.empty()) co_return Result<void>{};
            if (ending) continue;
            // The loop's other work runs between two reads: a read that finds data at hand
            // completes without waiting, and a peer sending faster than we handle it would
            // otherwise keep the loop here, away from the writer, the timers and stop().
            co_await net::post(executor, net::use_awaitable);
            auto n = co_await carrier->readSome(reader.readSpace());
            if (!n) co_return fail(linkError(n.error()));
            reader.commit(*n);
        }
    }

    // Answers the peer's close with its code, or a broken frame with the framing's own;
    // returns what ends the read.
    net::awaitable<Error> answer(wsFrames::event e) {
        using kind = wsFrames::event::kind;
        if (e.what == kind::close) {
            (void)co_await sendClose(e.closeCode, "", closeReplyLimit);
            std::string text = "websocket: close " + std::to_string(e.closeCode == 0 ? 1005 : e.closeCode);
            if (!e.text.empty()) text += ": " + e.text;
            co_return Error(text);
        }
        (void)co_await sendClose(e.closeCode, e.text, closeReplyLimit);
        co_return Error(e.text);
    }
};

wsConnection::wsConnection(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

wsConnection::~wsConnection() { closeLink(); }

net::awaitable<Result<std::unique_ptr<wsConnection>>> wsConnection::dial(std::string url) {
    auto target = parseWsUrl(url);
    if (!target) co_return fail(target.error());
    auto state = std::make_shared<impl>(co_await net::this_coro::executor, wsFrames::role::client);
    auto deadline = std::chrono::steady_clock::now() + handshakeLimit;
    auto transport = co_await connectTransport(target->transport, deadline);
    if (!transport) co_return fail(transport.error());
    state->start(std::move(*transport));
    if (auto upgraded = co_await state->upgrade(*target, deadline); !upgraded) {
        state->closeNow();
        co_return fail(upgraded.error());
    }
    co_return std::unique_ptr<wsConnection>(new wsConnection(std::move(state)));
}

net::awaitable<Result<std::unique_ptr<wsConnection>>> wsConnection::accept(Transport transport, std::string_view key,
                                                                           std::span<const std::uint8_t> leftover) {
    auto state = std::make_shared<impl>(co_await net::this_coro::executor, wsFrames::role::server);
    state->start(std::move(transport));
    auto space = state->reader.readSpace();
    if (leftover.size() > space.size()) co_return fail("websocket: too much data before the upgrade");
    std::copy(leftover.begin(), leftover.end(), space.begin());
    state->reader.commit(leftover.size());
    auto answer = upgradeResponse(key);
    auto sent = co_await state->carrier->writeAll(asBytes(answer));
    if (!sent) co_return fail(sent.error());
    co_return std::unique_ptr<wsConnection>(new wsConnection(std::move(state)));
}

net::awaitable<Result<void>> wsConnection::write(MessageType type,
                                                 std::span<const std::span<const std::uint8_t>> payloads) {
    co_return co_await impl_->send(opcodeOf(type), payloads);
}

net::awaitable<Result<void>> wsConnection::write(MessageType type, std::span<const std::uint8_t> payload) {
    co_return co_await write(type, std::span(&payload, 1));
}

void wsConnection::post(MessageType type, std::span<const std::span<const std::uint8_t>> payloads) {
    if (!impl_->closeQueued && !impl_->linkClosed) impl_->queue(opcodeOf(type), payloads);
}

std::size_t wsConnection::queuedBytes() const { return impl_->queued.size() + impl_->sending.size(); }

net::awaitable<Result<wsMessageView>> wsConnection::read() {
    if (impl_->batchTaken == impl_->batch.size()) {
        if (auto filled = co_await impl_->fill(); !filled) co_return fail(filled.error());
    }
    co_return impl_->batch[impl_->batchTaken++];
}

net::awaitable<Result<std::span<const wsMessageView>>> wsConnection::readBatch() {
    if (impl_->batchTaken == impl_->batch.size()) {
        if (auto filled = co_await impl_->fill(); !filled) co_return fail(filled.error());
    }
    auto rest = std::span<const wsMessageView>(impl_->batch).subspan(impl_->batchTaken);
    impl_->batchTaken = impl_->batch.size();
    co_return rest;
}

void wsConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    impl_->carrier->setDeadline(deadline);
}

net::awaitable<Result<void>> wsConnection::close(std::uint16_t code, std::string reason,
                                                 std::chrono::milliseconds limit) {
    co_return co_await impl_->sendClose(code, reason, limit);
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
