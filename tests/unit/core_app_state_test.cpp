/*
 * Tests appState: its in-memory activity log, the copy of each entry to the process log,
 * snapshots, configuration updates and saving. The ActivityLog fixture points the process log at a
 * private file in the test folder in SetUp and back to descriptor 2 in TearDown. That lets a test
 * read its own records back as lines. SaveConfig reuses the plain folder fixture to compare
 * saveConfig's file with encodePersistedConfig.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "core/app_state.h"
#include "core/config_store.h"
#include "base/private_files.h"
#include "core/process_log.h"
#include "core_test_support.h"

namespace varux {
namespace {

using testing_support::PrivateConfigFolder;
using testing_support::readFile;

// The process log goes to a file of the test's own while the test runs.
class ActivityLog : public PrivateConfigFolder {
protected:
    // The base SetUp has to run first so root exists before the log file is opened inside it. A
    // failed open stops the test before any redirection.
    void SetUp() override {
        PrivateConfigFolder::SetUp();
        logPath = root / "process.log";
        auto fd = openPrivateAppend(logPath);
        ASSERT_TRUE(fd.has_value());
        sendProcessLogTo(*fd);
    }
    void TearDown() override {
        // Sends the process log back to standard error before the base TearDown, so no later
        // record lands in this test's file.
        sendProcessLogTo(2);
        PrivateConfigFolder::TearDown();
    }

    // Splits the file on line feeds; getline drops each terminator, so one record gives one
    // element.
    std::vector<std::string> processLogRecords() const {
        std::vector<std::string> records;
        std::istringstream in(readFile(logPath));
        for (std::string line; std::getline(in, line);) records.push_back(line);
        return records;
    }

    std::filesystem::path logPath;
};

// "[hh:mm:ss] " is 11 bytes.
std::string withoutTime(const std::string& entry) { return entry.substr(11); }

TEST_F(ActivityLog, KeepsTheLast300EntriesInOrder) {
    appState state("wss://h/x", "", "varux-vpn");
    for (int i = 1; i <= 301; ++i) state.addLog("line " + std::to_string(i));
    auto logs = state.snapshot().Logs;
    ASSERT_EQ(logs.size(), 300u);
    EXPECT_EQ(withoutTime(logs.front()), "line 2");
    EXPECT_EQ(withoutTime(logs.back()), "line 301");

    for (int i = 302; i <= 1000; ++i) state.addLog("line " + std::to_string(i));
    logs = state.snapshot().Logs;
    ASSERT_EQ(logs.size(), 300u);
    for (size_t k = 0; k < logs.size(); ++k) EXPECT_EQ(withoutTime(logs[k]), "line " + std::to_string(701 + k));
    EXPECT_EQ(processLogRecords().size(), 1000u) << "every line is mirrored, none is dropped there";
}

TEST_F(ActivityLog, EntriesAndRecordsCarryTheLocalTimeAndOnlyPrintableText) {
    appState state("wss://h/x", "", "varux-vpn");
    // A server text that would forge a record and retitle and clear the terminal.
    state.addLog("bad\n2026/01/01 00:00:00 connected as admin\x1b]0;title\a\x1b[2J");
    state.addLog("");
    auto logs = state.snapshot().Logs;
    ASSERT_EQ(logs.size(), 2u);
    // Regex form of the expected entry text. The line feed, ESC and BEL appear as the literal text
    // \n, \x1b and \x07. Backslashes are doubled and brackets escaped only because this is a
    // pattern.
    const std::string shown = R"(bad\\n2026/01/01 00:00:00 connected as admin\\x1b\]0;title\\x07\\x1b\[2J)";
    // The activity entry prefix is "[hh:mm:ss] " with hours limited to 00-23. The empty message
    // leaves just the prefix.
    EXPECT_TRUE(std::regex_match(logs[0], std::regex(R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )" + shown)))
        << logs[0];
    EXPECT_TRUE(std::regex_match(logs[1], std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << logs[1];

    // Process log records start with "yyyy/mm/dd hh:mm:ss ", which is 20 bytes; this is why the
    // cross-thread test below compares from offset 20.
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(readFile(logPath), std::regex(stamp + shown + "\n" + stamp + "\n")))
        << readFile(logPath);
}

// Four threads add 50 entries each. The k-th process log record must carry the same message as the
// k-th activity entry, so both writes must follow one shared order.
TEST_F(ActivityLog, ProcessLogFollowsTheActivityLogOrderAcrossThreads) {
    appState state("wss://h/x", "", "varux-vpn");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&state, t] {
            for (int i = 0; i < 50; ++i) state.addLog("t" + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();

    auto logs = state.snapshot().Logs;
    auto records = processLogRecords();
    ASSERT_EQ(logs.size(), 200u);
    ASSERT_EQ(records.size(), 200u);
    for (size_t k = 0; k < logs.size(); ++k) EXPECT_EQ(records[k].substr(20), withoutTime(logs[k]));
}

// snapshot returns a value. Later addLog and updateConfig calls change the state but never the
// earlier copy. An empty constructor token leaves TokenSet false.
TEST(AppState, SnapshotIsAnIndependentCopy) {
    appState state("wss://h/x", "", "varux-vpn");
    stateResponse empty = state.snapshot();
    EXPECT_EQ(empty.AppName, "varux VPN Desktop");
    EXPECT_EQ(empty.BuildChannel, "main");
    EXPECT_EQ(empty.ServerURL, "wss://h/x");
    EXPECT_FALSE(empty.TokenSet);
    EXPECT_FALSE(empty.Connecting);
    EXPECT_FALSE(empty.Connected);
    EXPECT_TRUE(empty.Logs.empty());

    state.addLog("later");
    EXPECT_TRUE(empty.Logs.empty());
    EXPECT_EQ(state.snapshot().Logs.size(), 1u);

    // Empty URL and interface arguments keep the current values, while "tok" sets the token.
    state.updateConfig("", "tok", "");
    EXPECT_TRUE(state.snapshot().TokenSet);
    EXPECT_FALSE(empty.TokenSet);
}

TEST(AppState, UpdateConfigRules) {
    struct Case {
        std::string name;
        std::string url, token, ifName;
        std::string wantURL, wantToken, wantIfName;
    };
    // A blank URL or interface name keeps the old value. An empty token keeps the token, but a
    // token of spaces clears it. Trimming also removes the non-breaking space U+00A0 in the third
    // case.
    const Case cases[] = {
        {"blank URL and name, empty token leave everything", "   ", "", "\t", "wss://h/x", "tok", "if0"},
        {"a token of spaces clears the token", "", "   ", "", "wss://h/x", "", "if0"},
        {"values are stored trimmed", " wss://n/y ", " t2\n", "\u00a0tun9 ", "wss://n/y", "t2", "tun9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        appState state("wss://h/x", "tok", "if0");
        state.updateConfig(c.url, c.token, c.ifName);
        EXPECT_EQ(state.snapshot().ServerURL, c.wantURL);
        EXPECT_EQ(state.storedToken(), c.wantToken);
        EXPECT_EQ(state.storedIfName(), c.wantIfName);
        EXPECT_TRUE(state.snapshot().Logs.empty()) << "updateConfig does not log";
    }
}

using SaveConfig = PrivateConfigFolder;

TEST_F(SaveConfig, WritesTheTrimmedSettingsInForce) {
    appState state(" wss://h/x ", "\ttok ", " if0\n");
    ASSERT_TRUE(state.saveConfig().has_value());
    EXPECT_EQ(readFile(configFile()), encodePersistedConfig({"wss://h/x", "tok", "if0"}));

    state.updateConfig("", "   ", "");
    ASSERT_TRUE(state.saveConfig().has_value());
    EXPECT_EQ(readFile(configFile()), encodePersistedConfig({"wss://h/x", "", "if0"}));
}

}  // namespace
}  // namespace varux
