// The control channel: JSON control messages in text frames, the serialising
// writer, the authentication wait and the keepalive.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/dialer.h"

namespace varux {

inline constexpr char e2eeScheme[] = "x25519-chacha20poly1305";

struct controlMessage {
    std::string Type;
    std::string Token;
    std::string Message;
    std::string Title;
    std::int64_t ID = 0;
    std::string Enc;
    std::string ClientPub;
};

struct authOK {
    std::string ClientIP;
    std::string ServerIP;
    std::int64_t MTU = 0;
    std::vector<std::string> DNS;
    std::string AuthenticatedBy;
    std::string ServerPub;
    bool WSE2EE = false;
};

// Compact JSON, keys in field order, empty fields left out, then a line feed.
std::string encodeControlMessage(const controlMessage& msg);
Result<controlMessage> decodeControlMessage(std::string_view text);
Result<authOK> decodeAuthOK(std::string_view text);

// Serialises whole messages on one connection.
class wsWriter {
public:
    explicit wsWriter(std::shared_ptr<WsConnection> conn);
    Result<void> WriteJSON(const controlMessage& msg);
    Result<void> WriteMessage(MessageType type, std::span<const std::uint8_t> payload);
    // Several messages of one type, in order, none interleaved with another writer's.
    Result<void> WriteMessages(MessageType type, std::span<const std::span<const std::uint8_t>> payloads);

private:
    std::shared_ptr<WsConnection> conn;
    std::mutex mu;
};

// Waits (20 seconds in all) for "auth_ok" or "error"; skips everything else.
Result<authOK> waitAuth(WsConnection& ws);

// Sends {"type":"ping"} every 15 seconds until cancelled or a write fails.
Result<void> pingLoop(std::stop_token cancel, wsWriter& ws);

}  // namespace varux
