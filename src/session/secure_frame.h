// Per-packet encryption: X25519 key agreement, one ChaCha20-Poly1305 key per
// direction, frames of type byte 1, a big-endian counter and the sealed packet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

// True unless VARUX_E2EE_REQUIRED is "", "0", "false", "no" or "off" (trimmed, any case).
bool e2eeRequired();

Result<std::vector<std::uint8_t>> decodeB64Key(std::string_view raw);

struct clientKeyPair {
    std::array<std::uint8_t, 32> privateKey;
    std::array<std::uint8_t, 32> publicKey;
    std::string clientPub;  // base64, standard alphabet, no padding (43 characters)

    ~clientKeyPair();  // wipes the private key
};

// Draws the private key ("generate e2ee key: ...") and computes the public key ("derive client pubkey: ...").
Result<clientKeyPair> generateClientKeyPair();

// Room a packet needs around it to be sealed where it lies: the type byte and counter in
// front, the tag behind.
inline constexpr std::size_t sealHeadRoom = 9;
inline constexpr std::size_t sealTailRoom = 16;

class aeadContext;  // one keyed ChaCha20-Poly1305 context (OpenSSL), private to the implementation

class secureWS {
public:
    secureWS(std::unique_ptr<aeadContext> send, std::unique_ptr<aeadContext> recv);
    ~secureWS();

    Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> packet);
    Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> frame);
    // The same without copies: seals the size bytes at buffer[offset] into the frame around
    // them (sealHeadRoom in front, sealTailRoom behind), and opens a frame into the packet inside it.
    Result<std::span<std::uint8_t>> sealInPlace(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t size);
    Result<std::span<std::uint8_t>> openInPlace(std::span<std::uint8_t> frame);

    std::uint64_t nextSendCounter() const;
    std::uint64_t nextRecvCounter() const;

private:
    std::unique_ptr<aeadContext> sendAEAD;
    std::unique_ptr<aeadContext> recvAEAD;
    std::uint64_t sendCtr = 0;
    std::uint64_t recvCtr = 0;
    mutable std::mutex mu;
};

Result<std::unique_ptr<secureWS>> buildSecureWS(std::span<const std::uint8_t, 32> clientPrivateKey,
                                                std::string_view serverPubB64);

// The node's side of the same agreement: seals server to client, opens client to server.
Result<std::unique_ptr<secureWS>> buildNodeSecureWS(std::span<const std::uint8_t, 32> nodePrivateKey,
                                                    std::string_view clientPubB64);

}  // namespace varux
