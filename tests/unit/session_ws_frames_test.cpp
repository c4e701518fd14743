// The framing both ends share: what one side frames the other parses back, however the
// bytes are cut into reads, and broken input ends the parse with the right close code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "session/ws_frames.h"

namespace varux::wsFrames {
namespace {

using bytes = std::vector<std::uint8_t>;

// Each byte is seed + 7·i, truncated to 8 bits, so long payloads do not repeat with a short
// period.
bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Holds a copy of one event, since the event's payload points into the reader's buffer and may not
// outlive the next read.
struct seen {
    event::kind what;
    opcode type;
    bytes payload;
    std::uint16_t code;
};

// Parses wire in reads of chunk bytes, collecting every event in order.
std::vector<seen> parseInChunks(role side, const bytes& wire, std::size_t chunk) {
    // The reader gets a 64 KiB buffer, smaller than the 70000-byte message, so large messages must
    // pass through in several reads.
    frameReader reader(side, 64 * 1024);
    std::vector<seen> out;
    for (std::size_t at = 0; at < wire.size();) {
        auto space = reader.readSpace();
        // A read is limited both by the chunk size and by the space the reader offers, whichever
        // is smaller.
        std::size_t n = std::min({chunk, wire.size() - at, space.size()});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        reader.commit(n);
        at += n;
        // Every read is drained, because one read can complete several messages.
        while (auto e = reader.next()) {
            out.push_back({e->what, e->type, bytes(e->payload.begin(), e->payload.end()), e->closeCode});
        }
    }
    return out;
}

// Feeds wire in reads as large as the reader offers, until the first event.
std::optional<event> firstEvent(frameReader& reader, const bytes& wire) {
    // The read stops at the first event, so what happens after a failure can be checked.
    for (std::size_t at = 0; at < wire.size();) {
        auto space = reader.readSpace();
        std::size_t n = std::min(space.size(), wire.size() - at);
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        reader.commit(n);
        at += n;
        if (auto e = reader.next()) return e;
    }
    return std::nullopt;
}

// Both directions are tried: client frames masked, server frames not, each parsed by the opposite
// role.
TEST(WsFrameReader, ReadsBackWhatTheOtherSideFramedHoweverTheReadsAreCut) {
    maskSource masks;
    // The sizes sit on length-field edges: 125 is the largest 7-bit length, 126 needs the 16-bit
    // form, 70000 is over 65535 and needs the 64-bit form, and 4096/4097 sit on the fragment size.
    const bytes sizes[] = {pattern(0), pattern(1), pattern(125), pattern(126), pattern(4096), pattern(4097),
                           pattern(70000)};
    for (auto [sender, receiver] : {std::pair{role::client, role::server}, std::pair{role::server, role::client}}) {
        bytes wire;
        for (const auto& payload : sizes) {
            appendMessage(wire, opcode::Binary, payload, sender == role::client ? &masks : nullptr);
        }
        appendMessage(wire, opcode::Text, pattern(10, 'a'), sender == role::client ? &masks : nullptr);
        // The chunk sizes are 1 byte, 3 bytes, a typical read, and the whole wire at once. Each
        // must give the same eight messages.
        for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1300), wire.size()}) {
            auto events = parseInChunks(receiver, wire, chunk);
            ASSERT_EQ(events.size(), std::size(sizes) + 1) << "chunk " << chunk;
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                EXPECT_EQ(events[i].what, event::kind::message);
                EXPECT_EQ(events[i].type, opcode::Binary);
                EXPECT_EQ(events[i].payload, sizes[i]) << "message " << i << ", chunk " << chunk;
            }
            EXPECT_EQ(events.back().type, opcode::Text);
            EXPECT_EQ(events.back().payload, pattern(10, 'a'));
        }
    }
}

// Only two events appear: the ping inside the message and then the whole reassembled message.
TEST(WsFrameReader, ControlFramesBetweenFragmentsComeOutOnTheirOwn) {
    // A 5000-byte message from the server in two frames, a ping between them.
    bytes message = pattern(5000);
    bytes wire;
    appendMessage(wire, opcode::Binary, message, nullptr);  // 4096 + 904, FIN on the second
    bytes ping;
    appendMessage(ping, opcode::Ping, pattern(4, 'p'), nullptr);
    // The first frame is 2 header bytes + 2 length bytes (since 4096 > 125) + 4096 payload bytes,
    // so the ping goes in at 4100.
    std::size_t secondFrame = 4 + 4096;
    wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(secondFrame), ping.begin(), ping.end());

    // role::client parses what the server sent, which is unmasked.
    auto events = parseInChunks(role::client, wire, 700);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, event::kind::ping);
    EXPECT_EQ(events[0].payload, pattern(4, 'p'));
    EXPECT_EQ(events[1].what, event::kind::message);
    EXPECT_EQ(events[1].payload, message);
}

TEST(WsFrameReader, BrokenOrOversizedInputFailsWithItsCloseCode) {
    auto frame = [](std::vector<int> head) {
        bytes b;
        for (int v : head) b.push_back(static_cast<std::uint8_t>(v));
        return b;
    };
    bytes twoFragmentsOverLimit;
    // 600 KiB + 600 KiB in two frames: each fits, the message does not.
    for (int fin : {0, 0x80}) {
        // The first frame has type 2 (binary) without FIN, and the second is a continuation with
        // FIN. The length 0x09 0x60 0x00 is 614400 = 600 × 1024.
        bytes f = frame({fin | (fin ? 0 : 2), 127, 0, 0, 0, 0, 0, 0x09, 0x60, 0x00});
        f.resize(f.size() + 600 * 1024);
        twoFragmentsOverLimit.insert(twoFragmentsOverLimit.end(), f.begin(), f.end());
    }
    struct {
        const char* what;
        role side;
        bytes wire;
        std::uint16_t code;
    } cases[] = {
        {"reserved bit", role::client, frame({0x82 | 0x40, 0}), protocolError},
        {"masked from the server", role::client, frame({0x82, 0x80, 1, 2, 3, 4}), protocolError},
        {"unmasked from the client", role::server, frame({0x82, 0}), protocolError},
        {"fragmented ping", role::client, frame({0x09, 0}), protocolError},
        {"long ping", role::client, frame({0x89, 126, 0, 126}), protocolError},
        {"unknown opcode", role::client, frame({0x83, 0}), protocolError},
        {"continuation alone", role::client, frame({0x80, 0}), protocolError},
        {"one-byte close", role::client, frame({0x88, 1, 3}), protocolError},
        {"close code 1005", role::client, frame({0x88, 2, 0x03, 0xED}), protocolError},
        {"2^40 bytes announced", role::client, frame({0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0}), messageTooBig},
        {"over 1 MiB in fragments", role::client, twoFragmentsOverLimit, messageTooBig},
    };
    // Each reader is built with its default limit. The fragment case relies on that limit being
    // under 1200 KiB.
    for (const auto& c : cases) {
        frameReader reader(c.side);
        auto e = firstEvent(reader, c.wire);
        ASSERT_TRUE(e) << c.what << ": accepted";
        EXPECT_EQ(e->what, event::kind::failure) << c.what;
        EXPECT_EQ(e->closeCode, c.code) << c.what;
        // After a failure the reader gives no more events, even with bytes left over.
        EXPECT_FALSE(reader.next()) << c.what << ": the parse stays ended";
    }
}

TEST(WsFrameReader, CloseCarriesItsCodeAndReason) {
    bytes wire;
    // The close payload starts with a 2-byte big-endian code, 0x03E9 = 1001, and the rest is the
    // reason text.
    bytes payload{0x03, 0xE9};
    std::string reason = "going away";
    payload.insert(payload.end(), reason.begin(), reason.end());
    appendMessage(wire, opcode::Close, payload, nullptr);
    frameReader reader(role::client);
    auto e = firstEvent(reader, wire);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->what, event::kind::close);
    EXPECT_EQ(e->closeCode, 1001);
    EXPECT_EQ(e->text, reason);
}

TEST(WsFrameWriter, ClientFramesAreMaskedWithAFreshKeyEach) {
    maskSource masks;
    bytes wire;
    bytes payload = pattern(8);
    appendMessage(wire, opcode::Binary, payload, &masks);
    appendMessage(wire, opcode::Binary, payload, &masks);
    // Each frame has 2 header bytes, a 4-byte key and the 8 payload bytes, 14 in all. The second
    // key therefore starts at 14 + 2 = 16.
    ASSERT_EQ(wire.size(), 2 * (2 + 4 + 8));
    // The mask bit is set, and the length of 8 fits in the 7-bit field.
    EXPECT_EQ(wire[1], 0x80 | 8);
    bytes key1(wire.begin() + 2, wire.begin() + 6), key2(wire.begin() + 16, wire.begin() + 20);
    EXPECT_NE(key1, key2);
    EXPECT_NE(bytes(wire.begin() + 6, wire.begin() + 14), payload) << "the payload went out unmasked";
}

}  // namespace
}  // namespace varux::wsFrames
