// The Windows address and route set-up (netsh, route, one PowerShell query), checked
// as recorded argument vectors, and the quoting of the command lines it starts.
#include <gtest/gtest.h>

#include "netcfg/route_plan_windows.h"
#include "../support/recording_command_runner.h"
#include "route_set_up.h"

namespace varux {
namespace {

using testing::concat;
using testing::RecordingCommandRunner;
using Calls = std::vector<RecordingCommandRunner::Call>;

const char queryScript[] =
    "$r=Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1; "
    "Write-Output ($r.NextHop + '|' + $r.InterfaceIndex)";
const std::string gatewayQuery = std::string("powershell -NoProfile -Command ") + queryScript;
const RecordingCommandRunner::Call gatewayQueryCall = {"powershell", "-NoProfile", "-Command", queryScript};

const Calls setupCalls = {
    {"netsh", "interface", "ip", "set", "address", "name=varux", "static", "10.8.0.2", "255.255.255.0"},
    {"netsh", "interface", "ipv4", "set", "subinterface", "varux", "mtu=1300", "store=active"},
    {"netsh", "interface", "set", "interface", "name=varux", "admin=ENABLED"},
    {"route", "ADD", "0.0.0.0", "MASK", "128.0.0.0", "10.8.0.1"},
    {"route", "ADD", "128.0.0.0", "MASK", "128.0.0.0", "10.8.0.1"},
};

// Newest first, as the list reverts.
const Calls halfRouteDeletes = {
    {"route", "DELETE", "128.0.0.0", "MASK", "128.0.0.0", "10.8.0.1"},
    {"route", "DELETE", "0.0.0.0", "MASK", "128.0.0.0", "10.8.0.1"},
};

// Runs the Windows set-up for an interface named varux, with every call recorded by the runner.
std::unique_ptr<testing::RouteSetUp> configure(RecordingCommandRunner& runner,
                                               std::string_view endpoint = "203.0.113.9") {
    return testing::setUpRoutes(configureSystemRoutesWindows, runner, "varux", endpoint);
}

TEST(WindowsRoutes, RunsEveryStepInOrderAndUndoRemovesTheRoutes) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "192.168.1.1|12\r\n");
    auto set = configure(runner);
    ASSERT_TRUE(set->result) << set->result.error().message();
    EXPECT_EQ(runner.takeCalls(),
              concat({{gatewayQueryCall},
                      setupCalls,
                      {{"route", "ADD", "203.0.113.9", "MASK", "255.255.255.255", "192.168.1.1", "IF", "12", "METRIC",
                        "1"}}}));
    // The host route is deleted first, with its gateway and interface but no metric, then the
    // halves newest first.
    set->undo();
    EXPECT_EQ(runner.takeCalls(),
              concat({{{"route", "DELETE", "203.0.113.9", "MASK", "255.255.255.255", "192.168.1.1", "IF", "12"}},
                      halfRouteDeletes}));
}

TEST(WindowsRoutes, RefusedMtuEndsTheSetUpWithItsCommandLine) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "192.168.1.1|12\r\n");
    // Output ending in two CRLFs is trimmed to its text in the message, and no step after the MTU
    // runs.
    runner.answerExit("netsh interface ipv4 set subinterface varux mtu=1300 store=active", 1,
                      "The parameter is incorrect.\r\n\r\n");
    auto set = configure(runner);
    ASSERT_FALSE(set->result);
    EXPECT_EQ(set->result.error().message(),
              "netsh interface ipv4 set subinterface varux mtu=1300 store=active failed: exit status 1 "
              "(The parameter is incorrect.)");
    EXPECT_EQ(runner.takeCalls(), concat({{gatewayQueryCall}, {setupCalls[0], setupCalls[1]}}));
}

TEST(WindowsRoutes, NoHostRouteWithoutGatewayOrEndpointAddress) {
    struct Case {
        const char* what;
        Result<commandOutput> query;
        const char* endpoint;
    };
    const commandOutput gateway{0, "192.168.1.1|12\r\n"};
    // A start failure, a non-zero exit, a bar with nothing around it, or a next hop without an
    // interface index each mean no usable gateway. A host name or an empty endpoint skips the host
    // route even when there is a gateway.
    const Case cases[] = {
        {"PowerShell missing", fail("exec: \"powershell\": file not found"), "203.0.113.9"},
        {"query fails", commandOutput{1, "192.168.1.1|12"}, "203.0.113.9"},
        {"no default route", commandOutput{0, "|\r\n"}, "203.0.113.9"},
        {"no interface index", commandOutput{0, "192.168.1.1|\r\n"}, "203.0.113.9"},
        {"endpoint is a host name", gateway, "vpn.example.com"},
        {"endpoint is empty", gateway, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCommandRunner runner;
        runner.answer(gatewayQuery, c.query);
        auto set = configure(runner, c.endpoint);
        ASSERT_TRUE(set->result) << set->result.error().message();
        EXPECT_EQ(runner.takeCalls(), concat({{gatewayQueryCall}, setupCalls}));
        set->undo();
        EXPECT_EQ(runner.takeCalls(), halfRouteDeletes);
    }
}

TEST(WindowsRoutes, FailingHostRouteIsIgnoredAndStillDeletedOnUndo) {
    RecordingCommandRunner runner;
    // An IPv6 next hop, fe80::1 on interface 7, is used just as an IPv4 one would be.
    runner.answerExit(gatewayQuery, 0, "fe80::1|7\r\n");
    runner.answerExit("route ADD 2001:db8::5 MASK 255.255.255.255 fe80::1 IF 7 METRIC 1", 1,
                      "The route addition failed: The parameter is incorrect.");
    auto set = configure(runner, "2001:db8::5");  // IPv6 text passes the address check unchanged
    ASSERT_TRUE(set->result) << set->result.error().message();
    // The host route add is the last call and exits 1, yet the set-up succeeds and undo still
    // deletes the route.
    EXPECT_EQ(runner.takeCalls().back(),
              (RecordingCommandRunner::Call{"route", "ADD", "2001:db8::5", "MASK", "255.255.255.255", "fe80::1", "IF",
                                            "7", "METRIC", "1"}));
    set->undo();
    EXPECT_EQ(runner.takeCalls(),
              concat({{{"route", "DELETE", "2001:db8::5", "MASK", "255.255.255.255", "fe80::1", "IF", "7"}},
                      halfRouteDeletes}));
}

TEST(WindowsDefaultGateway, ReadsNextHopAndInterfaceIndex) {
    struct Case {
        const char* what;
        Result<commandOutput> query;
        Result<windowsGateway> want;
    };
    const Case cases[] = {
        {"both", commandOutput{0, " 192.168.1.1 | 12 \r\n"}, windowsGateway{"192.168.1.1", "12"}},
        {"none", commandOutput{0, "|\r\n"}, windowsGateway{"", ""}},
        {"three parts", commandOutput{0, "a|b|c\r\n"}, fail("unexpected route output: a|b|c")},
        {"empty", commandOutput{0, "\r\n"}, fail("unexpected route output: ")},
        {"exit status", commandOutput{1, "Get-NetRoute : No matching MSFT_NetRoute objects"}, fail("exit status 1")},
        {"start failure", fail("exec: \"powershell\": file not found"), fail("exec: \"powershell\": file not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCommandRunner runner;
        runner.answer(gatewayQuery, c.query);
        auto got = defaultGatewayWindows(runner);
        // Success and failure must match first, since only one of value and error may be read.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->nextHop, c.want->nextHop);
            EXPECT_EQ(got->interfaceIndex, c.want->interfaceIndex);
        } else {
            EXPECT_EQ(got.error().message(), c.want.error().message());
        }
    }
}

// What the child's C runtime splits back into exactly the arguments given.
TEST(WindowsCommandLine, QuotesArgumentsThatWouldSplitOrLoseCharacters) {
    // The program path is always put in quotes, even without spaces, as the expected lines below
    // show.
    const std::string path = "C:\\Windows\\system32\\netsh.exe";
    struct Case {
        std::string arg;
        std::string quoted;
    };
    // Backslashes are doubled only where a quote follows: in x\"y the one backslash before the
    // quote becomes two, plus one escaping the quote, three in all. An empty argument becomes a
    // pair of quotes so that it is not lost.
    const Case cases[] = {
        {"name=varux", "name=varux"},
        {"", "\"\""},
        {"my tunnel", "\"my tunnel\""},
        {"tab\there", "\"tab\there\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},             // backslashes alone stay literal
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // doubled before the closing quote
        {"x\\\"y", "\"x\\\\\\\"y\""},            // and before an escaped quote
        {"a & b | c", "\"a & b | c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(windowsCommandLine(path, {c.arg}), "\"" + path + "\" " + c.quoted);
    }
    // Only the argument with a space gets quotes; the others pass bare.
    EXPECT_EQ(windowsCommandLine(path, {"interface", "set", "interface", "name=my tunnel", "admin=ENABLED"}),
              "\"" + path + "\" interface set interface \"name=my tunnel\" admin=ENABLED");
}

}  // namespace
}  // namespace varux
