// A WebSocket connection (RFC 6455, normally over TLS): the client's dial through the
// environment's proxy or the node's accept, whole-message reads and writes, and the
// close frame. Writes made while one is on its way leave together in the next single
// write; a read takes every frame the socket holds. It lives on the event loop of the
// coroutine that made it and has no thread of its own; every call but
// shutDownFromAnyThread() is made on that loop.
// Include from .cpp files only: it brings in Asio, Beast and OpenSSL.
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
#include "transport/transport.h"

namespace varux {

// Numbered like the RFC 6455 opcodes.
enum class MessageType : int { Text = 1, Binary = 2 };

// A message as read; the payload stays valid (and may be changed in place) until the next read.
struct wsMessageView {
    MessageType type;
    std::span<std::uint8_t> payload;
};

class wsConnection {
public:
    // Dials url (ws or wss, any letter case), with the whole exchange bounded by 45 seconds.
    static boost::asio::awaitable<Result<std::unique_ptr<wsConnection>>> dial(std::string url);
    // The server's side: answers an upgrade request carrying key on transport, whose
    // handshake is done; leftover holds the bytes read after the request.
    static boost::asio::awaitable<Result<std::unique_ptr<wsConnection>>> accept(
        Transport transport, std::string_view key, std::span<const std::uint8_t> leftover);

    ~wsConnection();  // closes the link
    wsConnection(const wsConnection&) = delete;
    wsConnection& operator=(const wsConnection&) = delete;

    // Writes whole messages, in order, after everything written or closed before them:
    // one writer drains the queue of all callers. Completes once they are written.
    boost::asio::awaitable<Result<void>> write(MessageType type, std::span<const std::span<const std::uint8_t>> payloads);
    boost::asio::awaitable<Result<void>> write(MessageType type, std::span<const std::uint8_t> payload);
    // Frames the messages at once, so the payloads may be reused on return, and has them
    // written without waiting; failures show in later calls.
    void post(MessageType type, std::span<const std::span<const std::uint8_t>> payloads);
    // The bytes framed but not yet with the socket.
    std::size_t queuedBytes() const;
    // Reads the next whole data message; answers pings and closes on the way. One reader at a time.
    boost::asio::awaitable<Result<wsMessageView>> read();
    // Every whole data message at hand, at least one (waiting for it), until the next read.
    boost::asio::awaitable<Result<std::span<const wsMessageView>>> readBatch();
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
