// The node: one tunnel device holding the pool's first address, relayed to every
// authenticated client by destination address, and the coordinator's resolve-node
// answer on the same port; over TLS when a certificate is given.
#pragma once

#include "base/error.h"
#include "node_options.h"

namespace varux {

// Runs until SIGINT or SIGTERM; prints "port N" on standard output once it listens.
Result<void> runNode(const nodeOptions& opts);

}  // namespace varux
