// Scaffolding so the program links before the WebSocket dialer lands; deleted with it.
#include "session/dialer.h"

namespace varux {

// Holds no state, so a connection built here carries nothing to read, write or close.
struct WsConnection::Impl {};
WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;
// Every dial fails, so runSession stops at its dial step with a "dial ws" error before any
// teardown, device or route exists.
Result<std::shared_ptr<WsConnection>> WsConnection::dial(std::string_view) { return fail("dialer not built yet"); }
Result<void> WsConnection::writeMessage(MessageType, std::span<const std::uint8_t>) { return fail("not connected"); }
Result<WsMessage> WsConnection::readMessage() { return fail("not connected"); }
// No read happens here, so there is nothing for a deadline to bound.
void WsConnection::setReadDeadline(std::optional<std::chrono::steady_clock::time_point>) {}
Result<void> WsConnection::writeClose(std::uint16_t, std::string_view, std::chrono::milliseconds) { return fail("not connected"); }
// Does nothing, so calling it any number of times has no effect.
void WsConnection::closeLink() {}

}  // namespace varux
