// A wsConnection on an event loop of its own thread, driven by blocking calls:
// tests check the connection from outside, as a peer sees it, also with a read
// waiting on one thread while a close goes out from another.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "session/control_channel.h"
#include "session/ws_connection.h"

namespace varux::test {

// The payload is copied out of the connection's message, so it stays valid after the reading
// coroutine has finished.
struct wsMessage {
    MessageType type;
    std::vector<std::uint8_t> payload;
};

// The constructor is private, so instances are made only through dial and held by shared_ptr.
// Every call except remoteAddress runs on the loop thread.
class threadedWs {
public:
    // dial blocks until the connection is established. On failure ws goes out of scope, and its
    // destructor stops and joins the loop thread.
    static Result<std::shared_ptr<threadedWs>> dial(std::string url) {
        std::shared_ptr<threadedWs> ws(new threadedWs);
        auto conn = ws->run<std::unique_ptr<wsConnection>>([url] { return wsConnection::dial(url); });
        if (!conn) return fail(conn.error());
        ws->conn_ = std::move(*conn);
        return ws;
    }

    // Stopping the keepalive and closing the link are posted so they run on the loop thread.
    // Resetting the work guard then lets run() return once the queued work has drained, and join
    // waits for that.
    ~threadedWs() {
        boost::asio::post(loop_, [this] {
            if (keepalive_) keepalive_->stop();
            if (conn_) conn_->closeLink();
        });
        work_.reset();
        thread_.join();
    }

    // Runs a coroutine on the connection's loop and waits for its result.
    template <class T, class F>
    Result<T> run(F coroutine) {
        try {
            // get() blocks the caller until the coroutine ends and rethrows anything it threw.
            // Calling this from the loop thread would block the only thread that could run the
            // coroutine.
            return boost::asio::co_spawn(loop_, std::move(coroutine), boost::asio::use_future).get();
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }

    Result<void> writeMessage(MessageType type, std::span<const std::uint8_t> payload) {
        // payload is captured by reference; the reference stays valid because run waits for the
        // coroutine to finish.
        return run<void>([&] { return conn_->write(type, payload); });
    }
    Result<void> writeJSON(const controlMessage& msg) {
        std::string text = encodeControlMessage(msg);
        return writeMessage(MessageType::Text, asBytes(text));
    }
    Result<wsMessage> readMessage() {
        return run<wsMessage>([&]() -> boost::asio::awaitable<Result<wsMessage>> {
            auto msg = co_await conn_->read();
            if (!msg) co_return fail(msg.error());
            co_return wsMessage{msg->type, {msg->payload.begin(), msg->payload.end()}};
        });
    }
    // Reads until handle returns false (then succeeds) or a read fails.
    Result<void> readEach(const std::function<bool(MessageType, std::span<const std::uint8_t>)>& handle) {
        return run<void>([&]() -> boost::asio::awaitable<Result<void>> {
            for (;;) {
                auto msg = co_await conn_->read();
                if (!msg) co_return fail(msg.error());
                if (!handle(msg->type, msg->payload)) co_return Result<void>{};
            }
        });
    }
    Result<void> writeClose(std::uint16_t code, std::string reason, std::chrono::milliseconds limit) {
        return run<void>([&] { return conn_->close(code, reason, limit); });
    }
    void closeLink() {
        // The close is posted and awaited, so another thread can close the link while a read waits
        // inside run.
        boost::asio::post(loop_, boost::asio::use_future([this] { conn_->closeLink(); })).get();
    }
    std::size_t queuedBytes() {
        return boost::asio::post(loop_, boost::asio::use_future([this] { return conn_->queuedBytes(); })).get();
    }
    const std::string& remoteAddress() const { return conn_->remoteAddress(); }
    Result<authOK> waitAuth() {
        return run<authOK>([&] { return varux::waitAuth(*conn_); });
    }

    // The keepalive, on the connection's loop until stopKeepalive().
    std::future<Result<void>> startKeepalive() {
        // emplace replaces any earlier keepalive, which is bound to the loop's executor.
        keepalive_.emplace(loop_.get_executor());
        // This returns the future instead of waiting on it, so the test can keep using the
        // connection while the keepalive runs.
        return boost::asio::co_spawn(loop_, [this] { return keepalive_->run(*conn_); }, boost::asio::use_future);
    }
    void stopKeepalive() {
        // This needs startKeepalive to have run first; otherwise keepalive_ is empty.
        boost::asio::post(loop_, boost::asio::use_future([this] { keepalive_->stop(); })).get();
    }

private:
    threadedWs() = default;

    // A concurrency hint of 1 matches the single thread that runs the loop.
    boost::asio::io_context loop_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(loop_);
    std::unique_ptr<wsConnection> conn_;
    std::optional<keepalive> keepalive_;
    // Declared last so the thread starts only after the loop, the work guard and the other members
    // are built. The work guard keeps run() from returning while the loop has nothing to do.
    std::thread thread_{[this] { loop_.run(); }};
};

}  // namespace varux::test
