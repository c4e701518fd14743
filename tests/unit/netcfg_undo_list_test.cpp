// The undo list: reverts newest first on every way out, failed reverts logged while the
// rest still run, the state file that mirrors the pending reverts, the lock that tells a
// live owner from a dead one, and the replay of what a dead one left behind.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "netcfg/state_folder.h"
#include "netcfg/undo_list.h"
#include "../support/recording_command_runner.h"
#include "../support/temporary_folder.h"

namespace varux {
namespace {

using testing::RecordingCommandRunner;
using testing::TemporaryFolder;
using Calls = std::vector<RecordingCommandRunner::Call>;

// A route and its removal, as the route set-up builds them.
systemChange route(const std::string& prefix) {
    // The first command applies the route; the second, an externalCommand, is the revert the list
    // keeps pending once the add succeeds.
    return {{"ip", {"-4", "route", "add", prefix, "via", "10.8.0.1"}},
            externalCommand{"ip", {"-4", "route", "del", prefix, "via", "10.8.0.1"}}};
}
// Gives the recorded argument vector of that revert, to compare against takeCalls.
RecordingCommandRunner::Call removal(const std::string& prefix) {
    return {"ip", "-4", "route", "del", prefix, "via", "10.8.0.1"};
}

// Reads the whole file as bytes, so JSON text comes back exactly as written.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes through a temporary stream, which closes and flushes at the end of the
// statement.
void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test gets a fresh temporary folder for the state file and lock, a recording runner, and the
// lines the list logs.
class UndoListTest : public ::testing::Test {
protected:
    // Uses EXPECT rather than ASSERT, since ASSERT only works in functions returning void; a
    // failed open yields nullptr for the caller to check.
    std::unique_ptr<undoList> open(std::string_view ifName = "tun0") {
        auto list = undoList::open(runner, ifName, folder.path, [this](std::string_view line) {
            logged.emplace_back(line);
        });
        EXPECT_TRUE(list) << list.error().message();
        return list ? std::move(*list) : nullptr;
    }

    // Gives the state file for tun0, named by stateKey with a .json suffix inside the folder.
    std::filesystem::path stateFile() const { return folder.path / (stateKey("tun0") + ".json"); }

    // The removals the state file holds, oldest first.
    std::vector<std::string> pendingPrefixes() const {
        std::vector<std::string> prefixes;
        // The file holds an object with a reverts array of program and args entries; for ip -4
        // route del <prefix> the prefix is args[3].
        auto state = boost::json::parse(readFile(stateFile()));
        for (const auto& entry : state.at("reverts").as_array()) {
            const auto& args = entry.at("args").as_array();
            EXPECT_EQ(entry.at("program"), "ip");
            EXPECT_EQ(args.at(2), "del");
            prefixes.emplace_back(args.at(3).as_string());
        }
        return prefixes;
    }

    TemporaryFolder folder;
    RecordingCommandRunner runner;
    std::vector<std::string> logged;
};

TEST_F(UndoListTest, StateFileMirrorsThePendingRevertsAndRevertAllRunsThemNewestFirstOnce) {
    auto list = open();
    ASSERT_TRUE(list);
    // The first add fails before anything is pending, so no state file is written.
    runner.answerExit("ip -4 route add 192.0.2.0/24 via 10.8.0.1", 2, "RTNETLINK answers: File exists\n");
    EXPECT_FALSE(list->apply(route("192.0.2.0/24")));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));  // nothing pending

    ASSERT_TRUE(list->apply(route("0.0.0.0/1")));
    EXPECT_EQ(pendingPrefixes(), (std::vector<std::string>{"0.0.0.0/1"}));
    // A change with no revert is applied but never enters the state file.
    ASSERT_TRUE(list->apply({{"ip", {"link", "set", "dev", "tun0", "up"}}}));  // nothing to revert
    ASSERT_TRUE(list->apply(route("128.0.0.0/1")));
    EXPECT_EQ(pendingPrefixes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));

    // A change that fails is not pending, and ends the set-up with its command line and output.
    auto failed = list->apply(route("192.0.2.0/24"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "ip -4 route add 192.0.2.0/24 via 10.8.0.1 failed: exit status 2 (RTNETLINK answers: File exists)");
    EXPECT_EQ(pendingPrefixes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    runner.takeCalls();

    // Reverts run newest first, and the state file is removed once none is pending; as all of them
    // succeed, nothing is logged.
    list->revertAll();
    EXPECT_EQ(runner.takeCalls(), (Calls{removal("128.0.0.0/1"), removal("0.0.0.0/1")}));
    EXPECT_FALSE(std::filesystem::exists(stateFile()));
    EXPECT_TRUE(logged.empty());

    // A second revertAll runs nothing. After the reverts the list refuses new changes, and its
    // destruction runs nothing either.
    list->revertAll();
    EXPECT_FALSE(list->apply(route("10.0.0.0/8")));  // a change after the reverts would never be taken back
    list.reset();
    EXPECT_TRUE(runner.takeCalls().empty());
}

TEST_F(UndoListTest, ChangeThatMayFailKeepsItsRevert) {
    auto list = open();
    ASSERT_TRUE(list);
    runner.answerExit("ip -4 route add 203.0.113.9/32 via 10.8.0.1", 2, "RTNETLINK answers: File exists");
    systemChange hostRoute = route("203.0.113.9/32");
    // With mayFail, a failing add counts as success, and its revert is still recorded and kept
    // pending.
    hostRoute.mayFail = true;
    EXPECT_TRUE(list->apply(hostRoute));
    EXPECT_EQ(pendingPrefixes(), (std::vector<std::string>{"203.0.113.9/32"}));
}

TEST_F(UndoListTest, FailedRevertIsLoggedWithItsCommandLineAndTheRestStillRun) {
    auto list = open();
    ASSERT_TRUE(list);
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "203.0.113.9/32"}) ASSERT_TRUE(list->apply(route(prefix)));
    runner.takeCalls();
    // One revert exits 2 and a newer one cannot start; both are logged with the prefix and run's
    // usual message, the start failure ending in empty parentheses.
    runner.answerExit("ip -4 route del 128.0.0.0/1 via 10.8.0.1", 2, "RTNETLINK answers: No such process\n");
    runner.answer("ip -4 route del 203.0.113.9/32 via 10.8.0.1", fail("exec: \"ip\": No such file or directory"));

    list.reset();  // the owner going away is a way out too
    EXPECT_EQ(runner.takeCalls(), (Calls{removal("203.0.113.9/32"), removal("128.0.0.0/1"), removal("0.0.0.0/1")}));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "could not revert a network change: ip -4 route del 203.0.113.9/32 via 10.8.0.1 failed: "
                          "exec: \"ip\": No such file or directory ()",
                          "could not revert a network change: ip -4 route del 128.0.0.0/1 via 10.8.0.1 failed: "
                          "exit status 2 (RTNETLINK answers: No such process)"}));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));  // neither the state file nor the lock is left
}

// A runner that throws for one command line, as one short of memory might.
class ThrowingRunner final : public CommandRunner {
public:
    // Builds the call vector from program and args so that commandLine joins it the same way as
    // the recorder. It throws for the one matching line and passes every other call to the wrapped
    // runner.
    ThrowingRunner(CommandRunner& inner, std::string throwOn) : inner_(inner), throwOn_(std::move(throwOn)) {}
    Result<commandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        RecordingCommandRunner::Call call{program};
        call.insert(call.end(), args.begin(), args.end());
        if (RecordingCommandRunner::commandLine(call) == throwOn_) throw std::runtime_error("out of memory");
        return inner_.exec(program, args);
    }

private:
    CommandRunner& inner_;
    std::string throwOn_;
};

TEST_F(UndoListTest, RevertThatThrowsIsLoggedAndTheOlderOnesStillRun) {
    ThrowingRunner throwing(runner, "ip -4 route del 128.0.0.0/1 via 10.8.0.1");
    auto list = undoList::open(throwing, "tun0", folder.path, [this](std::string_view line) {
        logged.emplace_back(line);
    });
    ASSERT_TRUE(list);
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) ASSERT_TRUE((*list)->apply(route(prefix)));
    runner.takeCalls();
    (*list)->revertAll();
    EXPECT_EQ(runner.takeCalls(), (Calls{removal("0.0.0.0/1")}));
    EXPECT_EQ(logged, (std::vector<std::string>{"could not revert a network change: internal error: out of memory"}));
}

TEST_F(UndoListTest, SecondOwnerOfTheInterfaceIsRefusedWhileTheFirstLives) {
    auto first = open();
    ASSERT_TRUE(first);
    // The lock is held per interface for the lifetime of the first list, so a second open on tun0
    // fails with the message below.
    auto second = undoList::open(runner, "tun0", folder.path, nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "interface tun0 is in use by another varux-vpn process");
    EXPECT_TRUE(open("tun1"));  // another interface is free

    // Destroying the first list releases the lock, so tun0 can be opened again.
    first.reset();
    EXPECT_TRUE(open());
}

// A process killed with changes in force leaves its state file and no lock holder: the
// next start takes the changes back, newest first, and says so once.
TEST_F(UndoListTest, LeftoversOfADeadOwnerAreReplayedNewestFirst) {
    std::string leftover;
    {
        // Leaving this block destroys the list, which reverts everything and deletes the state
        // file, so the saved bytes are written back below to leave what a killed process would.
        auto dead = open();
        ASSERT_TRUE(dead);
        for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "203.0.113.9/32"}) {
            ASSERT_TRUE(dead->apply(route(prefix)));
        }
        leftover = readFile(stateFile());
    }
    writeFile(stateFile(), leftover);
    runner.takeCalls();
    // One of the three replayed removals fails; it is logged, the rest still run, and the summary
    // counts two of three.
    runner.answerExit("ip -4 route del 0.0.0.0/1 via 10.8.0.1", 2, "RTNETLINK answers: No such process");

    auto list = open();
    ASSERT_TRUE(list);
    EXPECT_EQ(runner.takeCalls(), (Calls{removal("203.0.113.9/32"), removal("128.0.0.0/1"), removal("0.0.0.0/1")}));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].starts_with("could not revert a network change: ip -4 route del 0.0.0.0/1")) << logged[0];
    EXPECT_EQ(logged[1], "removed the network changes a previous run left behind (2 of 3)");
    EXPECT_FALSE(std::filesystem::exists(stateFile()));

    list.reset();  // the replayed removals are not this list's to repeat
    EXPECT_TRUE(runner.takeCalls().empty());
}

// Anyone may have left the file: only route removals by the platform's tool ever run from it.
TEST_F(UndoListTest, HostileStateFileRunsNothingAndIsRemoved) {
    // A removal entry on its own is valid; it is reused below to show that one bad entry rejects
    // the whole file, and that size alone can too.
    const std::string removalEntry = R"({"program":"ip","args":["route","del","203.0.113.9/32"]})";
    // This is valid JSON padded with 64 KiB of spaces, so only the padding takes it over the size
    // limit.
    const std::string oversize =
        R"({"reverts":[)" + removalEntry + "]}" + std::string(64 * 1024, ' ');  // valid, but not ours
    struct Case {
        const char* what;
        std::string content;
        const char* reason;
    };
    // Each case names its reason in the log line: a program other than ip, an ip command that is
    // not route del, an option before route, args that are not all strings, no reverts list,
    // truncated JSON, or a file too large.
    const Case cases[] = {
        {"another program", R"({"reverts":[{"program":"sh","args":["-c","route del x"]}]})",
         "not a route removal: sh"},
        {"a route addition", R"({"reverts":[{"program":"ip","args":["route","add","default","via","192.0.2.9"]}]})",
         "not a route removal: ip"},
        {"an option before the route", R"({"reverts":[{"program":"ip","args":["-batch","/tmp/x","route","del"]}]})",
         "not a route removal: ip"},
        {"one bad entry among good ones",
         R"({"reverts":[)" + removalEntry + R"(,{"program":"ip","args":["link","del","eth0"]}]})",
         "not a route removal: ip"},
        {"arguments that are not texts", R"({"reverts":[{"program":"ip","args":["route","del",7]}]})",
         "malformed entry"},
        {"no list", R"({"routes":[]})", "no list of reverts"},
        {"broken JSON", R"({"reverts":[)", "bad JSON"},
        {"oversize", oversize, "larger than 64 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        writeFile(stateFile(), c.content);
        // Open still succeeds: a rejected file runs nothing, is logged once with its path and
        // reason, and is removed.
        auto list = open();
        ASSERT_TRUE(list);
        EXPECT_TRUE(runner.takeCalls().empty());
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_TRUE(logged[0].starts_with("ignored the state file " + stateFile().string() + ": " + c.reason))
            << logged[0];
        EXPECT_FALSE(std::filesystem::exists(stateFile()));
    }
}

TEST_F(UndoListTest, StateFileThatIsALinkIsNeverFollowed) {
    auto target = folder.path / "elsewhere.json";
    writeFile(target, R"({"reverts":[{"program":"ip","args":["route","del","203.0.113.9/32"]}]})");
    // The state file is a symbolic link to a valid removal file elsewhere in the folder.
    std::filesystem::create_symlink(target, stateFile());

    auto list = open();
    ASSERT_TRUE(list);
    EXPECT_TRUE(runner.takeCalls().empty());
    ASSERT_EQ(logged.size(), 1u);
    // The link is rejected as not a regular file, so the removal it points to never runs.
    EXPECT_EQ(logged[0], "ignored the state file " + stateFile().string() + ": not a regular file");
    EXPECT_FALSE(std::filesystem::is_symlink(stateFile()));
    EXPECT_TRUE(std::filesystem::exists(target));  // the link went, not what it pointed to
}

TEST(UndoListNames, InterfaceNamesThatCouldLeaveTheFolderAreRefused) {
    TemporaryFolder folder;
    RecordingCommandRunner runner;
    // Empty names, dot names, slashes, a space, a newline, a wildcard and 65 characters are
    // refused before anything is created in the folder.
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../etc/x", "a/b", "tun 0", "tun0\n", "tun*", std::string(65, 'a')}) {
        SCOPED_TRACE(name);
        auto list = undoList::open(runner, name, folder.path, nullptr);
        ASSERT_FALSE(list);
        EXPECT_TRUE(list.error().message().starts_with("invalid interface name")) << list.error().message();
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
    // Letters, digits, hyphen, underscore and dot pass, and a name of 64 characters is still
    // accepted.
    for (const std::string& name : std::vector<std::string>{"varux-vpn", "tun_0.1", std::string(64, 'a')}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(undoList::open(runner, name, folder.path, nullptr));
    }
}

}  // namespace
}  // namespace varux
