// The whole session in-process, as the user sees it through appState: the real
// sequence and relay against the Python node on loopback, with a tunnel device in
// memory and recorded commands, so no root is needed. After every session, however
// it ends, the routes it added are removed newest first, its device is closed after
// that, and its state file is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../support/fake_tun.h"
#include "../support/recording_command_runner.h"
#include "core/app_state.h"
#include "discovery_peer.h"
#include "peer_node.h"
#include "session/session.h"

using namespace std::chrono_literals;
using namespace varux;
using namespace varux::test;
using varux::testing::FakeTun;
using varux::testing::RecordingCommandRunner;

namespace {

using Packet = std::vector<std::uint8_t>;
using Call = RecordingCommandRunner::Call;

// The node's key pair is the first X25519 pair of RFC 7748, so its public key is
// known without running any of the client's own crypto.
constexpr char nodePrivate[] = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
// Passed as the pinned key in the sealed cases, so the coordinator's pin agrees with the key pair
// the node is given through nodePrivate.
constexpr char nodePub[] = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo";
// A key of the same length that is not nodePub, so pinning it turns the node's offer into a
// mismatch.
constexpr char otherPub[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The client scripts an answer for exactly this command line, and the first test expects it as the
// session's first command.
const std::string gatewayQuery = "ip -4 route show default";

// Scripts of the test node (see tests/peer/node.py).

std::string jsonString(std::string_view text) {
    // Only quotes and backslashes get a backslash; for example {"a":"b"} becomes "{\"a\":\"b\"}",
    // ready to sit as a string value inside other JSON.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The step is itself JSON, so the message the node sends is escaped into the step's text field
// rather than nested as an object.
std::string sendText(std::string_view json) { return R"({"do": "send_text", "text": )" + jsonString(json) + "}"; }

// The node's answer to the auth message; more holds further keys, each with a leading comma.
std::string authOk(std::string_view more = "") {
    // more is spliced in before the closing brace, so authOk(offerKey) puts server_pub into the
    // same auth_ok object.
    return sendText(R"({"type":"auth_ok","client_ip":"10.8.0.2","server_ip":"10.8.0.1","mtu":1280,)"
                    R"("authenticated_by":"abcdefgh")" +
                    std::string(more) + "}");
}
// Starts with a comma because authOk appends it directly after authenticated_by.
const std::string offerKey = R"(,"server_pub":"$SERVER_PUB")";
// Makes the node wait for the client's message before it runs its next step, so the node's answers
// follow the client's auth.
const std::string waitAuthMessage = R"({"do": "wait_message"})";

// Steps are joined with ", " into the JSON array, and more goes after it. For example,
// nodeScript({}) yields {"server_private": "…", "steps": []}, a node that takes the connection but
// sends nothing.
std::string nodeScript(std::vector<std::string> steps, std::string_view more = "") {
    std::string joined;
    for (const auto& step : steps) joined += (joined.empty() ? "" : ", ") + step;
    return R"({"server_private": ")" + std::string(nodePrivate) + R"(", "steps": [)" + joined + "]" +
           std::string(more) + "}";
}

// A coordinator that names node-7 at url, pinning pinnedKey.
std::string coordinatorScript(const std::string& url, std::string_view pinnedKey) {
    // The coordinator's reply body is built as JSON text, then escaped into the single response
    // the coordinator script holds.
    std::string body = R"({"ok":true,"ws_url":")" + url + R"(","node_id":"node-7","node_pubkey":")" +
                       std::string(pinnedKey) + R"("})";
    return "[{\"body\": " + jsonString(body) + "}]";
}

// Two lowercase digits per byte, high nibble first: {0x45, 0x01} gives "4501".
std::string hex(const Packet& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// An IPv4-looking packet of n bytes; the relay never looks inside.
Packet packet(std::size_t n, std::uint8_t fill) {
    // The fill makes each packet's content distinct, so comparisons at either end catch a swapped
    // or mixed-up packet.
    Packet p(n, fill);
    p[0] = 0x45;
    return p;
}

// The condition is checked before the deadline, so it is always tried at least once. Polling is
// every 10 ms. An always-false condition makes this a plain sleep of limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The connection of the node's record that asked for the WebSocket upgrade (the
// coordinator lookup may have come to the node first); -1 before one did.
int upgradedConn(const PeerEvents& events) {
    // Header names are compared without regard to case, as HTTP header names are case-insensitive.
    for (const auto& e : events) {
        if (e.event != "request") continue;
        for (const auto& [name, value] : e.headers)
            if (strcasecmp(name.c_str(), "upgrade") == 0) return e.conn;
    }
    return -1;
}

// The value after the eight characters of "Threads:" is parsed by stol, which skips the leading
// whitespace; the result is -1 if the line is absent.
long threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    return -1;
}

long openDescriptors() {
    long n = 0;
    // The count includes the descriptor the iterator itself holds open, the same in every call, so
    // only comparisons between calls are meaningful.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// "ip route add X via Y dev Z metric 1" is taken back by "ip route del X via Y dev Z".
std::string revertOf(Call add) {
    std::replace(add.begin(), add.end(), std::string("add"), std::string("del"));
    if (add.size() >= 2 && add[add.size() - 2] == "metric") add.resize(add.size() - 2);
    return RecordingCommandRunner::commandLine(add);
}

bool isRoute(const Call& call, std::string_view verb) {
    // The verb is the word right after "route", so the gateway query ("route show") counts as
    // neither an add nor a del.
    auto route = std::find(call.begin(), call.end(), "route");
    return call[0] == "ip" && route != call.end() && route + 1 != call.end() && route[1] == verb;
}

// What the session gets as its device: the fake one, whose end (closed, or dropped
// unclosed) is noted with the number of commands run by then.
class observedTun final : public tunDevice {
public:
    observedTun(std::unique_ptr<tunDevice> inner, std::function<void()> onEnd)
        : inner_(std::move(inner)), onEnd_(std::move(onEnd)) {}
    // A device dropped without close() still reports its end through the destructor.
    ~observedTun() override { end(); }

    Result<std::string> name() override { return inner_->name(); }
    waitHandle readWaitHandle() override { return inner_->readWaitHandle(); }
    Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                             std::size_t offset) override {
        return inner_->read(bufs, sizes, offset);
    }
    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        return inner_->write(bufs, offset);
    }
    void close() override {
        // The inner device is closed first, so the command count noted by onEnd_ is taken after
        // the close.
        inner_->close();
        end();
    }

private:
    void end() {
        // onEnd_ is cleared before it runs, so close() followed by the destructor reports the end
        // only once.
        if (onEnd_) std::exchange(onEnd_, nullptr)();
    }
    std::unique_ptr<tunDevice> inner_;
    std::function<void()> onEnd_;
};

// One user's client: an appState whose sessions get fake devices, recorded commands
// and a private state folder.
class client {
public:
    struct device {
        std::string name;
        int mtu = 0;
        std::shared_ptr<FakeTun> tun;
        // Empty until the device ends. It then holds the total number of commands run by that
        // moment, counted over the client's whole life.
        std::optional<std::size_t> commandsWhenClosed;
    };

    explicit client(const std::string& serverURL) {
        // This variable is process-wide; each client points it at its own fresh folder before its
        // appState is made.
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        // Scripted before appState exists, so the very first session's gateway query already gets
        // a default route as its answer.
        runner.answerExit(gatewayQuery, 0, "default via 192.0.2.1 dev eth0\n");
        // Every device the session asks for goes through makeTun, and every command goes to
        // runner.
        sessionDeps deps{[this](std::string_view name, int mtu) { return makeTun(name, mtu); }, &runner,
                         stateFolder_.path()};
        // The name vx0 given here is the one the tests expect on each device and in each ip
        // command.
        state = std::make_unique<appState>(serverURL, "secret-token", "vx0", std::move(deps));
    }
    ~client() { state.reset(); }  // the session ends before what it uses goes

    // Makes command fail as a refused route change.
    void failCommand(const std::string& commandLine) {
        // Exit status 2 plus the stderr text make up the failure the route-refused case expects
        // verbatim. The line is kept in failing_, so no revert is expected for it.
        runner.answerExit(commandLine, 2, "RTNETLINK answers: File exists");
        failing_.push_back(commandLine);
    }
    // While this is set, makeTun returns this error and records no device.
    void failDevice(std::string error) { tunError_ = std::move(error); }

    // The activity log without its time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Each entry keeps only the text after its first "] ".
        for (const auto& entry : state->snapshot().Logs) out.push_back(entry.substr(entry.find("] ") + 2));
        return out;
    }
    bool waitConnected(std::chrono::milliseconds limit = 10s) const {
        // Polls the snapshot every 10 ms until Connected or until the limit.
        return waitUntil([&] { return state->snapshot().Connected; }, limit);
    }
    // The session's last line, once it has one: "disconnected" or "connection failed: …".
    std::string outcome(std::chrono::milliseconds limit = 10s) const {
        // The check requires both the connection flags to be down and a final line, so a session
        // still busy tearing down is not taken as ended.
        auto ended = [&] {
            auto all = lines();
            auto s = state->snapshot();
            return !s.Connected && !s.Connecting &&
                   (all.back() == "disconnected" || all.back().starts_with("connection failed: "));
        };
        waitUntil(ended, limit);
        // The last line is returned even when the wait timed out, so a failing expectation shows
        // where the session stood.
        return lines().back();
    }
    // How long disconnect took.
    std::chrono::milliseconds disconnect() {
        auto started = std::chrono::steady_clock::now();
        // The call's own result must be true; the time is measured around the call alone, not
        // around the session's end.
        EXPECT_TRUE(state->disconnect());
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    }

    std::vector<device> devices() {
        std::lock_guard lock(mu_);
        // A copy is returned under the lock, because observedTun's callback writes
        // commandsWhenClosed from whichever thread ends the device.
        return devices_;
    }

    // Since the last call: every route added was removed again, newest first, after the
    // last change; the device was closed after that; no state file is left.
    void expectNothingLeftBehind() {
        // The commands taken here are added to commandsBefore_ at the end, so the totals noted by
        // makeTun's callback stay comparable across sessions.
        auto calls = runner.takeCalls();
        std::vector<std::string> reverts, removed;
        std::size_t lastAdd = 0, firstDel = calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            std::string line = RecordingCommandRunner::commandLine(calls[i]);
            if (isRoute(calls[i], "add")) {
                lastAdd = i;
                // Reverts are inserted at the front, so they end up newest first. Adds the runner
                // refused are skipped, because nothing exists to remove.
                if (std::find(failing_.begin(), failing_.end(), line) == failing_.end())
                    reverts.insert(reverts.begin(), revertOf(calls[i]));
            } else if (isRoute(calls[i], "del")) {
                firstDel = std::min(firstDel, i);
                removed.push_back(line);
            }
        }
        // The deletes must match the reverts exactly and in order; an extra, missing or reordered
        // delete fails here.
        EXPECT_EQ(removed, reverts);
        if (!reverts.empty()) {
            // Checked only when something was added; with no adds, firstDel stays at calls.size()
            // and the order has no meaning.
            EXPECT_LT(lastAdd, firstDel) << "a route was removed while the set-up still ran";
        }
        std::lock_guard lock(mu_);
        // checkedDevices_ carries over between calls, so across many sessions each device is
        // checked just once.
        for (; checkedDevices_ < devices_.size(); ++checkedDevices_) {
            EXPECT_TRUE(devices_[checkedDevices_].tun->isClosed());
            // No command may run after the close. For example, a first session with 6 set-up
            // commands and 2 route deletes must have closed its device when the total stood at 8.
            EXPECT_EQ(devices_[checkedDevices_].commandsWhenClosed, commandsBefore_ + calls.size())
                << "the device is closed after the last revert";
            devices_[checkedDevices_].tun.reset();  // its test end is closed too: nothing of this session is open
        }
        commandsBefore_ += calls.size();
        // The check is on the folder itself: any file left by the session fails it.
        EXPECT_TRUE(std::filesystem::is_empty(stateFolder_.path())) << "a state file is left";
    }

    RecordingCommandRunner runner;
    std::unique_ptr<appState> state;

private:
    Result<std::unique_ptr<tunDevice>> makeTun(std::string_view name, int mtu) {
        // Failing before a device is recorded means expectNothingLeftBehind has no device to check
        // for this session.
        if (!tunError_.empty()) return fail(tunError_);
        auto fake = std::make_shared<FakeTun>(std::string(name));
        // The session gets the device from fake->device(), while the test keeps fake to inject
        // packets and to inspect what was written and closed.
        auto made = fake->device();
        if (!made) return fail(made.error());
        std::lock_guard lock(mu_);
        // The index is captured instead of a reference, since later push_back calls may move
        // devices_'s elements.
        std::size_t index = devices_.size();
        devices_.push_back({std::string(name), mtu, fake, std::nullopt});
        // The callback reads commandsBefore_ under mu_, the same lock expectNothingLeftBehind
        // holds while it changes it.
        return std::make_unique<observedTun>(std::move(*made), [this, index] {
            std::size_t commands = runner.calls().size();
            std::lock_guard inner(mu_);
            devices_[index].commandsWhenClosed = commandsBefore_ + commands;
        });
    }

    TempDir config_, stateFolder_;
    std::string tunError_;
    std::vector<std::string> failing_;
    std::mutex mu_;
    std::vector<device> devices_;
    std::size_t checkedDevices_ = 0;
    // This is the number of commands already removed from runner by earlier
    // expectNothingLeftBehind calls.
    std::size_t commandsBefore_ = 0;  // taken by earlier checks
};

// The node's sealed frames and bare messages, as the node opened them.
std::vector<Packet> packetsAtNode(const PeerEvents& events, int conn, bool sealed) {
    std::vector<Packet> out;
    // Sealed frames are read from the node's "opened" events. Bare ones come from "message"
    // events, where only binary frames (WebSocket opcode 2) are kept, so text messages such as the
    // auth message are left out.
    for (const auto& e : only(events, sealed ? "opened" : "message", conn))
        if (sealed || e.opcode == 2) out.push_back(sealed ? e.packet : e.payload);
    return out;
}

TEST(SessionSequence, CarriesPacketsBothWaysAndUndoesEverythingOnDisconnect) {
    // The second packet is exactly the 1280-byte MTU that authOk announces.
    const Packet fromNode[] = {packet(60, 1), packet(1280, 2)};
    // A burst as well, more than one read from the device takes.
    std::vector<Packet> fromDevice = {packet(20, 3), packet(1280, 4), packet(1279, 5)};
    // The fill is cast to a byte, so it wraps past 255 and repeats. Each packet's position in the
    // list still differs from its neighbours.
    for (int i = 0; i < 300; ++i) fromDevice.push_back(packet(100, static_cast<std::uint8_t>(6 + i)));
    struct Case {
        const char* name;
        bool sealed;  // through a coordinator that pins the node's key
    } cases[] = {{"sealed", true}, {"bare", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string send = c.sealed ? "send_sealed" : "send_binary";
        // The node waits for auth, accepts it (offering its key only in the sealed case), then
        // sends both packets, either sealed or as bare binary frames.
        PeerNode node(nodeScript({waitAuthMessage, authOk(c.sealed ? offerKey : ""),
                                  R"({"do": ")" + send + R"(", "hex": ")" + hex(fromNode[0]) + "\"}",
                                  R"({"do": ")" + send + R"(", "hex": ")" + hex(fromNode[1]) + "\"}"}));
        std::optional<CoordinatorPeer> coordinator;
        std::string serverURL = node.url();
        if (c.sealed) {
            // The coordinator's reply points at the node and pins nodePub, so the client reaches
            // the node through a lookup and the pin matches the node's key.
            coordinator.emplace(coordinatorScript(node.url(), nodePub));
            serverURL = "ws://" + coordinator->address("127.0.0.1") + "/server/great/con";
        }
        client user(serverURL);
        ASSERT_TRUE(user.state->connect());
        // On failure, the last log line is printed to show why the connection was not made.
        ASSERT_TRUE(user.waitConnected()) << user.lines().back();

        // authOk sends authenticated_by "abcdefgh", but the log and the snapshot show only
        // "abcdef".
        std::vector<std::string> expected = {"connecting...", "endpoint: 127.0.0.1",
                                             c.sealed ? "ws e2ee: enabled" : "ws e2ee: disabled",
                                             "connected as abcdef (10.8.0.2)"};
        if (c.sealed) expected.insert(expected.begin() + 1, "coordinator selected node: node-7");
        EXPECT_EQ(user.lines(), expected);
        EXPECT_EQ(user.state->snapshot().AuthenticatedBy, "abcdef");
        auto devices = user.devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].name, "vx0");
        EXPECT_EQ(devices[0].mtu, 1280);
        // The address comes from client_ip with /24, and the MTU from authOk. The two /1 routes
        // via server_ip together cover all of IPv4 while leaving the existing default route in
        // place.
        EXPECT_EQ(user.runner.calls(),
                  (std::vector<Call>{{"ip", "-4", "route", "show", "default"},
                                     {"ip", "-4", "address", "replace", "10.8.0.2/24", "dev", "vx0"},
                                     {"ip", "link", "set", "dev", "vx0", "mtu", "1280"},
                                     {"ip", "link", "set", "dev", "vx0", "up"},
                                     {"ip", "-4", "route", "add", "0.0.0.0/1", "via", "10.8.0.1"},
                                     {"ip", "-4", "route", "add", "128.0.0.0/1", "via", "10.8.0.1"}}))
            << "no host route for a node on loopback";

        // Waits for two writes to the device and expects them in the node's sending order.
        EXPECT_EQ(devices[0].tun->waitWritten(2), (std::vector<Packet>(std::begin(fromNode), std::end(fromNode))));
        for (const auto& p : fromDevice) devices[0].tun->inject(p);
        // Waits on the connection that asked for the upgrade, because a coordinator's lookup may
        // be recorded at the node as a separate connection.
        auto events = node.waitFor([&](const PeerEvents& all) {
            return packetsAtNode(all, upgradedConn(all), c.sealed).size() >= fromDevice.size();
        });
        int conn = upgradedConn(events);
        // Exact equality checks that the whole burst arrived complete and in order.
        EXPECT_EQ(packetsAtNode(events, conn, c.sealed), fromDevice);
        if (c.sealed) {
            EXPECT_TRUE(only(events, "open_failed", conn).empty());
        }

        // The call returns within 3.5 seconds.
        EXPECT_LT(user.disconnect(), 3500ms);
        EXPECT_EQ(user.outcome(), "disconnected");
        // Exactly one close frame (opcode 8) must arrive. Its payload is a two-byte status code
        // followed by the reason; the literal is split so that \xe8 does not absorb the hex digit
        // d of "disconnect".
        events = node.waitForEnd(conn);
        auto closes = only(events, "frame", conn);
        std::erase_if(closes, [](const PeerEvent& e) { return e.opcode != 8; });
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].text(), "\x03\xe8"
                                    "disconnect");
        user.expectNothingLeftBehind();
    }
}

TEST(SessionSequence, EveryFailureIsShownWithItsCauseAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        // A case leaves url empty when pinnedKey is set, because the coordinator's address
        // replaces it.
        std::string url;  // "{node}" stands for the node's address
        std::string script;
        std::string failure;  // the whole outcome line, or its start when it ends with "..."
        std::string pinnedKey = "";  // a coordinator names the node and pins this key
        std::string tunError = "";
        std::string failingCommand = "";
    } cases[] = {
        {"malformed URL", "ws://user:pw@{node}/", nodeScript({}), "connection failed: dial ws: malformed ws or wss URL"},
        {"no host", "ws:opaque", nodeScript({}), "connection failed: resolve endpoint: ..."},
        {"nothing listens", "ws://127.0.0.1:" + std::to_string(freePort()) + "/", nodeScript({}),
         "connection failed: dial ws: ..."},
        {"upgrade refused", "ws://{node}/", nodeScript({}, R"(, "handshake": {"status": 403})"),
         "connection failed: dial ws: bad handshake: HTTP status 403"},
        {"auth refused", "ws://{node}/",
         nodeScript({waitAuthMessage, sendText(R"({"type":"error","message":"token revoked"})")}),
         "connection failed: token revoked"},
        {"node hangs up during auth", "ws://{node}/", nodeScript({waitAuthMessage, R"({"do": "hangup"})"}),
         "connection failed: ..."},
        {"client_ip not an address", "ws://{node}/",
         nodeScript({waitAuthMessage, sendText(R"({"type":"auth_ok","client_ip":"-f","server_ip":"10.8.0.1"})")}),
         "connection failed: invalid auth response"},
        {"no server_ip", "ws://{node}/",
         nodeScript({waitAuthMessage, sendText(R"({"type":"auth_ok","client_ip":"10.8.0.2"})")}),
         "connection failed: invalid auth response"},
        {"node offers another key than the pinned one", "", nodeScript({waitAuthMessage, authOk(offerKey)}),
         "connection failed: node public key mismatch", otherPub},
        {"node offers no key although one is pinned", "", nodeScript({waitAuthMessage, authOk()}),
         "connection failed: server did not provide ws e2ee key", nodePub},
        {"device cannot be made", "ws://{node}/", nodeScript({waitAuthMessage, authOk()}),
         "connection failed: create tun: open /dev/net/tun: permission denied", "", "open /dev/net/tun: permission denied"},
        {"route refused", "ws://{node}/", nodeScript({waitAuthMessage, authOk()}),
         "connection failed: ip -4 route add 128.0.0.0/1 via 10.8.0.1 failed: exit status 2 "
         "(RTNETLINK answers: File exists)",
         "", "", "ip -4 route add 128.0.0.0/1 via 10.8.0.1"},
        {"server error while relaying", "ws://{node}/",
         nodeScript({waitAuthMessage, authOk(), sendText(R"({"type":"error","message":"kicked out"})")}),
         "connection failed: kicked out"},
        {"server closes while relaying", "ws://{node}/",
         nodeScript({waitAuthMessage, authOk(), R"({"do": "close", "code": 1001, "reason": "going away"})"}),
         "connection failed: ws read: websocket: close 1001: going away"},
        {"bare packet on a sealed relay", "ws://{node}/",
         nodeScript({waitAuthMessage, authOk(offerKey), R"({"do": "send_binary", "hex": "4500001c"})"}),
         "connection failed: decrypt frame: invalid encrypted frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerNode node(c.script);
        std::optional<CoordinatorPeer> coordinator;
        std::string url = c.url;
        if (!c.pinnedKey.empty()) {
            coordinator.emplace(coordinatorScript(node.url(), c.pinnedKey));
            url = "ws://" + coordinator->address("127.0.0.1") + "/server/great/con";
        }
        if (auto at = url.find("{node}"); at != std::string::npos)
            url.replace(at, 6, "127.0.0.1:" + std::to_string(node.port()));
        client user(url);
        // Both faults are set before connect, so the session meets them on its first attempt.
        if (!c.tunError.empty()) user.failDevice(c.tunError);
        if (!c.failingCommand.empty()) user.failCommand(c.failingCommand);

        // connect only starts the session; the failure shows up later as the log's last line.
        ASSERT_TRUE(user.state->connect());
        std::string outcome = user.outcome();
        if (c.failure.ends_with("...")) {
            // With "...", the outcome must start with the given text and also go on past it, so
            // the cause after the prefix is not empty.
            EXPECT_TRUE(outcome.starts_with(c.failure.substr(0, c.failure.size() - 3))) << outcome;
            EXPECT_GT(outcome.size(), c.failure.size() - 3) << "a failure names its cause";
        } else {
            EXPECT_EQ(outcome, c.failure);
        }
        auto lines = user.lines();
        // The failure line appears exactly once in the log.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), outcome), 1);
        user.expectNothingLeftBehind();
    }
}

TEST(SessionSequence, DisconnectEndsTheSessionPromptlyInEveryState) {
    struct Case {
        const char* state;
        // Closing the link under the auth wait fails that wait: the read's failure is the outcome.
        const char* outcome;
        std::string nodeScript;
        std::string coordinatorScript;  // the server URL is the coordinator's when set
        // Receives null for the coordinator when the case has none; only the lookup case
        // dereferences it.
        std::function<bool(client&, const PeerNode&, const CoordinatorPeer*)> reached;
    } cases[] = {
        {"coordinator lookup", "disconnected", nodeScript({}), R"([{"never_answer": true}])",
         [](client&, const PeerNode&, const CoordinatorPeer* coordinator) {
             try {
                 // The lookup counts as reached once the coordinator has recorded one request;
                 // with never_answer, that request stays open.
                 return coordinator->requests().size() == 1;
             } catch (const std::exception&) {
                 return false;  // its record's line is still being written
             }
         }},
        {"dial", "disconnected", nodeScript({}, R"(, "handshake": {"delay": 60})"), "",
         [](client&, const PeerNode& node, const CoordinatorPeer*) { return upgradedConn(node.events()) >= 0; }},
        {"auth wait", "connection failed: use of closed network connection", nodeScript({}), "",
         [](client&, const PeerNode& node, const CoordinatorPeer*) {
             // The node's script has no steps, so once it has recorded the client's message, the
             // client is waiting for an answer that never comes.
             auto events = node.events();
             return !only(events, "message", upgradedConn(events)).empty();
         }},
        {"connected", "disconnected", nodeScript({waitAuthMessage, authOk()}), "",
         [](client& user, const PeerNode&, const CoordinatorPeer*) { return user.state->snapshot().Connected; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        PeerNode node(c.nodeScript);
        std::optional<CoordinatorPeer> coordinator;
        std::string url = node.url();
        if (!c.coordinatorScript.empty()) {
            coordinator.emplace(c.coordinatorScript);
            url = "ws://" + coordinator->address("127.0.0.1") + "/server/great/con";
        }
        client user(url);
        ASSERT_TRUE(user.state->connect());
        // Disconnect is sent only after the session has reached the state the case names.
        ASSERT_TRUE(waitUntil([&] { return c.reached(user, node, coordinator ? &*coordinator : nullptr); }, 10s));

        EXPECT_LT(user.disconnect(), 3500ms);
        // The end must be logged within a second of disconnect returning.
        EXPECT_EQ(user.outcome(1s), c.outcome);
        user.expectNothingLeftBehind();
    }
}

TEST(SessionSequence, FiftySessionsLeaveNoThreadOrDescriptorBehind) {
    PeerNode node(nodeScript({waitAuthMessage, authOk()}));
    client user(node.url());
    user.state->addLog("warming up");  // the process log's own thread, if it has one, runs from now on
    // A condition that is always false turns this into a 200 ms pause, so the idle count is taken
    // after start-up threads have settled.
    waitUntil([] { return false; }, 200ms);
    const long idle = threadCount();
    long descriptors = 0;  // after the first session: appState keeps the last one's (joined) loop until the next
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        ASSERT_TRUE(user.state->connect());
        ASSERT_TRUE(user.waitConnected()) << user.lines().back();
        // Its duration is not checked here; the tests above check it.
        user.disconnect();
        ASSERT_EQ(user.outcome(), "disconnected");
        // Each session's threads must be gone within two seconds of it ending.
        EXPECT_TRUE(waitUntil([&] { return threadCount() <= idle; }, 2s))
            << threadCount() << " threads, " << idle << " when idle";
        user.expectNothingLeftBehind();
        // The first session sets the baseline; every later session must not exceed it.
        if (i == 0) descriptors = openDescriptors();
        EXPECT_LE(openDescriptors(), descriptors);
    }
}

// The owner's side of a session: everything it was told, in order.
class recordingEvents final : public sessionEvents {
public:
    void onConnected(const sessionConnected& info) override {
        // Each call is stored with its kind first, so one list shows the order across all four
        // callbacks.
        add("connected " + info.authenticatedBy + " " + info.clientIP);
    }
    void onActivity(std::string_view line) override { add("activity " + std::string(line)); }
    void onProcessLog(std::string_view line) override { add("process " + std::string(line)); }
    void onEnded(const Result<void>& how) override { add("ended " + (how ? std::string("ok") : how.error().message())); }

    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    // Under mu_, since the session calls in while the test thread reads seen().
    void add(std::string event) {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(event));
    }
    std::mutex mu_;
    std::vector<std::string> seen_;
};

TEST(SessionSequence, OwnerHearsOfBroadcastsInTheProcessLogAndOfTheEndOnceAndLast) {
    // The node accepts auth, sends a broadcast, then ends the session with an error.
    PeerNode node(nodeScript({waitAuthMessage, authOk(),
                              sendText(R"({"type":"admin_broadcast","id":3,"title":"maintenance","message":"at 22:00"})"),
                              sendText(R"({"type":"error","message":"kicked out"})")}));
    TempDir stateFolder;
    RecordingCommandRunner runner;
    FakeTun tun("vx0");
    // This calls vpnSession directly, without appState, so activity lines such as "connecting..."
    // that appState adds are absent.
    sessionDeps deps{tun.factory(), &runner, stateFolder.path()};
    recordingEvents events;
    auto session = vpnSession::start({node.url(), "secret-token", "vx0"}, std::move(deps), events);
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto seen = events.seen();
            // The wait ends only when the ended event is the last one recorded.
            return !seen.empty() && seen.back().starts_with("ended ");
        },
        10s));
    auto started = std::chrono::steady_clock::now();
    (*session)->stop();
    (*session)->stop();
    // Both calls come after the session has already ended, and together they must take under a
    // second; the second must be harmless as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "stop after the end has nothing left to wait for";
    // The broadcast goes to the process log as broadcast#id [title]: message, and exactly one
    // ended event comes last.
    EXPECT_EQ(events.seen(), (std::vector<std::string>{"activity endpoint: 127.0.0.1", "activity ws e2ee: disabled",
                                                        "connected abcdef 10.8.0.2",
                                                        "process broadcast#3 [maintenance]: at 22:00",
                                                        "ended kicked out"}));
    // The session closed the device itself, without a stop before its end.
    EXPECT_TRUE(tun.isClosed());
}

}  // namespace
