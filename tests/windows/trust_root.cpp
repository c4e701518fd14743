// Test helper: adds a PEM certificate to the current user's ROOT store, as certutil
// would (wine's certutil cannot). Usage: trust_root CERT.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Exits with 2 on wrong usage, 1 when the file holds no PEM data or the store refuses the
// certificate, and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_root CERT.pem\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    // With a null buffer this call only stores the decoded size in size; an unreadable file leaves
    // pem empty and fails here.
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        std::fprintf(stderr, "trust_root: %s holds no PEM certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    // The second call fills der and sets size to the bytes written.
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    // CERT_STORE_ADD_REPLACE_EXISTING lets a rerun with the same certificate still succeed.
    if (store == nullptr ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
        std::fprintf(stderr, "trust_root: adding the certificate failed: error %lu\n", GetLastError());
        return 1;
    }
    CertCloseStore(store, 0);
    return 0;
}
