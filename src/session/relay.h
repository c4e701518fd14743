// The packet relay between the tunnel device and the WebSocket connection.
// Each worker runs until it fails or finds the session cancelled, and always
// ends with an error (the cancellation error in the latter case).
#pragma once

#include <stop_token>

#include "base/error.h"

namespace varux {

class TunDevice;
class WsConnection;
class wsWriter;
class secureWS;
class QueuedLog;

// Device packets out as binary messages, sealed when secure is set.
Error forwardTunToWS(std::stop_token cancel, TunDevice& dev, wsWriter& writer, secureWS* secure);

// Binary messages in to the device, opened when secure is set; acts on "error" and
// "admin_broadcast" (logged through log). Runs on the connection's thread, so it never
// waits on anything that can stall.
Error forwardWSToTun(std::stop_token cancel, TunDevice& dev, WsConnection& conn, secureWS* secure, QueuedLog& log);

}  // namespace varux
