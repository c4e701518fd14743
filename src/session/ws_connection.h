// The session's WebSocket connection (RFC 6455, normally over TLS): the dial
// through the environment's proxy, whole-message reads and writes, and the close
// frame. It lives on the event loop of the coroutine that dials it and has no
// thread of its own; every call but shutDownFromAnyThread() is made on that loop.
// Include from .cpp files only: it brings in Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace varux {

// Numbered like the RFC 6455 opcodes.
enum class MessageType : int { Text = 1, Binary = 2 };

// A message as read; the payload stays valid until the next read.
struct wsMessageView {
    MessageType type;
    std::span<const std::uint8_t> payload;
};

class wsConnection {
public:
    // Dials url (ws or wss, any letter case), with the whole exchange bounded by 45 seconds.
    static boost::asio::awaitable<Result<std::unique_ptr<wsConnection>>> dial(std::string url);

    ~wsConnection();  // closes the link
    wsConnection(const wsConnection&) = delete;
    wsConnection& operator=(const wsConnection&) = delete;

    // Writes whole messages, in order, after everything written or closed before them:
    // one writer drains the queue of all callers. Completes once they are written.
    boost::asio::awaitable<Result<void>> write(MessageType type, std::span<const std::span<const std::uint8_t>> payloads);
    boost::asio::awaitable<Result<void>> write(MessageType type, std::span<const std::uint8_t> payload);
    // Reads the next whole data message; answers pings and closes on the way. One reader at a time.
    boost::asio::awaitable<Result<wsMessageView>> read();
    // Bounds every read and write until cleared with std::nullopt.
    void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Queues a close frame with code and reason behind the writes before it. Within limit,
    // the wait in the queue included, or the link is closed; afterwards nothing more is written.
    boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string reason, std::chrono::milliseconds limit);
    // Closes the network link; ends a pending read or write. Later calls do nothing.
    void closeLink();
    // Shuts the socket down from a thread other than the loop's, for a loop that does not
    // answer; the operations on the loop then fail.
    void shutDownFromAnyThread();
    // The address the connection's socket reached: the proxy's when the dial went
    // through one, else the server address that answered among those its name gave.
    // Canonical text, fixed at the dial; empty when unknown.
    const std::string& remoteAddress() const;

    struct impl;

private:
    explicit wsConnection(std::shared_ptr<impl> state);
    std::shared_ptr<impl> impl_;
};

}  // namespace varux
