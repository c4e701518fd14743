/*
 * Derives per-direction ChaCha20-Poly1305 keys from an X25519 agreement between the client's
 * private key and the peer's base64 public key, and uses them to seal and open relay frames. Each
 * frame is a type byte, the sender's 64-bit big-endian counter, the ciphertext and a 16-byte tag.
 * The counter also forms the nonce, and build::frameAd is authenticated with every frame. secureWS
 * holds one sealing and one opening aeadContext with a counter each. Sealing advances the send
 * counter under a mutex, while opening accepts only the exact next receive counter, so frames must
 * arrive in sending order with none missing or repeated.
 */
#include "session/secure_frame.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/text.h"
#include "build_settings.h"

namespace varux {
namespace {

// sealInPlace writes this byte into every frame, and openInPlace refuses any frame that starts
// with another.
constexpr std::uint8_t frameType = 1;
constexpr size_t headerSize = 9;  // type byte + 64-bit counter
constexpr size_t tagSize = 16;
// The byte count leaves out the array's last element, the terminating null of a char string.
constexpr size_t adSize = sizeof(build::frameAd) - 1;

// The newest OpenSSL error as text; clears the queue so it never leaks into a later call.
Error opensslError(std::string_view fallback) {
    unsigned long code = ERR_get_error();
    // When the queue holds no code, or OpenSSL has no text for it, the caller's fallback becomes
    // the message.
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return Error(reason != nullptr ? reason : std::string(fallback));
}

// These deleters let unique_ptr free the OpenSSL key objects on every return path of x25519 and
// generateClientKeyPair.
struct pkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, pkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxDeleter>;

// Writes the most significant byte first: v = 0x0102 gives 00 00 00 00 00 00 01 02.
void putBigEndian64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// The inverse of putBigEndian64: bytes 00 00 00 00 00 00 01 02 give 0x0102.
std::uint64_t getBigEndian64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

using Nonce = std::array<std::uint8_t, 12>;

// Four zero bytes followed by the counter in big-endian order, so counter 5 gives eleven zero
// bytes and then 05. A nonce repeats under one key only if that key's counter repeats.
Nonce nonceFor(std::uint64_t counter) {
    Nonce n{};
    putBigEndian64(n.data() + 4, counter);
    return n;
}

// Loads both raw 32-byte keys into OpenSSL X25519 objects and derives the shared secret. A key
// OpenSSL rejects, a failed derive step, or a result that is not 32 bytes long all return an
// error.
Result<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t, 32> privateKey,
                                             std::span<const std::uint8_t, 32> peerPublic) {
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
    if (!priv || !peer) return fail(opensslError("invalid key"));
    PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    std::array<std::uint8_t, 32> shared{};
    size_t len = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != shared.size()) {
        return fail(opensslError("key agreement failed"));
    }
    // OpenSSL already refuses low-order points; checked here too so it never depends on the version.
    if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
        return fail("low-order public key");
    }
    return shared;
}

// The key is SHA-256 over the label bytes followed by the 32-byte secret. The concatenated copy
// holds the secret, so it is wiped before returning.
std::array<std::uint8_t, 32> directionKey(std::string_view label, std::span<const std::uint8_t, 32> shared) {
    std::array<std::uint8_t, 32> key{};
    std::vector<std::uint8_t> input(label.begin(), label.end());
    input.insert(input.end(), shared.begin(), shared.end());
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_sha256(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    return key;
}

}  // namespace

// One ChaCha20-Poly1305 context, keyed once; each frame only sets its nonce.
class aeadContext {
public:
    // Sets the cipher and key once, with a null nonce. startFrame sets the nonce for each frame.
    // sealing fixes encryption or decryption for the context's whole life.
    static Result<std::unique_ptr<aeadContext>> create(std::span<const std::uint8_t, 32> key, bool sealing) {
        std::unique_ptr<aeadContext> aead(new aeadContext(sealing));
        if (!aead->ctx_ || EVP_CipherInit_ex(aead->ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                                             sealing ? 1 : 0) <= 0) {
            return fail(opensslError("cipher setup failed"));
        }
        return aead;
    }

    ~aeadContext() { EVP_CIPHER_CTX_free(ctx_); }
    aeadContext(const aeadContext&) = delete;
    aeadContext& operator=(const aeadContext&) = delete;

    // Writes the ciphertext and then the tag (plain.size() + 16 bytes) to out.
    bool seal(const Nonce& nonce, std::span<const std::uint8_t> plain, std::uint8_t* out) {
        int len = 0;
        // startFrame must run first: it sets the nonce and feeds the associated data before any
        // ciphertext. Final writes nothing for this stream cipher, so the tag lands right after
        // plain.size() bytes.
        return startFrame(nonce) &&
               EVP_EncryptUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) > 0 &&
               EVP_EncryptFinal_ex(ctx_, out + len, &len) > 0 &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, tagSize, out + plain.size()) > 0;
    }

    // sealed is ciphertext followed by the tag; out gets sealed.size() - 16 bytes.
    bool open(const Nonce& nonce, std::span<const std::uint8_t> sealed, std::uint8_t* out) {
        // A span shorter than a tag cannot be a frame. Exactly 16 bytes is an empty packet.
        if (sealed.size() < tagSize) return false;
        // n is the ciphertext length: 36 sealed bytes give a 20-byte packet.
        size_t n = sealed.size() - tagSize;
        int len = 0;
        // The tag is only read, but OpenSSL's interface takes a mutable pointer.
        auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
        // An empty packet has no ciphertext; with a null output OpenSSL would read the input as AD.
        return startFrame(nonce) &&
               (n == 0 || EVP_DecryptUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n)) > 0) &&
               EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, tagSize, tag) > 0 &&
               EVP_DecryptFinal_ex(ctx_, out + len, &len) > 0;
    }

private:
    // ctx_ is null if allocation fails; create checks that before any use.
    explicit aeadContext(bool sealing) : ctx_(EVP_CIPHER_CTX_new()), sealing_(sealing) {}

    // Re-initialising with only a nonce keeps the cipher and key but starts a fresh AEAD state.
    // The update with a null output feeds the associated data, so every frame authenticates it.
    bool startFrame(const Nonce& nonce) {
        int len = 0;
        const auto* ad = reinterpret_cast<const unsigned char*>(build::frameAd);
        return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), sealing_ ? 1 : 0) > 0 &&
               EVP_CipherUpdate(ctx_, nullptr, &len, ad, static_cast<int>(adSize)) > 0;
    }

    EVP_CIPHER_CTX* ctx_;
    // Passed again on every re-init, so the direction stays the one chosen at create.
    bool sealing_;
};

// Any value other than blank, 0, false, no or off makes encryption mandatory. The check ignores
// letter case and surrounding spaces, and an unset variable counts as blank.
bool e2eeRequired() {
    const char* raw = std::getenv("VARUX_E2EE_REQUIRED");
    std::string v = toLowerAscii(trimView(raw != nullptr ? raw : ""));
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "off");
}

// Tries unpadded base64 first, then padded, so either form is accepted. When both fail, the padded
// attempt's error is returned.
Result<std::vector<std::uint8_t>> decodeB64Key(std::string_view raw) {
    std::string_view text = trimView(raw);
    if (text.empty()) return fail("empty key");
    if (auto bytes = decodeBase64(text, Base64Padding::Without)) return bytes;
    return decodeBase64(text, Base64Padding::With);
}

// Wipes the private key wherever a pair goes out of scope, including the copy run_session keeps in
// its inner block.
clientKeyPair::~clientKeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

// Draws 32 random bytes as the X25519 private key and has OpenSSL compute the matching public key.
// clientPub is that key as unpadded base64, the form sent in the auth message.
Result<clientKeyPair> generateClientKeyPair() {
    clientKeyPair pair{};
    if (RAND_bytes(pair.privateKey.data(), pair.privateKey.size()) != 1) {
        return fail(wrap("generate e2ee key", opensslError("random source failed")));
    }
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, pair.privateKey.data(), pair.privateKey.size()));
    size_t len = pair.publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &len) <= 0 ||
        len != pair.publicKey.size()) {
        return fail(wrap("derive client pubkey", opensslError("public key derivation failed")));
    }
    pair.clientPub = encodeBase64(pair.publicKey, Base64Padding::Without);
    return pair;
}

secureWS::secureWS(std::unique_ptr<aeadContext> send, std::unique_ptr<aeadContext> recv)
    : sendAEAD(std::move(send)), recvAEAD(std::move(recv)) {}

secureWS::~secureWS() = default;

// Allocates the whole frame with 9 bytes of room before the packet and 16 after, then seals it in
// place: a 100-byte packet gives a 125-byte frame.
Result<std::vector<std::uint8_t>> secureWS::encrypt(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame(headerSize + packet.size() + tagSize);
    std::copy(packet.begin(), packet.end(), frame.begin() + headerSize);
    if (auto sealed = sealInPlace(frame, headerSize, packet.size()); !sealed) return fail(sealed.error());
    return frame;
}

// Works on a copy because openInPlace overwrites the ciphertext with plaintext. Only the packet is
// copied out, so a 125-byte frame yields 100 bytes.
Result<std::vector<std::uint8_t>> secureWS::decrypt(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    auto packet = openInPlace(copy);
    if (!packet) return fail(packet.error());
    return std::vector<std::uint8_t>(packet->begin(), packet->end());
}

// The packet sits in buffer at offset, with room for the header before it and the tag after, so
// nothing is copied. The checks run in an order that keeps the unsigned subtractions from
// wrapping. With offset 9 and size 100, a 125-byte buffer passes, while 124 fails because the tag
// has no room.
Result<std::span<std::uint8_t>> secureWS::sealInPlace(std::span<std::uint8_t> buffer, std::size_t offset,
                                                      std::size_t size) {
    static_assert(sealHeadRoom == headerSize && sealTailRoom == tagSize);
    if (offset < headerSize || offset > buffer.size() || buffer.size() - offset < tagSize ||
        buffer.size() - offset - tagSize < size) {
        return fail("no room around the packet");
    }
    // The lock makes reading the counter, sealing with the shared context and incrementing one
    // step, so concurrent sealers never share a counter.
    std::lock_guard lock(mu);
    auto frame = buffer.subspan(offset - headerSize, headerSize + size + tagSize);
    frame[0] = frameType;
    putBigEndian64(frame.data() + 1, sendCtr);
    // Encrypts in place, with input and output at the same address, which OpenSSL allows for this
    // cipher.
    if (!sendAEAD->seal(nonceFor(sendCtr), frame.subspan(headerSize, size), frame.data() + headerSize)) {
        return fail(wrap("chacha20poly1305", opensslError("seal failed")));
    }
    ++sendCtr;
    return frame;
}

Result<std::span<std::uint8_t>> secureWS::openInPlace(std::span<std::uint8_t> frame) {
    // Only the header length is checked here; a frame shorter than header plus tag is refused by
    // open.
    if (frame.size() < headerSize || frame[0] != frameType) return fail("invalid encrypted frame");
    std::uint64_t counter = getBigEndian64(frame.data() + 1);
    // Only the exact next counter is accepted. A replayed, reordered or skipped frame ends with
    // this error and leaves recvCtr unchanged.
    if (counter != recvCtr) {
        return fail("encrypted frame out of order: got=" + std::to_string(counter) +
                    " want=" + std::to_string(recvCtr));
    }
    auto sealed = frame.subspan(headerSize);
    if (!recvAEAD->open(nonceFor(counter), sealed, sealed.data())) {
        // Clearing the queue keeps this failure from surfacing in a later opensslError.
        ERR_clear_error();
        return fail("chacha20poly1305: message authentication failed");
    }
    ++recvCtr;
    // Drops the tag; the packet starts right after the header.
    return sealed.first(sealed.size() - tagSize);
}

std::uint64_t secureWS::nextSendCounter() const {
    // Locked because sealers on other threads change sendCtr under mu.
    std::lock_guard lock(mu);
    return sendCtr;
}

// Read by the receiving worker only, like decrypt itself.
std::uint64_t secureWS::nextRecvCounter() const { return recvCtr; }

namespace {

// Both ends share one secret; each seals under its own sending label and opens under the other's.
Result<std::unique_ptr<secureWS>> keyedSecureWS(std::span<const std::uint8_t, 32> privateKey,
                                                std::span<const std::uint8_t, 32> peerPublic,
                                                std::string_view sendLabel, std::string_view recvLabel) {
    auto shared = x25519(privateKey, peerPublic);
    if (!shared) return fail(wrap("x25519", shared.error()));
    auto sendKey = directionKey(sendLabel, *shared);
    auto recvKey = directionKey(recvLabel, *shared);
    // The secret is wiped as soon as both direction keys exist. Both keys are wiped once the
    // contexts are created, whether or not creation succeeded.
    OPENSSL_cleanse(shared->data(), shared->size());

    auto send = aeadContext::create(sendKey, true);
    auto recv = aeadContext::create(recvKey, false);
    OPENSSL_cleanse(sendKey.data(), sendKey.size());
    OPENSSL_cleanse(recvKey.data(), recvKey.size());
    if (!send) return fail(wrap("chacha20poly1305", send.error()));
    if (!recv) return fail(wrap("chacha20poly1305", recv.error()));
    return std::make_unique<secureWS>(std::move(*send), std::move(*recv));
}

// The peer's key as sent: base64 with or without padding, 32 bytes once decoded.
Result<std::array<std::uint8_t, 32>> decodePeerKey(std::string_view b64, const std::string& whose) {
    auto raw = decodeB64Key(b64);
    if (!raw) return fail(wrap("decode " + whose + " pubkey", raw.error()));
    // A key that decodes to any length other than 32 bytes is refused before it reaches OpenSSL.
    if (raw->size() != 32) return fail("invalid " + whose + " pubkey length");
    std::array<std::uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

}  // namespace

Result<std::unique_ptr<secureWS>> buildSecureWS(std::span<const std::uint8_t, 32> clientPrivateKey,
                                                std::string_view serverPubB64) {
    auto serverPub = decodePeerKey(serverPubB64, "server");
    if (!serverPub) return fail(serverPub.error());
    // Seals under e2eeLabelC2S and opens under e2eeLabelS2C. buildNodeSecureWS swaps the two, so
    // each side's sending key is the other side's receiving key.
    return keyedSecureWS(clientPrivateKey, *serverPub, build::e2eeLabelC2S, build::e2eeLabelS2C);
}

Result<std::unique_ptr<secureWS>> buildNodeSecureWS(std::span<const std::uint8_t, 32> nodePrivateKey,
                                                    std::string_view clientPubB64) {
    auto clientPub = decodePeerKey(clientPubB64, "client");
    if (!clientPub) return fail(clientPub.error());
    return keyedSecureWS(nodePrivateKey, *clientPub, build::e2eeLabelS2C, build::e2eeLabelC2S);
}

}  // namespace varux
