// The system's trusted root certificates for TLS clients.
#pragma once

#include <openssl/ssl.h>

namespace varux {

// Loads the roots into context's store. Without them every handshake fails
// verification, and says so; hence nothing to report here.
void loadSystemRoots(SSL_CTX* context);

}  // namespace varux
