#include "transport/tls_trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace varux {

// OpenSSL does not read the Windows certificate stores: copy the ROOT store's certificates in.
void loadSystemRoots(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) return;
    for (PCCERT_CONTEXT cert = nullptr; (cert = CertEnumCertificatesInStore(roots, cert)) != nullptr;) {
        const unsigned char* der = cert->pbCertEncoded;
        if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
            X509_STORE_add_cert(store, x509);
            X509_free(x509);
        }
    }
    CertCloseStore(roots, 0);
}

}  // namespace varux
