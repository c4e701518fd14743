// The control channel: JSON control messages in text frames, the authentication
// wait and the keepalive. Include from .cpp files only: it brings in Asio.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "session/ws_connection.h"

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

// Waits (20 seconds in all) for "auth_ok" or "error"; skips everything else.
boost::asio::awaitable<Result<authOK>> waitAuth(wsConnection& ws);

// Sends {"type":"ping"} every 15 seconds until stopped (then it ends with the
// cancellation error) or a write fails.
class keepalive {
public:
    explicit keepalive(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<Result<void>> run(wsConnection& ws);
    void stop();

private:
    boost::asio::steady_timer timer_;
    bool stopped_ = false;
};

}  // namespace varux
