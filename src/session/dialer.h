// The session's WebSocket connection (RFC 6455, normally over TLS): the dial
// through the environment's proxy, whole-message reads and writes, and the
// close frame. Blocking interface; the I/O runs on the connection's own strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

// Numbered like the RFC 6455 opcodes.
enum class MessageType : int { Text = 1, Binary = 2 };

struct WsMessage {
    MessageType type;
    std::vector<std::uint8_t> payload;
};

class WsConnection {
public:
    // Dials url (ws or wss, any letter case), with the whole exchange bounded by 45 seconds.
    static Result<std::shared_ptr<WsConnection>> dial(std::string_view url);

    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // Writes one whole message. One writer at a time (wsWriter serialises them).
    Result<void> writeMessage(MessageType type, std::span<const std::uint8_t> payload);
    // Writes several whole messages in order, in one hand-over to the connection's thread.
    Result<void> writeMessages(MessageType type, std::span<const std::span<const std::uint8_t>> payloads);
    // Reads the next whole data message; answers pings and closes on the way. One reader at a time.
    Result<WsMessage> readMessage();
    // Reads message after message and hands each to handle on the connection's own thread,
    // which saves a thread hand-over per message. Stops when handle returns false (then
    // succeeds) or when a read fails (then returns that error). handle must not block for long.
    using MessageHandler = std::function<bool(MessageType type, std::span<const std::uint8_t> payload)>;
    Result<void> readEach(const MessageHandler& handle);
    // Bounds every read until cleared with std::nullopt.
    void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Sends a close frame with code and reason within limit; afterwards nothing more is written.
    Result<void> writeClose(std::uint16_t code, std::string_view reason, std::chrono::milliseconds limit);
    // Closes the network link; wakes a blocked read or write. Later calls do nothing.
    void closeLink();
    // The address the connection's socket reached: the proxy's when the dial went
    // through one, else the server address that answered among those its name gave.
    // Canonical text, fixed at the dial; empty when unknown.
    const std::string& remoteAddress() const;

    struct Impl;

private:
    explicit WsConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varux
