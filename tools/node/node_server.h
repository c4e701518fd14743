// The node: one tunnel device (10.8.0.1/24) relayed to the WebSocket client that
// authenticated last, and the coordinator's resolve-node answer on the same port.
#pragma once

#include "base/error.h"
#include "node_options.h"

namespace varux {

// Runs until SIGINT or SIGTERM; prints "port N" on standard output once it listens.
Result<void> runNode(const NodeOptions& opts);

}  // namespace varux
