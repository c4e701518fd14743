// What the VPN node sees of the client's WebSocket: the upgrade request, the
// frames of its messages, and its own replies to pings, closes and broken frames.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "peer_node.h"
#include "session/control_channel.h"
#include "../support/threaded_ws.h"
#include "session/secure_frame.h"

using namespace varux;
using namespace varux::test;

namespace {

// A failed dial is recorded as a non-fatal failure that shows the URL and the error. The function
// then returns nullptr, so the caller's ASSERT_TRUE stops the test.
std::shared_ptr<threadedWs> dialOrFail(const std::string& url) {
    auto ws = threadedWs::dial(url);
    EXPECT_TRUE(ws) << url << ": " << ws.error().message();
    return ws ? *ws : nullptr;
}

// Header names are compared without regard to case, and the first match wins. The "<missing>"
// result makes an absent header show up in EXPECT_EQ output instead of comparing equal to an empty
// value.
std::string header(const PeerEvent& request, std::string_view name) {
    for (const auto& [k, v] : request.headers) {
        if (equalsIgnoreCaseAscii(k, name)) return v;
    }
    return "<missing>";
}

controlMessage authMessage(std::string token, std::string clientPub) {
    controlMessage auth;
    auth.Type = "auth";
    auth.Token = std::move(token);
    auth.Enc = e2eeScheme;
    auth.ClientPub = std::move(clientPub);
    return auth;
}

// Frames sent by the client (the node records no others), in order.
PeerEvents clientFrames(const PeerNode& peer, size_t atLeast) {
    // The call blocks until the node has recorded at least atLeast frames, then keeps only the
    // frame events.
    return only(peer.waitFor([&](const PeerEvents& all) { return only(all, "frame").size() >= atLeast; }), "frame");
}

TEST(WsUpgrade, RequestCarriesOnlyTheWebSocketHeadersAndTheUserAgent) {
    struct Case {
        PeerTls tls;
        std::string scheme;  // in any letter case
        std::string host;
        std::string path;
        std::string requestLine;
    } cases[] = {
        {PeerTls::None, "ws", "127.0.0.1", "/server/great/con?x=1&y", "GET /server/great/con?x=1&y HTTP/1.1"},
        {PeerTls::Good, "WsS", "localhost", "", "GET / HTTP/1.1"},
    };
    for (const auto& c : cases) {
        PeerNode peer("{}", c.tls, c.host);
        // The Host header must carry the host exactly as dialed, plus the node's port.
        std::string hostPort = c.host + ":" + std::to_string(peer.port());
        std::set<std::string> keys;
        // Dialing twice lets the Sec-WebSocket-Key of the two requests be compared.
        for (int i = 0; i < 2; ++i) {
            auto ws = dialOrFail(c.scheme + "://" + hostPort + c.path);
            ASSERT_TRUE(ws);
            ws->closeLink();
        }
        // The call waits until index 1, the second dial, has a request recorded. Then it takes the
        // request of the first dial.
        auto requests = only(peer.waitFor([](const PeerEvents& all) { return only(all, "request", 1).size() == 1; }),
                             "request");
        ASSERT_EQ(requests.size(), 1u);
        const auto& req = requests[0];
        // An empty path is sent as "/", and a query, including the bare "y", is kept as written.
        EXPECT_EQ(req.line, c.requestLine);

        std::set<std::string> names;
        // Lower-casing the names into a set folds any duplicates. Comparing the set's size with
        // the header count therefore catches a header that was sent twice.
        for (const auto& [k, v] : req.headers) names.insert(toLowerAscii(k));
        EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                "sec-websocket-version", "user-agent"}));
        EXPECT_EQ(req.headers.size(), names.size()) << "a header was sent twice";
        EXPECT_EQ(header(req, "Host"), hostPort);
        EXPECT_TRUE(equalsIgnoreCaseAscii(header(req, "Upgrade"), "websocket"));
        EXPECT_TRUE(equalsIgnoreCaseAscii(header(req, "Connection"), "upgrade"));
        EXPECT_EQ(header(req, "Sec-WebSocket-Version"), "13");
        EXPECT_EQ(header(req, "User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:147.0) Gecko/20100101 Firefox/147.0");
        // RFC 6455 requires the key to be base64 with padding and to decode to exactly 16 bytes.
        auto key = decodeBase64(header(req, "Sec-WebSocket-Key"), Base64Padding::With);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 16u);

        auto second = only(peer.events(), "request", 1);
        ASSERT_EQ(second.size(), 1u);
        EXPECT_NE(header(second[0], "Sec-WebSocket-Key"), header(req, "Sec-WebSocket-Key")) << "the key must be fresh";
    }
}

// A status other than 101, or a 101 with a wrong Sec-WebSocket-Accept, fails the dial. The 403
// case is also checked for its exact message.
TEST(WsUpgrade, AnythingButAValid101FailsTheDial) {
    const char* scripts[] = {
        R"({"handshake": {"status": 200}})",
        R"({"handshake": {"status": 403}})",
        R"({"handshake": {"status": 101, "accept": "wrong"}})",
    };
    for (const char* script : scripts) {
        PeerNode peer(script);
        auto ws = threadedWs::dial(peer.url());
        EXPECT_FALSE(ws) << script;
    }
    PeerNode forbidden(R"({"handshake": {"status": 403}})");
    EXPECT_EQ(threadedWs::dial(forbidden.url()).error().message(), "bad handshake: HTTP status 403");
}

TEST(WsUpgrade, MalformedUrlsFailBeforeAnyConnection) {
    // Each URL fails with the same message, including those that point at port 1. Any connection
    // attempt there would give a different error, so this shows the URL is rejected before
    // dialing. The rejected forms are a non-ws scheme, user info, an empty host, an opaque URL, an
    // empty string and a URL with no scheme.
    const char* urls[] = {
        "http://127.0.0.1:1/", "ftp://127.0.0.1/", "ws://user:secret@127.0.0.1:1/", "wss://user@localhost/",
        "ws://",               "ws:opaque",        "",                               "127.0.0.1:80",
    };
    for (const char* url : urls) {
        auto ws = threadedWs::dial(url);
        ASSERT_FALSE(ws) << url;
        EXPECT_EQ(ws.error().message(), "malformed ws or wss URL") << url;
    }
}

// Frame 0 is the auth text. The 4097-byte message splits into a non-final 4096-byte binary frame
// and a 1-byte continuation frame (opcode 0). Exactly 4096 bytes fit in one frame, and an empty
// message still produces one empty frame.
TEST(WsFrames, MessagesLeaveMaskedAndFragmentedAt4096Bytes) {
    PeerNode peer("{}");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->writeJSON(authMessage("tok&en", "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw")));
    std::vector<std::uint8_t> big(4097);
    // Multiplying by 7 and truncating to a byte gives a varying pattern, so fragments that are
    // swapped or repeated would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(ws->writeMessage(MessageType::Binary, big));
    std::vector<std::uint8_t> exact(4096, 0xAB);
    ASSERT_TRUE(ws->writeMessage(MessageType::Binary, exact));
    ASSERT_TRUE(ws->writeMessage(MessageType::Binary, {}));

    auto frames = clientFrames(peer, 5);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].text(),
              "{\"type\":\"auth\",\"token\":\"tok\\u0026en\",\"enc\":\"x25519-chacha20poly1305\","
              "\"client_pub\":\"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw\"}\n");
    struct Expected {
        int opcode;
        bool fin;
        std::vector<std::uint8_t> payload;
    } expected[] = {
        {1, true, frames[0].payload},
        {2, false, std::vector<std::uint8_t>(big.begin(), big.begin() + 4096)},
        {0, true, std::vector<std::uint8_t>(big.begin() + 4096, big.end())},
        {2, true, exact},
        {2, true, {}},
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, expected[i].opcode) << "frame " << i;
        EXPECT_EQ(frames[i].fin, expected[i].fin) << "frame " << i;
        EXPECT_EQ(frames[i].payload, expected[i].payload) << "frame " << i;
        EXPECT_TRUE(frames[i].masked) << "frame " << i;
        EXPECT_EQ(frames[i].rsv, 0) << "frame " << i;
    }
}

// At 4096 bytes a frame, 100000 bytes make 24 full frames of 98304 bytes plus one frame of 1696
// bytes, which is 25 in all.
TEST(WsFrames, AMessageLargerThanATlsRecordArrivesWhole) {
    // Over TLS one write of many frames becomes several records; none may be lost.
    PeerNode peer("{}", PeerTls::Good, "localhost");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    std::vector<std::uint8_t> big(100000);
    // Adding i / 256 shifts the pattern in each 256-byte block, so a lost or repeated TLS record
    // changes the bytes that arrive.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
    ASSERT_TRUE(ws->writeMessage(MessageType::Binary, big));
    auto frames = clientFrames(peer, 25);
    ASSERT_EQ(frames.size(), 25u);
    std::vector<std::uint8_t> arrived;
    for (const auto& f : frames) arrived.insert(arrived.end(), f.payload.begin(), f.payload.end());
    EXPECT_EQ(arrived, big);
}

TEST(WsFrames, ServerPingIsAnsweredWithAPongOfTheSamePayload) {
    PeerNode peer(R"({"steps": [
        {"do": "send_frame", "opcode": 9, "hex": "6b656570616c697665"},
        {"do": "send_frame", "opcode": 9},
        {"do": "send_text", "text": "{\"type\":\"auth_ok\",\"client_ip\":\"10.8.0.2\"}"}]})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    // The pongs are written while waitAuth reads past the two pings on its way to auth_ok. Their
    // payloads are "keepalive" and an empty one.
    auto ok = ws->waitAuth();
    ASSERT_TRUE(ok) << ok.error().message();
    auto frames = clientFrames(peer, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 10);
    EXPECT_EQ(frames[0].payload, bytesOf("keepalive"));
    EXPECT_EQ(frames[1].opcode, 10);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_TRUE(frames[0].masked && frames[1].masked);
}

// 100 000 pings (12.7 MB of pongs if each were answered) from a node that never reads:
// only the latest unanswered ping waits for its pong, so nothing piles up behind the
// socket buffers.
TEST(WsFrames, PingFloodFromANodeThatDoesNotReadLeavesOnePongQueued) {
    // Each raw frame is a final ping (0x89) with a 125-byte unmasked payload (length byte 0x7d,
    // then 250 hex digits). A thousand of them are sent per step, and the step repeats 100 times.
    std::string ping = "897d" + std::string(250, 'a');
    std::string thousandPings;
    for (int i = 0; i < 1000; ++i) thousandPings += ping;
    PeerNode peer(R"({"read": false, "steps": [
        {"do": "repeat", "count": 100, "steps": [{"do": "send_raw", "hex": ")" + thousandPings + R"("}]},
        {"do": "send_text", "text": "{\"type\":\"auth_ok\",\"client_ip\":\"10.8.0.2\"}"}]})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    auto ok = ws->waitAuth();  // reads past every ping
    ASSERT_TRUE(ok) << ok.error().message();
    // A masked pong with a 125-byte payload takes 131 bytes, so 256 bytes leave room for one
    // queued pong but not two.
    EXPECT_LE(ws->queuedBytes(), 256u);
}

TEST(WsFrames, ServerCloseIsAnsweredWithTheSameCodeAndNoReason) {
    // The client must echo 1008 as the payload bytes 0x03 0xF0 with no reason. Its own error still
    // carries the node's code and reason.
    PeerNode peer(R"({"steps": [{"do": "close", "code": 1008, "reason": "policy violated"}]})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    auto ok = ws->waitAuth();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "websocket: close 1008: policy violated");
    auto frames = only(peer.waitForEnd(), "frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].payload, (std::vector<std::uint8_t>{0x03, 0xF0}));
    EXPECT_TRUE(frames[0].masked);
}

TEST(WsFrames, BrokenServerFramesAreAnsweredWithProtocolError1002) {
    // Each violation makes the read fail. The only frame the client then sends is a close whose
    // first two payload bytes, read big-endian, are 1002.
    const char* scripts[] = {
        R"({"steps": [{"do": "send_frame", "opcode": 2, "rsv": 4, "hex": "00"}]})",     // reserved bit
        R"({"steps": [{"do": "send_frame", "opcode": 2, "mask": true, "hex": "00"}]})",  // masked by the server
        R"({"steps": [{"do": "send_frame", "opcode": 9, "fin": false}]})",              // fragmented ping
        R"({"steps": [{"do": "send_frame", "opcode": 3, "hex": "00"}]})",               // reserved opcode
    };
    for (const char* script : scripts) {
        PeerNode peer(script);
        auto ws = dialOrFail(peer.url());
        ASSERT_TRUE(ws);
        EXPECT_FALSE(ws->readMessage()) << script;
        auto frames = only(peer.waitForEnd(), "frame");
        ASSERT_EQ(frames.size(), 1u) << script;
        EXPECT_EQ(frames[0].opcode, 8) << script;
        ASSERT_GE(frames[0].payload.size(), 2u) << script;
        EXPECT_EQ(frames[0].payload[0] << 8 | frames[0].payload[1], 1002) << script;
    }
}

TEST(WsFrames, CloseFrameOfDisconnectIsTheLastThingWritten) {
    // The node answers the close only after a ping, which the client must leave unanswered.
    PeerNode peer(R"({"answer_close": false, "steps": [
        {"do": "wait_close"},
        {"do": "send_frame", "opcode": 9, "hex": "6c617465"},
        {"do": "send_text", "text": "{\"type\":\"error\"}"},
        {"do": "sleep", "seconds": 0.3},
        {"do": "close", "code": 1000}]})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    auto started = std::chrono::steady_clock::now();
    // One second is the longest the client waits for the node's closing frame.
    auto closed = ws->writeClose(1000, "disconnect", std::chrono::seconds(1));
    EXPECT_TRUE(closed) << closed.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Once the close has gone out, both a new message and a second close must fail.
    auto later = ws->writeMessage(MessageType::Text, bytesOf("{\"type\":\"ping\"}\n"));
    ASSERT_FALSE(later);
    EXPECT_FALSE(ws->writeClose(1000, "again", std::chrono::seconds(1)));
    ws->closeLink();

    auto frames = only(peer.waitForEnd(), "frame");
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::uint8_t> payload = {0x03, 0xE8};
    for (char c : std::string_view("disconnect")) payload.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_TRUE(frames[0].masked);
    // The payload is 0x03E8 (1000) followed by the reason "disconnect".
    EXPECT_EQ(frames[0].payload, payload);
}

// Disconnect during the relay: the close goes out from another thread while the
// relay's read is pending, and the read ends with the close handshake.
TEST(WsFrames, CloseWhileAReadIsPending) {
    // Both plain and TLS are covered. The read starts on its own thread, and the 100 ms sleep lets
    // it block before the close is written.
    for (PeerTls tls : {PeerTls::None, PeerTls::Good}) {
        PeerNode peer("{}", tls, "localhost");
        auto ws = dialOrFail(peer.url());
        ASSERT_TRUE(ws);
        auto reading = std::async(std::launch::async, [&] { return ws->readMessage(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto started = std::chrono::steady_clock::now();
        (void)ws->writeClose(1000, "disconnect", std::chrono::seconds(1));
        // Staying under 900 ms, below the close's 1 s limit, shows that the node's answering close
        // was taken up while the read was pending.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << peer.url();
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(2)), std::future_status::ready) << peer.url();
        EXPECT_FALSE(reading.get());
        ws->closeLink();
        auto frames = only(peer.waitForEnd(), "frame");
        ASSERT_EQ(frames.size(), 1u) << peer.url();
        EXPECT_EQ(frames[0].opcode, 8);
        EXPECT_EQ(frames[0].text(), "\x03\xe8" "disconnect");
    }
}

TEST(WsFrames, CloseToASilentNodeReturnsWithinItsLimit) {
    // This node never answers a close, so writeClose returns at about its 1 s limit. The 1800 ms
    // bound leaves margin, and exactly one close frame must still be sent.
    PeerNode peer(R"({"answer_close": false})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    auto started = std::chrono::steady_clock::now();
    (void)ws->writeClose(1000, "disconnect", std::chrono::seconds(1));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    ws->closeLink();
    EXPECT_EQ(only(peer.waitForEnd(), "frame").size(), 1u);
}

// Up to 1 MiB a message arrives whole, also in fragments. Beyond, the read fails
// before memory is spent on the message and the node gets close code 1009 (too big):
// an announced 2^40 bytes used to abort the process.
TEST(WsMessages, MessagesOver1MiBEndTheConnection) {
    // The limit is 1 << 20 = 1048576 bytes. Each half is 1048576 hex digits, which is 524288
    // bytes, so two halves make exactly 1 MiB and the extra "5a" makes it one byte over.
    constexpr size_t limit = 1 << 20;
    const std::string half(limit, 'a');  // hex of half the limit
    struct Case {
        std::string name;
        std::string steps;
        size_t arrives;  // 0: the read fails
    } cases[] = {
        {"1 MiB in one frame", R"({"do": "send_binary", "hex": "5a", "times": 1048576})", limit},
        {"1 MiB in two fragments",
         R"({"do": "send_frame", "opcode": 2, "fin": false, "hex": ")" + half + R"("},
            {"do": "send_frame", "opcode": 0, "hex": ")" + half + R"("})",
         limit},
        {"2^40 bytes announced, one sent", R"({"do": "send_raw", "hex": "827f000001000000000000"})", 0},
        {"1 MiB + 1 in one frame", R"({"do": "send_binary", "hex": "5a", "times": 1048577})", 0},
        {"1 MiB + 1 in two fragments",
         R"({"do": "send_frame", "opcode": 2, "fin": false, "hex": ")" + half + R"("},
            {"do": "send_frame", "opcode": 0, "hex": ")" + half + R"(5a"})",
         0},
    };
    // A single read serves the authentication wait, a run of them the relay.
    for (bool each : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (each ? " (readEach)" : " (readMessage)"));
            PeerNode peer(R"({"steps": [)" + c.steps + "]}");
            auto ws = dialOrFail(peer.url());
            ASSERT_TRUE(ws);
            size_t arrived = 0;
            Result<void> read;
            // The callback records the size of the first message and returns false. In the cases
            // that fit, readEach must then succeed.
            if (each) {
                read = ws->readEach([&](MessageType, std::span<const std::uint8_t> payload) {
                    arrived = payload.size();
                    return false;
                });
            } else if (auto msg = ws->readMessage()) {
                arrived = msg->payload.size();
            } else {
                read = fail(msg.error());
            }
            // A nonzero arrives means the message must come through whole. Otherwise the read must
            // fail with the size error, and the only frame the node gets is a close with code
            // 1009.
            if (c.arrives != 0) {
                ASSERT_TRUE(read) << read.error().message();
                EXPECT_EQ(arrived, c.arrives);
                continue;
            }
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), "websocket: message larger than the 1 MiB limit");
            auto frames = only(peer.waitForEnd(), "frame");
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].opcode, 8);
            ASSERT_GE(frames[0].payload.size(), 2u);
            EXPECT_EQ(frames[0].payload[0] << 8 | frames[0].payload[1], 1009);
        }
    }
}

TEST(WsLink, CloseLinkWakesABlockedRead) {
    PeerNode peer("{}");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    // The link is closed from another thread after 200 ms, while readMessage is blocked on the
    // main thread.
    std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ws->closeLink();
    });
    auto started = std::chrono::steady_clock::now();
    auto msg = ws->readMessage();
    ASSERT_FALSE(msg);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // After closeLink, writes fail as well as reads.
    EXPECT_FALSE(ws->writeMessage(MessageType::Binary, bytesOf("x")));
    ws->closeLink();  // a second close does nothing
}

// A node that stops reading: a large write backs up and blocks.
TEST(WsLink, CloseAndCloseLinkEndABlockedWrite) {
    // A 64 MiB message cannot fit in the socket buffers of a node that never reads, so the write
    // is still pending after 300 ms.
    PeerNode peer(R"({"read": false})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    std::vector<std::uint8_t> huge(64 * 1024 * 1024, 1);
    auto writing = std::async(std::launch::async, [&] { return ws->writeMessage(MessageType::Binary, huge); });
    ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the write did not block";

    auto started = std::chrono::steady_clock::now();
    // The close cannot be written behind the blocked message. It fails after at least about its 1
    // s limit and also ends the blocked write.
    EXPECT_FALSE(ws->writeClose(1000, "disconnect", std::chrono::seconds(1)));
    auto took = std::chrono::steady_clock::now() - started;
    // Bounded by the close's own limit; the margin is for a loaded machine, where framing
    // the 64 MiB message can still hold the loop when the close is posted.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(writing.get());

    // The same with only the link closed.
    auto other = dialOrFail(peer.url());
    ASSERT_TRUE(other);
    auto blocked = std::async(std::launch::async, [&] { return other->writeMessage(MessageType::Binary, huge); });
    ASSERT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    other->closeLink();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(blocked.get().error().message(), "use of closed network connection");
}

// The count includes "." and "..", which is a constant that cancels out when two counts are
// compared. A folder that cannot be opened counts as 0.
size_t entriesIn(const char* folder) {
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST(WsLink, DialAndCloseCyclesLeaveNoThreadsOrDescriptors) {
    PeerNode plain("{}");
    PeerNode tls("{}", PeerTls::Good, "localhost");
    // One warm-up dial each loads what stays loaded (trust store, resolver).
    for (const PeerNode* peer : {&plain, &tls}) dialOrFail(peer->url())->closeLink();
    // The system resolver keeps its helper thread for a second after a lookup (of
    // "localhost" here): threads are counted once it has gone.
    auto settledThreads = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return entriesIn("/proc/self/task");
    };
    size_t threads = settledThreads();
    size_t fds = entriesIn("/proc/self/fd");
    // Odd i dials over TLS and even i dials plain. Every third cycle also sends a close first.
    for (int i = 0; i < 50; ++i) {
        auto ws = dialOrFail((i % 2 ? tls : plain).url());
        ASSERT_TRUE(ws);
        if (i % 3 == 0) (void)ws->writeClose(1000, "disconnect", std::chrono::seconds(1));
        ws->closeLink();
    }
    // The counts of threads and descriptors must return to their values after the warm-up. The
    // descriptor that opendir itself holds while counting is counted both times.
    EXPECT_EQ(settledThreads(), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
}

TEST(WsSecureFrames, FramesCrossBetweenClientAndIndependentNode) {
    // The node waits for the auth message and replies with auth_ok and a server_pub. It then sends
    // three sealed packets, one of them empty.
    PeerNode peer(R"({"steps": [
        {"do": "wait_message"},
        {"do": "send_text", "text": "{\"type\":\"auth_ok\",\"client_ip\":\"10.8.0.2\",\"server_ip\":\"10.8.0.1\",\"server_pub\":\"$SERVER_PUB\"}"},
        {"do": "send_sealed", "hex": "450000"},
        {"do": "send_sealed", "hex": ""},
        {"do": "send_sealed", "hex": "68656c6c6f"}]})");
    auto ws = dialOrFail(peer.url());
    ASSERT_TRUE(ws);
    auto keys = generateClientKeyPair();
    ASSERT_TRUE(keys);
    ASSERT_TRUE(ws->writeJSON(authMessage("t", keys->clientPub)));
    auto ok = ws->waitAuth();
    ASSERT_TRUE(ok) << ok.error().message();
    // The keys for both directions come from the client's private key together with the ServerPub
    // in auth_ok.
    auto sec = buildSecureWS(keys->privateKey, ok->ServerPub);
    ASSERT_TRUE(sec) << sec.error().message();

    std::vector<std::vector<std::uint8_t>> fromNode = {{0x45, 0, 0}, {}, bytesOf("hello")};
    // The packets must decrypt in the order they were sent, including the empty one.
    for (const auto& want : fromNode) {
        auto msg = ws->readMessage();
        ASSERT_TRUE(msg) << msg.error().message();
        auto packet = (*sec)->decrypt(msg->payload);
        ASSERT_TRUE(packet) << packet.error().message();
        EXPECT_EQ(*packet, want);
    }

    std::vector<std::vector<std::uint8_t>> toNode = {bytesOf("first"), {}, std::vector<std::uint8_t>(5000, 9)};
    for (const auto& packet : toNode) {
        auto frame = (*sec)->encrypt(packet);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(ws->writeMessage(MessageType::Binary, *frame));
    }
    // The node records an "opened" event for each frame it can decrypt and an "open_failed" event
    // for each frame it cannot. None may fail.
    auto opened = only(peer.waitFor([](const PeerEvents& all) { return only(all, "opened").size() >= 3; }), "opened");
    EXPECT_TRUE(only(peer.events(), "open_failed").empty());
    ASSERT_EQ(opened.size(), 3u);
    for (size_t i = 0; i < opened.size(); ++i) {
        // The counter starts at 0 and rises by one with each frame the client encrypts.
        EXPECT_EQ(opened[i].counter, i);
        EXPECT_EQ(opened[i].packet, toNode[i]);
    }
}

}  // namespace
