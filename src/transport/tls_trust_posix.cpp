#include "transport/tls_trust.h"

namespace varux {

// OpenSSL's default verify paths: the system bundle, or SSL_CERT_FILE / SSL_CERT_DIR when set.
void loadSystemRoots(SSL_CTX* context) { SSL_CTX_set_default_verify_paths(context); }

}  // namespace varux
