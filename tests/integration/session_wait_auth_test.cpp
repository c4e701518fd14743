// The authentication wait against the test node: what ends it, what it skips,
// and its one deadline; the keepalive's first tick.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "peer_node.h"
#include "../support/threaded_ws.h"

using namespace varux;
using namespace varux::test;

namespace {

// A script that sends these steps (JSON objects, comma-separated) once the client connects.
std::string afterConnect(const std::string& steps) { return R"({"steps": [)" + steps + "]}"; }

// Backslash-escapes every quote and backslash so that a JSON message can sit inside the script's
// "text" string. For example, {"type":"pong"} becomes {\"type\":\"pong\"} inside a send_text step.
std::string sendText(const std::string& json) {
    std::string escaped;
    for (char c : json) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return R"({"do": "send_text", "text": ")" + escaped + "\"}";
}

// The node is created with the script and outlives the wait, because it is destroyed only when
// this function returns. A failed dial is returned as the failure; otherwise the result is
// whatever waitAuth returns.
Result<authOK> waitAuthAgainst(const std::string& script) {
    PeerNode peer(script);
    auto ws = threadedWs::dial(peer.url());
    if (!ws) return fail(ws.error());
    return (*ws)->waitAuth();
}

// CLIENT_IP, Server_Ip and MTU are written in mixed case but still fill ClientIP, ServerIP and
// MTU. The empty server_pub and the false ws_e2ee do not fail the decode.
TEST(WaitAuth, AuthOkIsDecodedWhateverTheKeyCase) {
    auto ok = waitAuthAgainst(afterConnect(sendText(
        R"({"type":"auth_ok","CLIENT_IP":"10.8.0.2","Server_Ip":"10.8.0.1","MTU":1400,"dns":["1.1.1.1"],)"
        R"("authenticated_by":"abcdefgh","server_pub":"","ws_e2ee":false})")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->ClientIP, "10.8.0.2");
    EXPECT_EQ(ok->ServerIP, "10.8.0.1");
    EXPECT_EQ(ok->MTU, 1400);
    EXPECT_EQ(ok->DNS, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(ok->AuthenticatedBy, "abcdefgh");
}

// The skipped items are a binary frame, a text that is not JSON, a pong, a type of "AUTH_OK" in
// upper case, an auth_ok carrying an id, an admin_broadcast, an auth_ok whose message is a number,
// a JSON array and a ping frame (opcode 9).
TEST(WaitAuth, SkipsEverythingButAuthOkAndError) {
    std::string skipped = std::string(R"({"do": "send_binary", "hex": "4500"},)") + sendText("not json") + "," +
                          sendText(R"({"type":"pong"})") + "," + sendText(R"({"type":"AUTH_OK","client_ip":"x"})") +
                          "," + sendText(R"({"type":"auth_ok","id":"7","client_ip":"x"})") + "," +
                          sendText(R"({"type":"admin_broadcast","id":3,"title":"t","message":"m"})") + "," +
                          sendText(R"({"type":"auth_ok","message":5})") + "," + sendText("[1,2]") + "," +
                          R"({"do": "send_frame", "opcode": 9, "hex": "01"},)";
    // If any skipped item had ended the wait, the result would be an error or a ClientIP of "x"
    // rather than 10.8.0.9.
    auto ok = waitAuthAgainst(afterConnect(skipped + sendText(R"({"type":"auth_ok","client_ip":"10.8.0.9"})")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->ClientIP, "10.8.0.9");
}

// An error reply keeps its message exactly as sent, whitespace included. An empty, absent or null
// message falls back to "auth rejected". An auth_ok with a field of the wrong type (a string mtu,
// a fractional mtu, a numeric dns entry) ends the wait with a decoding error that begins "json: ".
TEST(WaitAuth, EndsWithTheServersErrorOrItsDecodingError) {
    struct Case {
        std::string reply;
        std::string error;  // the whole text, or its start when it ends with "..."
    } cases[] = {
        {R"({"type":"error","message":"  token revoked\t"})", "  token revoked\t"},
        {R"({"type":"error","message":""})", "auth rejected"},
        {R"({"type":"error"})", "auth rejected"},
        {R"({"type":"error","message":null})", "auth rejected"},
        {R"({"type":"auth_ok","client_ip":"10.8.0.2","mtu":"1400"})", "json: ..."},
        {R"({"type":"auth_ok","client_ip":"10.8.0.2","mtu":1400.5})", "json: ..."},
        {R"({"type":"auth_ok","dns":[1]})", "json: ..."},
    };
    for (const auto& c : cases) {
        auto ok = waitAuthAgainst(afterConnect(sendText(c.reply)));
        ASSERT_FALSE(ok) << c.reply;
        // The three dots are cut off and the remaining text is matched as a prefix. For example,
        // "json: ..." only checks that the message begins with "json: ".
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(ok.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
                << c.reply << " gave " << ok.error().message();
        } else {
            EXPECT_EQ(ok.error().message(), c.error) << c.reply;
        }
    }
}

TEST(WaitAuth, LinkClosedByTheNodeEndsTheWait) {
    // The node hangs up without sending anything, so the wait has to fail rather than block.
    auto ok = waitAuthAgainst(afterConnect(R"({"do": "hangup"})"));
    EXPECT_FALSE(ok);
}

// The one slow test: 20 seconds of skipped messages do not extend the wait; a
// successful wait leaves no deadline behind; the first keepalive ping comes
// after 15 seconds, and one that cannot be written ends the keepalive. The
// connections run side by side.
TEST(WaitAuth, DeadlineCoversTheWholeWaitAndIsClearedAfterwards) {
    // Over 30 rounds this node sends a pong text and a ping frame, then sleeps 1 s, which gives
    // about 30 s of traffic with no auth_ok. The wait must still end at its single deadline of
    // about 20 s.
    PeerNode chatty(afterConnect(
        R"({"do": "repeat", "count": 30, "steps": [)" + sendText(R"({"type":"pong"})") +
        R"(, {"do": "send_frame", "opcode": 9, "hex": "00"}, {"do": "sleep", "seconds": 1}]})"));
    // This node sends auth_ok at once and a binary message 22 s later. Reading that message after
    // a successful wait shows that no deadline was left on the connection.
    PeerNode slowAfterAuth(afterConnect(sendText(R"({"type":"auth_ok","client_ip":"10.8.0.2"})") +
                                        R"(, {"do": "sleep", "seconds": 22}, {"do": "send_binary", "hex": "0102"})"));

    auto chattyWs = threadedWs::dial(chatty.url());
    auto slowWs = threadedWs::dial(slowAfterAuth.url());
    ASSERT_TRUE(chattyWs && slowWs);
    // The clock starts after both dials, so the measured time covers only the wait.
    auto started = std::chrono::steady_clock::now();

    // The chatty wait runs on its own thread so that its 20 s overlap the slow connection's 22 s.
    // The thread returns both the result and the time elapsed.
    auto timedOut = std::async(std::launch::async, [&] {
        auto r = (*chattyWs)->waitAuth();
        return std::make_pair(std::move(r), std::chrono::steady_clock::now() - started);
    });

    auto keepalive = (*slowWs)->startKeepalive();
    // This third connection is closed by the client before its keepalive starts, so the first ping
    // write fails. The future reports that failure.
    auto closedWs = threadedWs::dial(chatty.url());
    ASSERT_TRUE(closedWs);
    (*closedWs)->closeLink();
    auto failedPing = (*closedWs)->startKeepalive();
    auto ok = (*slowWs)->waitAuth();
    ASSERT_TRUE(ok) << ok.error().message();
    auto late = (*slowWs)->readMessage();  // arrives 22 s in: no deadline may be left
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_EQ(late->payload, (std::vector<std::uint8_t>{1, 2}));

    // By now the slow read has taken about 22 s, so the chatty wait, which has a deadline of about
    // 20 s, has already finished.
    auto [result, took] = timedOut.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "i/o timeout");
    EXPECT_GE(took, std::chrono::milliseconds(19500));
    EXPECT_LE(took, std::chrono::milliseconds(21500));

    auto pingError = failedPing.get();
    ASSERT_FALSE(pingError);
    EXPECT_EQ(pingError.error().message(), "ping failed: use of closed network connection");

    (*slowWs)->stopKeepalive();
    // Stopping must end the keepalive within 2 s, and the keepalive must report a cancellation
    // error rather than success.
    ASSERT_EQ(keepalive.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "stop ends the wait";
    auto ended = keepalive.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(isCancelled(ended.error()));
    // Over the roughly 22 s only a single ping is recorded. It is JSON text with a trailing
    // newline, and its timestamp t falls between 14.5 and 16.5 s.
    auto pings = only(slowAfterAuth.events(), "message");
    ASSERT_EQ(pings.size(), 1u) << "one ping in about 22 seconds";
    EXPECT_EQ(pings[0].text(), "{\"type\":\"ping\"}\n");
    EXPECT_GE(pings[0].t, 14.5);
    EXPECT_LE(pings[0].t, 16.5);
}

}  // namespace
