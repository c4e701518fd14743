/*
 * Checks the client's and the node's encrypted WebSocket frames against fixed vectors sealed by
 * the test peer. A frame is a type byte, an 8-byte big-endian counter, the ciphertext and a
 * 16-byte tag. Each side keeps separate send and receive counters that must advance one by one,
 * and a frame that is rejected leaves the receive counter unchanged. The setup tests cover
 * decoding the peer's key, generating key pairs and reading the environment switch that requires
 * encryption.
 */
#include "session/secure_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "build_settings.h"

using namespace varux;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time. A final odd digit is ignored, and non-hex text makes std::stoi
// throw.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Produced once with the test peer's independent code (python3-nacl: crypto_scalarmult,
// hashlib.sha256, crypto_aead_chacha20poly1305_ietf_encrypt) for the default build settings.
constexpr std::string_view clientPrivHex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view serverPub = "eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo";
// This is the same key with base64 padding added. The padded test expects both forms to give
// identical frames.
constexpr std::string_view serverPubPadded = "eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo=";
// An ICMP echo request and a short text, sealed by the client as frames 0 and 1, then an empty packet as frame 2.
constexpr std::string_view packet0Hex = "4500001c000100004001f96c0a0800020a0800010800f7ff00000000";
// The header bytes are the type byte 01 and the counter: frame 0 carries eight zero bytes and
// frame 1 ends in 01.
constexpr std::string_view clientFrame0Hex =
    "0100000000000000006209a28bcdf7a9c7da85f27edcf80019ee8c39fdd8c9394d9a1b229a09d33e089c4f746e3ff56bfed1846969";
constexpr std::string_view clientFrame1Hex = "0100000000000000016e6630725149e8825af91199c2bff61f9ff4c604649425d1e29aabfc81";
constexpr std::string_view clientFrame2EmptyHex = "010000000000000002027e37af11aedb2229c28b631d19f9b2";
// Sealed by the node: "pong from node" as frame 0, an empty packet as frame 1.
constexpr std::string_view serverFrame0Hex = "01000000000000000041bb88f390e41efd058a6a56bb93dc43a585ee586c27284a1f5ebdd76b5e";
constexpr std::string_view serverFrame1EmptyHex = "0100000000000000018b7297b2f631ca2c25c97819f1d19d1d";

// Each test gets a client context keyed with the fixed private key and serverPub. Its counters
// start at 0.
class SecureFrame : public ::testing::Test {
protected:
    void SetUp() override {
        // The vectors depend on these build-time labels and frame AD, so a build with other values
        // skips the fixture tests instead of failing them.
        if (std::string_view(build::e2eeLabelC2S) != "varux-ws-e2ee-c2s-1" ||
            std::string_view(build::e2eeLabelS2C) != "varux-ws-e2ee-s2c-1" ||
            std::string_view(build::frameAd) != "varux-ws") {
            GTEST_SKIP() << "fixed vectors are made for the default labels and frame AD";
        }
        sec = build(serverPub);
    }

    // On a failed build it records a test failure and returns nullptr, so callers must check the
    // result before using it.
    static std::unique_ptr<secureWS> build(std::string_view pub) {
        Bytes priv = fromHex(clientPrivHex);
        auto s = buildSecureWS(std::span<const std::uint8_t, 32>(priv.data(), 32), pub);
        EXPECT_TRUE(s.has_value()) << s.error().message();
        return s ? std::move(*s) : nullptr;
    }

    std::unique_ptr<secureWS> sec;
};

TEST_F(SecureFrame, SealsLikeTheIndependentPeerWithCounters0And1) {
    auto f0 = sec->encrypt(fromHex(packet0Hex));
    auto f1 = sec->encrypt(bytesOf("hello, tunnel"));
    auto f2 = sec->encrypt({});
    ASSERT_TRUE(f0 && f1 && f2);
    EXPECT_EQ(*f0, fromHex(clientFrame0Hex));
    EXPECT_EQ(*f1, fromHex(clientFrame1Hex));
    EXPECT_EQ(*f2, fromHex(clientFrame2EmptyHex));
    // An empty packet gives 1 type byte + 8 counter bytes + 16 tag bytes = 25.
    EXPECT_EQ(f2->size(), 25u);
    EXPECT_EQ(Bytes(f0->begin() + 1, f0->begin() + 9), Bytes(8, 0));
    EXPECT_EQ(Bytes(f1->begin() + 1, f1->begin() + 9), fromHex("0000000000000001"));
    // Three successful seals advance the send counter from 0 to 3.
    EXPECT_EQ(sec->nextSendCounter(), 3u);
}

// Sealing where the packet lies needs the header's room in front and the tag's behind;
// without it nothing is written and no counter is spent.
TEST_F(SecureFrame, SealInPlaceRefusesABufferWithoutRoomAroundThePacket) {
    // The buffer has exactly enough room for a 28-byte packet with header room in front and tag
    // room behind.
    Bytes buffer(sealHeadRoom + 28 + sealTailRoom);
    struct Case {
        std::size_t offset, size;
    } cases[] = {{sealHeadRoom - 1, 28}, {sealHeadRoom, 29}, {buffer.size() + 1, 0}, {sealHeadRoom, SIZE_MAX}};
    for (const auto& c : cases) {
        auto sealed = sec->sealInPlace(buffer, c.offset, c.size);
        ASSERT_FALSE(sealed) << c.offset << " " << c.size;
        EXPECT_EQ(sealed.error().message(), "no room around the packet");
    }
    // The buffer is still all zeros and the counter is still 0, so a refused seal writes nothing
    // and spends no counter.
    EXPECT_EQ(buffer, Bytes(buffer.size()));
    EXPECT_EQ(sec->nextSendCounter(), 0u);

    auto packet = fromHex(packet0Hex);
    // The packet sits after the header room, and the sealed frame is returned as a view over the
    // same buffer.
    std::copy(packet.begin(), packet.end(), buffer.begin() + sealHeadRoom);
    auto sealed = sec->sealInPlace(buffer, sealHeadRoom, packet.size());
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(Bytes(sealed->begin(), sealed->end()), fromHex(clientFrame0Hex));
}

TEST_F(SecureFrame, OpensFramesSealedByTheIndependentPeer) {
    auto p0 = sec->decrypt(fromHex(serverFrame0Hex));
    ASSERT_TRUE(p0) << p0.error().message();
    EXPECT_EQ(*p0, bytesOf("pong from node"));
    auto p1 = sec->decrypt(fromHex(serverFrame1EmptyHex));
    ASSERT_TRUE(p1) << p1.error().message();
    EXPECT_TRUE(p1->empty());
    // Two frames were opened, so the receive counter stands at 2.
    EXPECT_EQ(sec->nextRecvCounter(), 2u);
}

// Decoding the key without padding fails on the "=", and a second decoding with padding accepts
// it.
TEST_F(SecureFrame, PaddedServerKeyIsAcceptedByTheSecondDecoding) {
    auto padded = build(serverPubPadded);
    ASSERT_TRUE(padded);
    auto f0 = padded->encrypt(fromHex(packet0Hex));
    ASSERT_TRUE(f0);
    EXPECT_EQ(*f0, fromHex(clientFrame0Hex));
}

TEST_F(SecureFrame, RejectedFramesLeaveTheReceiveCounterUnchanged) {
    Bytes good = fromHex(serverFrame0Hex);
    Bytes flippedCiphertext = good;
    // Index 9 is the first ciphertext byte, just past the 9-byte header.
    flippedCiphertext[9] ^= 0x01;
    Bytes flippedTag = good;
    // This frame is 9 + 14 ("pong from node") + 16 = 39 bytes, so index 38 is the tag's last byte.
    flippedTag.at(38) ^= 0x80;
    Bytes typeTwo = good;
    // Only type byte 1 is accepted.
    typeTwo[0] = 2;
    Bytes counterChanged = good;
    // Index 8 is the counter's low byte, so the counter reads 7, not the expected 0.
    counterChanged[8] = 7;
    Bytes maxCounter = good;
    // All eight counter bytes set to 0xff give 2^64 - 1, which is still reported, not wrapped.
    std::fill(maxCounter.begin() + 1, maxCounter.begin() + 9, 0xff);
    const std::string authFailed = "chacha20poly1305: message authentication failed";

    struct Case {
        const char* name;
        Bytes frame;
        std::string error;
    } cases[] = {
        {"empty", {}, "invalid encrypted frame"},
        {"8 bytes", Bytes(good.begin(), good.begin() + 8), "invalid encrypted frame"},
        {"type byte 2", typeTwo, "invalid encrypted frame"},
        {"wrong counter", counterChanged, "encrypted frame out of order: got=7 want=0"},
        {"largest counter", maxCounter, "encrypted frame out of order: got=18446744073709551615 want=0"},
        {"9 bytes, no tag", Bytes(good.begin(), good.begin() + 9), authFailed},
        {"24 bytes, short tag", Bytes(good.begin(), good.begin() + 24), authFailed},
        {"ciphertext changed", flippedCiphertext, authFailed},
        {"tag changed", flippedTag, authFailed},
    };
    // The header checks come first: too short for a header, or a wrong type, gives "invalid
    // encrypted frame". Then the counter is checked, and only then the authentication. Every
    // failure leaves the receive counter at 0.
    for (const auto& c : cases) {
        auto r = sec->decrypt(c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(sec->nextRecvCounter(), 0u) << c.name;
    }
    // The receive context still works after all those failures.
    auto p0 = sec->decrypt(good);
    ASSERT_TRUE(p0) << p0.error().message();
    EXPECT_EQ(*p0, bytesOf("pong from node"));
}

// Once frame 0 is opened the expected counter is 1, so the same frame again is refused as out of
// order.
TEST_F(SecureFrame, ReplayedFrameIsOutOfOrder) {
    Bytes good = fromHex(serverFrame0Hex);
    ASSERT_TRUE(sec->decrypt(good));
    auto again = sec->decrypt(good);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "encrypted frame out of order: got=0 want=1");
    EXPECT_EQ(sec->nextRecvCounter(), 1u);
}

// encrypt seals a copy, so the caller's packet keeps its bytes.
TEST_F(SecureFrame, EncryptDoesNotModifyThePacket) {
    Bytes packet = fromHex(packet0Hex);
    const Bytes copy = packet;
    ASSERT_TRUE(sec->encrypt(packet));
    EXPECT_EQ(packet, copy);
}

// An error ending in "..." is checked by prefix only, and must carry more text after it.
TEST(SecureFrameSetup, ServerKeyErrors) {
    Bytes priv = fromHex(clientPrivHex);
    std::span<const std::uint8_t, 32> key(priv.data(), 32);
    // 32 zero bytes encoded without padding. The case below expects building to fail with an error
    // that starts "x25519: ".
    std::string zeros = encodeBase64(Bytes(32, 0), Base64Padding::Without);
    struct Case {
        std::string serverPub;
        std::string error;  // the whole text, or its start when it ends with "..."
    } cases[] = {
        {"", "decode server pubkey: empty key"},
        {" \t\n", "decode server pubkey: empty key"},
        {"eaYx7t4b-cmPEgMs3q3Q56B5OY_HhriMyEbsia-FpRo", "decode server pubkey: illegal base64 data at input byte ..."},
        {encodeBase64(Bytes(31, 7), Base64Padding::Without), "invalid server pubkey length"},
        {encodeBase64(Bytes(33, 7), Base64Padding::With), "invalid server pubkey length"},
        {zeros, "x25519: ..."},
    };
    for (const auto& c : cases) {
        auto s = buildSecureWS(key, c.serverPub);
        ASSERT_FALSE(s) << c.serverPub;
        if (c.error.ends_with("...")) {
            std::string prefix = c.error.substr(0, c.error.size() - 3);
            EXPECT_TRUE(s.error().message().starts_with(prefix)) << s.error().message();
            EXPECT_GT(s.error().message().size(), prefix.size()) << "the primitive's own error is missing";
        } else {
            EXPECT_EQ(s.error().message(), c.error) << c.serverPub;
        }
    }
}

TEST(SecureFrameSetup, DecodeB64KeyTrimsAndAcceptsBothPaddings) {
    auto unpadded = decodeB64Key("  aGk \n");
    auto padded = decodeB64Key("aGk=");
    ASSERT_TRUE(unpadded && padded);
    EXPECT_EQ(*unpadded, bytesOf("hi"));
    EXPECT_EQ(*padded, bytesOf("hi"));
    // This two-byte sequence is trimmed like whitespace, which leaves an empty key.
    EXPECT_EQ(decodeB64Key("\xc2\xa0").error().message(), "empty key");
}

TEST(SecureFrameSetup, KeyPairsAgreeWithEachOther) {
    auto a = generateClientKeyPair();
    auto b = generateClientKeyPair();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->privateKey, b->privateKey);
    // 32 key bytes in unpadded base64 take ceil(32 × 4 / 3) = 43 characters.
    EXPECT_EQ(a->clientPub.size(), 43u);
    auto decoded = decodeBase64(a->clientPub, Base64Padding::Without);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, Bytes(a->publicKey.begin(), a->publicKey.end()));

    // Both ends derive the same shared secret, so both seal the first frame identically.
    auto ab = buildSecureWS(a->privateKey, b->clientPub);
    auto ba = buildSecureWS(b->privateKey, a->clientPub);
    ASSERT_TRUE(ab && ba);
    // Each side combines its own private key with the other's public key. Equal first frames show
    // the two derived secrets match.
    EXPECT_EQ(*(*ab)->encrypt(bytesOf("x")), *(*ba)->encrypt(bytesOf("x")));
}

// The value is trimmed and compared without case. Unset, empty, "0", "false", "no" and "off" mean
// not required. Any other value, even "disabled", means required.
TEST(SecureFrameSetup, EncryptionRequiredByEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        bool required;
    } cases[] = {
        {nullptr, false}, {"", false},   {"0", false},  {"false", false}, {" FaLsE\t", false}, {"No", false},
        {"OFF ", false},  {"1", true},   {"yes", true}, {"on", true},     {"true", true},      {"disabled", true},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            unsetenv("VARUX_E2EE_REQUIRED");
        } else {
            setenv("VARUX_E2EE_REQUIRED", c.value, 1);
        }
        EXPECT_EQ(e2eeRequired(), c.required) << (c.value ? c.value : "(unset)");
    }
    // The variable is unset at the end so that later tests start without it.
    unsetenv("VARUX_E2EE_REQUIRED");
}

}  // namespace

// The node's side, keyed with the same fixed keys (client and node share the test
// private key): it opens what the client sealed and seals what the client opens.
TEST_F(SecureFrame, NodeSideMirrorsTheClientsDirections) {
    Bytes nodePriv = fromHex(clientPrivHex);
    // The node takes the client's public key and uses the reverse directions: it opens with the
    // client-to-server key and seals with the server-to-client one.
    auto node = buildNodeSecureWS(std::span<const std::uint8_t, 32>(nodePriv.data(), 32), serverPub);
    ASSERT_TRUE(node) << node.error().message();
    auto p0 = (*node)->decrypt(fromHex(clientFrame0Hex));
    ASSERT_TRUE(p0) << p0.error().message();
    EXPECT_EQ(*p0, fromHex(packet0Hex));
    auto f0 = (*node)->encrypt(bytesOf("pong from node"));
    ASSERT_TRUE(f0);
    EXPECT_EQ(*f0, fromHex(serverFrame0Hex));

    // "AAAA" decodes to 3 bytes, so the length check fails and names the client key.
    auto bad = buildNodeSecureWS(std::span<const std::uint8_t, 32>(nodePriv.data(), 32), "AAAA");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid client pubkey length");
}
