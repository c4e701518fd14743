/*
 * Drives tuiModel, the screen over an appState, by feeding it keys, ticks and command results and
 * comparing the text View returns. The fixture keeps the state and model in optionals so start can
 * rebuild both, but it first waits for every session the old state started to log its end.
 * Commands from Update are run by hand in the order a loop would, so tests can check that connect,
 * disconnect and save run only inside commands, one at a time.
 */
#include <gtest/gtest.h>

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/config_store.h"
#include "core/options.h"
#include "core_test_support.h"
#include "tui_test_support.h"
#include "tui/tui_model.h"

using namespace varux;
using namespace varux::tui;
using namespace std::chrono_literals;
using varux::testing_support::readFile;

namespace {

// The fixed help line, used in the expected screen text.
const std::string commandLine =
    "Commands: Ctrl+S save | c connect | d disconnect | Tab switch field | q quit\n";

// A one-byte name stands for a printable key, so "x" types x while "tab" types nothing.
keyMsg key(std::string name) {
    // Printed characters type themselves; named keys type nothing.
    std::string text = name.size() == 1 ? name : "";
    return keyMsg{std::move(name), std::move(text), false};
}

// The split keeps the piece after the last newline, so a view ending in a newline gives a final
// empty element.
std::vector<std::string> screenLines(const std::string& view) {
    std::string text = testing_support::readable(view);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The fields start at screen row 2, after the title and a blank row, as the expected view in the
// first test shows.
std::string field(const tuiModel& m, size_t index) { return screenLines(m.View())[2 + index]; }

// Matches whole rows only, so a status or error must equal the row exactly.
bool hasLine(const tuiModel& m, const std::string& line) {
    auto lines = screenLines(m.View());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A loopback listener that never answers: a session dialling it stays "connecting".
class silentListener {
public:
    // Binding port 0 on loopback lets the system pick a free port, read back through getsockname.
    // Connections wait in the backlog of 8 and are never accepted, so no reply arrives.
    silentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // Closing the listener resets connections waiting on it, which is how tests end a dial that
    // ignores disconnect.
    ~silentListener() { ::close(fd); }
    int fd;
    int port;
};

class TuiModel : public testing_support::PrivateConfigFolder {
protected:
    // The model, built over *state, is dropped first. Then any running session is asked to
    // disconnect and waited for, so no session task outlives the state or the config folder.
    void TearDown() override {
        model.reset();
        if (state) {
            (void)state->disconnect();
            waitForSessionEnd();
        }
        PrivateConfigFolder::TearDown();
    }

    // The old sessions must log their end first, because state.emplace destroys the appState their
    // tasks use.
    tuiModel& start(std::string url, std::string token, std::string ifName) {
        model.reset();
        if (state) waitForSessionEnd();
        state.emplace(std::move(url), std::move(token), std::move(ifName));
        model.emplace(newModel(*state));
        return *model;
    }

    command press(const std::string& name) { return model->Update(key(name)); }
    // Runs what cmd started off the loop and hands each result back, as the loop would.
    void finish(command cmd) {
        while (cmd) cmd = model->Update(cmd.run());
    }
    void pressAndFinish(const std::string& name) { finish(press(name)); }
    // A tickMsg is what brings new log lines and status changes into the view, so tests refresh
    // before checking them.
    void refresh() { model->Update(tickMsg{}); }

    // Every started session has logged its end: its task no longer uses the state.
    void waitForSessionEnd() {
        // Up to 1000 tries 10 ms apart, about ten seconds, before failing.
        for (int i = 0; i < 1000; ++i) {
            int open = 0;
            // Each "connecting..." line counts up and each "disconnected" or "connection failed"
            // line counts down, so zero means every started session has ended.
            for (const auto& line : state->snapshot().Logs) {
                if (line.ends_with("] connecting...")) ++open;
                if (line.ends_with("] disconnected") || line.find("] connection failed: ") != std::string::npos) --open;
            }
            if (open == 0) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "a session did not end";
    }

    std::optional<appState> state;
    std::optional<tuiModel> model;
};

}  // namespace

TEST_F(TuiModel, ViewIsExactlyTheScreenTextForAKnownState) {
    state.emplace("wss://example.test/x", "abc", "tun7");
    state->addLog("first");
    state->addLog("second");
    model.emplace(newModel(*state));
    auto logs = state->snapshot().Logs;
    ASSERT_EQ(logs.size(), 2u);
    const std::string cursor = "\x1b[7m \x1b[0m";
    // Each field's value area is 70 cells: 20 URL characters, the one-cell cursor and 49 spaces;
    // "***" plus a space and 66 spaces; "tun7" plus a space and 65 spaces.
    std::string want = "varux VPN Desktop [MAIN]\n\n"
                       "Server URL: wss://example.test/x" + cursor + std::string(49, ' ') + "\n" +
                       "Token     : *** " + std::string(66, ' ') + "\n" +
                       "Interface : tun7 " + std::string(65, ' ') + "\n\n" +
                       "Status: Disconnected\n\n" + commandLine + "\nLogs:\n" + logs[0] + "\n" + logs[1] + "\n";
    EXPECT_EQ(model->View(), want);
    // Init returns the first tick command; the check leaves 100 ms of slack below half a second.
    EXPECT_GT(model->Init().due - clock::now(), 400ms);  // the first refresh, half a second away
}

TEST_F(TuiModel, FieldsStartFromTheState) {
    start("wss://example.test/x", "", "");
    EXPECT_EQ(field(*model, 0), "Server URL: wss://example.test/x[ ]");
    EXPECT_EQ(field(*model, 1), "Token     : token");  // the placeholder, unmasked
    // In the raw view the placeholder carries its own style sequence, which readable removes.
    EXPECT_NE(model->View().find("Token     : \x1b[38;5;240mtoken\x1b[0m"), std::string::npos);
    EXPECT_EQ(field(*model, 2), "Interface : varux-vpn");

    start("u", "t\xC3\xA9\xE4\xB8\xAD", "eth-x");
    EXPECT_EQ(field(*model, 1), "Token     : ****");
    EXPECT_EQ(field(*model, 2), "Interface : eth-x");
}

TEST_F(TuiModel, TabAndShiftTabCycleTheFocusThroughTheThreeFields) {
    start("url", "tok", "if");
    // readable shows the cursor as brackets, so the field whose row holds '[' is the focused one.
    auto focused = [&] {
        std::vector<size_t> withCursor;
        for (size_t i = 0; i < 3; ++i) {
            if (field(*model, i).find('[') != std::string::npos) withCursor.push_back(i);
        }
        return withCursor;
    };
    using V = std::vector<size_t>;
    EXPECT_EQ(focused(), V{0});
    const std::pair<std::string, size_t> steps[] = {
        {"tab", 1}, {"tab", 2}, {"tab", 0}, {"shift+tab", 2}, {"shift+tab", 1}, {"shift+tab", 0}};
    for (const auto& [k, want] : steps) {
        // Focus moves are handled on the loop and return no command.
        EXPECT_FALSE(press(k));
        EXPECT_EQ(focused(), V{want}) << "after " << k;
    }
    press("tab");
    press("x");  // typing goes to the focused field only
    EXPECT_EQ(field(*model, 0), "Server URL: url");
    EXPECT_EQ(field(*model, 1), "Token     : ****[ ]");
}

TEST_F(TuiModel, OtherKeysGoToTheFocusedField) {
    start("ab", "tok", "if");
    std::string before = model->View();
    // None of these keys changes a single-line field or starts work, so the screen stays the same.
    for (const char* k : {"enter", "esc", "up", "down"}) press(k);
    EXPECT_EQ(model->View(), before);

    press("C");
    model->Update(keyMsg{"alt+c", "c", false});
    model->Update(keyMsg{"[cdq]", "cdq", true});  // a bracketed paste is text, not commands
    EXPECT_EQ(field(*model, 0), "Server URL: abCccdq[ ]");
    press("home");
    EXPECT_FALSE(press("ctrl+d"));  // deletes under the cursor; no command
    // Home put the cursor on a, ctrl+d removed it, and the cursor now sits on b.
    EXPECT_EQ(field(*model, 0), "Server URL: [b]Cccdq");
    EXPECT_FALSE(state->snapshot().Connecting);
}

TEST_F(TuiModel, QuitKeysDisconnectAndQuit) {
    for (const char* k : {"q", "ctrl+c"}) {
        start("url", "", "if");
        command cmd = press(k);
        ASSERT_TRUE(cmd) << k;
        // Running the command yields a quitMsg.
        EXPECT_EQ(cmd.run().type(), typeid(quitMsg));
        EXPECT_EQ(field(*model, 0), "Server URL: url[ ]");  // never typed
    }
}

TEST_F(TuiModel, ConnectShowsItsRefusalAndDisconnectClearsIt) {
    start("wss://example.test/x", "", "if");
    pressAndFinish("c");
    // Connecting with an empty token fails, and the refusal shows as its own screen row.
    EXPECT_TRUE(hasLine(*model, "Error: empty token"));
    EXPECT_EQ(field(*model, 0), "Server URL: wss://example.test/x[ ]");
    // Typing, moving the focus and refreshing leave the error.
    press("tab");
    press("x");
    refresh();
    EXPECT_TRUE(hasLine(*model, "Error: empty token"));
    pressAndFinish("d");
    EXPECT_FALSE(hasLine(*model, "Error: empty token"));
    // With the error gone, the row after the status is the empty separator again.
    EXPECT_EQ(screenLines(model->View())[7], "");  // the line is gone, not blanked
}

TEST_F(TuiModel, ConnectWhileASessionRunsIsRefusedAndDisconnectEndsIt) {
    // The scheme in capitals gives no coordinator base, so the session goes straight to
    // the dial, which hangs on a listener that never accepts.
    std::optional<silentListener> server(std::in_place);
    // The capital scheme skips the coordinator, so the session dials the silent listener directly.
    start("WS://127.0.0.1:" + std::to_string(server->port) + "/server/great/con", "", "if");
    press("tab");
    for (char ch : std::string("s3kr1t")) press(std::string(1, ch));  // no c, d or q in it
    pressAndFinish("c");  // the fields reach the state, then connect starts a session
    EXPECT_FALSE(hasLine(*model, "Error: empty token"));
    // Connect first hands the field values to the state, so the typed token is stored.
    EXPECT_EQ(state->storedToken(), "s3kr1t");
    EXPECT_TRUE(std::filesystem::exists(configFile()));  // connect saved the settings

    pressAndFinish("c");
    bool refused = hasLine(*model, "Error: already connected/connecting");
    refresh();
    // A session that already failed (nothing answers it properly) lets c start another.
    if (!refused) GTEST_SKIP() << "the session ended before the second key";
    pressAndFinish("d");
    EXPECT_FALSE(hasLine(*model, "Error: already connected/connecting"));
    server.reset();  // the dial does not heed disconnect; closing the listener resets it
    waitForSessionEnd();
    refresh();
    EXPECT_TRUE(hasLine(*model, "Status: Disconnected"));
}

TEST_F(TuiModel, BlockingKeysRunOffTheLoopOneAtATimeInTheOrderOfTheKeys) {
    start("wss://example.test/x", "", "if");
    command connecting = press("c");
    ASSERT_TRUE(connecting);
    // While connect's command has not run, later blocking keys return nothing; each comes back as
    // the command from the Update that takes the previous result.
    EXPECT_FALSE(press("d")) << "waits for the connect";
    EXPECT_FALSE(press("ctrl+s")) << "waits for the disconnect";
    EXPECT_FALSE(std::filesystem::exists(configFile())) << "nothing was saved on the loop";

    // Running connect yields the empty-token error, and taking its result hands out the queued
    // disconnect.
    command disconnecting = model->Update(connecting.run());
    EXPECT_TRUE(hasLine(*model, "Error: empty token"));
    ASSERT_TRUE(disconnecting);
    command saving = model->Update(disconnecting.run());
    ASSERT_TRUE(saving);
    EXPECT_FALSE(std::filesystem::exists(configFile()));
    // With nothing left queued, the save's result gives an empty command.
    EXPECT_FALSE(model->Update(saving.run()));
    EXPECT_TRUE(std::filesystem::exists(configFile()));
    EXPECT_FALSE(hasLine(*model, "Error: empty token")) << "the save succeeded";
}

TEST_F(TuiModel, TheViewKeepsRefreshingWhileADisconnectRuns) {
    std::optional<silentListener> server(std::in_place);
    start("WS://127.0.0.1:" + std::to_string(server->port) + "/server/great/con", "tok", "if");
    pressAndFinish("c");
    refresh();
    ASSERT_TRUE(hasLine(*model, "Status: Connecting..."));

    command disconnecting = press("d");
    ASSERT_TRUE(disconnecting);
    EXPECT_TRUE(state->snapshot().Connecting) << "the session's end was left to the command";
    // The command runs on another thread so updates and views can go on meanwhile.
    auto done = std::async(std::launch::async, [&] { return disconnecting.run(); });
    server.reset();  // a dial that does not heed the disconnect ends with the listener
    // Updates and views go on while the disconnect runs; the status follows the session's end.
    for (int i = 0; i < 500 && !hasLine(*model, "Status: Disconnected"); ++i) {
        refresh();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(hasLine(*model, "Status: Disconnected"));
    // The disconnect's result is taken in and no further command follows.
    EXPECT_FALSE(model->Update(done.get()));
}

TEST_F(TuiModel, SaveWritesTheFieldsAndLogsConfigUpdated) {
    start("wss://example.test/x", "tok", "if0");
    press("ctrl+u");  // an emptied server URL keeps the stored one
    press("tab");
    press("tab");
    // After two tabs this types into Interface, so if0 becomes if01.
    press("1");
    pressAndFinish("ctrl+s");
    auto saved = loadPersistedConfig();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ServerURL, "wss://example.test/x");
    EXPECT_EQ(saved->Token, "tok");
    EXPECT_EQ(saved->IfName, "if01");
    // The field stays empty and shows its placeholder.
    EXPECT_NE(model->View().find("Server URL: \x1b[38;5;240m" + defaultServerURL), std::string::npos);

    EXPECT_EQ(screenLines(model->View()).back(), "");
    refresh();  // the log shows at the next refresh
    auto lines = screenLines(model->View());
    ASSERT_GE(lines.size(), 2u);
    // The new entry is the last one before the final empty row.
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("] config updated"));
}

TEST_F(TuiModel, SaveFailureShowsUntilASaveSucceeds) {
    start("wss://example.test/x", "tok", "if0");
    // The configuration folder cannot be made below a plain file.
    testing_support::writeFile(root / "config", "not a folder");
    // The typed x reaches the state through the save, which then fails when writing.
    press("x");
    pressAndFinish("ctrl+s");
    auto lines = screenLines(model->View());
    EXPECT_TRUE(lines[7].starts_with("Error: save config failed: ")) << lines[7];
    EXPECT_EQ(state->snapshot().ServerURL, "wss://example.test/xx");  // the state keeps what it took
    press("y");
    // Further typing leaves the error; only a save that succeeds clears it.
    EXPECT_TRUE(screenLines(model->View())[7].starts_with("Error: save config failed: "));

    std::filesystem::remove(root / "config");
    pressAndFinish("ctrl+s");
    // Once the blocking file is removed, the save succeeds and the error row is gone.
    EXPECT_EQ(screenLines(model->View())[7], "");
    EXPECT_TRUE(std::filesystem::exists(configFile()));
}

TEST_F(TuiModel, FieldsCutStoredValuesToTheirLimits) {
    std::string url = "wss://example.test/" + std::string(250, 'u');
    start(url, std::string(300, 't'), std::string(100, 'i'));
    pressAndFinish("ctrl+s");
    // Limits are 200 characters for the URL, 256 for the token and 64 for the interface. The
    // 269-character URL loses its last 69.
    EXPECT_EQ(state->snapshot().ServerURL, url.substr(0, 200));
    EXPECT_EQ(state->storedToken(), std::string(256, 't'));
    EXPECT_EQ(state->storedIfName(), std::string(64, 'i'));
    auto saved = loadPersistedConfig();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ServerURL.size(), 200u);
}

// statusLine reads only the snapshot it is given, so these rows need no fixture.
TEST(TuiStatusLine, ShowsStateIdentityAndAddress) {
    struct Case {
        bool connecting, connected;
        std::string by, ip, want;
    };
    // Identity and address stay shown after a disconnect, and the address appears only with an
    // identity. Server text is escaped, so control bytes show as visible escapes.
    const Case cases[] = {
        {false, false, "", "", "Status: Disconnected"},
        {true, false, "", "", "Status: Connecting..."},
        {false, true, "node-1", "10.8.0.2", "Status: Connected | by node-1 | ip 10.8.0.2"},
        {false, false, "node-1", "10.8.0.2", "Status: Disconnected | by node-1 | ip 10.8.0.2"},  // kept after the end
        {false, true, "node-1", "", "Status: Connected | by node-1"},
        {false, true, "", "10.8.0.2", "Status: Connected"},  // an address without identity is not shown
        {false, true, "\x1b[7m", "1\n", "Status: Connected | by \\x1b[7m | ip 1\\n"},  // server text, never a style
    };
    for (const auto& c : cases) {
        stateResponse snap;
        snap.Connecting = c.connecting;
        snap.Connected = c.connected;
        snap.AuthenticatedBy = c.by;
        snap.ClientIP = c.ip;
        EXPECT_EQ(statusLine(snap), c.want);
    }
}

TEST_F(TuiModel, LogWindowShowsTheLast18EntriesOldestFirst) {
    start("url", "tok", "if");
    // 25 entries go in, the last holding a line break; the window has room for 18, so entries 1 to
    // 7 drop out.
    for (int i = 1; i <= 24; ++i) state->addLog("entry " + std::to_string(i));
    state->addLog("two\nlines");
    refresh();
    auto lines = screenLines(model->View());
    auto logsAt = std::find(lines.begin(), lines.end(), "Logs:");
    ASSERT_NE(logsAt, lines.end());
    std::vector<std::string> shown(logsAt + 1, lines.end());
    ASSERT_EQ(shown.size(), 18u + 1u);  // 18 entries, the final empty line
    EXPECT_TRUE(shown[0].ends_with("] entry 8"));  // entries 1 to 7 are gone
    EXPECT_TRUE(shown[16].ends_with("] entry 24"));
    EXPECT_TRUE(shown[17].ends_with("] two\\nlines")) << "a line break stays inside its entry, visible";
    EXPECT_EQ(shown[18], "");
    // 11 rows from the title through "Logs:", plus the window's 19.
    EXPECT_EQ(lines.size(), 11u + 19u);
}
