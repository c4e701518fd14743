// The Linux address and route set-up: which `ip` commands run, in which order, and
// how failures end or do not end it.
#include <gtest/gtest.h>

#include "netcfg/route_plan_linux.h"
#include "netcfg/process_runner.h"
#include "../support/recording_command_runner.h"
#include "route_set_up.h"

namespace varux {
namespace {

using testing::concat;
using testing::RecordingCommandRunner;
using Calls = std::vector<RecordingCommandRunner::Call>;

// The runner's canned answers are keyed by the space-joined command line, while takeCalls returns
// argument vectors, so the default-route query is kept in both forms.
const std::string gatewayQuery = "ip -4 route show default";
const RecordingCommandRunner::Call gatewayQueryCall = {"ip", "-4", "route", "show", "default"};

// These are the fixed steps of every set-up, in the order they run: address, MTU, link up, then
// the two /1 halves via the tunnel peer. Together the halves cover all of IPv4 and, being more
// specific than any default route, win over it without deleting it.
const Calls setupCalls = {
    {"ip", "-4", "address", "replace", "10.8.0.2/24", "dev", "tun0"},
    {"ip", "link", "set", "dev", "tun0", "mtu", "1300"},
    {"ip", "link", "set", "dev", "tun0", "up"},
    {"ip", "-4", "route", "add", "0.0.0.0/1", "via", "10.8.0.1"},
    {"ip", "-4", "route", "add", "128.0.0.0/1", "via", "10.8.0.1"},
};

// Newest first, as the list reverts.
const Calls halfRouteDeletes = {
    {"ip", "-4", "route", "del", "128.0.0.0/1", "via", "10.8.0.1"},
    {"ip", "-4", "route", "del", "0.0.0.0/1", "via", "10.8.0.1"},
};

// Runs the Linux set-up on interface tun0 through the recording runner; the returned object
// carries the set-up's result and an undo that runs what is pending.
std::unique_ptr<testing::RouteSetUp> configure(RecordingCommandRunner& runner,
                                               std::string_view endpoint = "203.0.113.9") {
    return testing::setUpRoutes(configureSystemRoutes, runner, "tun0", endpoint);
}

TEST(LinuxRoutes, RunsEveryStepInOrderAndUndoRemovesTheRoutes) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0,
                      "default via 192.168.1.1 dev wlan0 proto dhcp src 192.168.1.20 metric 600\n"
                      "default via 10.0.0.1 dev eth0 proto static metric 100\n");
    auto set = configure(runner);
    ASSERT_TRUE(set->result) << set->result.error().message();
    EXPECT_EQ(runner.takeCalls(),
              concat({{gatewayQueryCall},
                      setupCalls,
                      {{"ip", "route", "add", "203.0.113.9/32", "via", "10.0.0.1", "dev", "eth0", "metric", "1"}}}));

    // Undo runs newest first: the host route delete, which names the gateway and device but no
    // metric, then the two halves in reverse.
    set->undo();
    EXPECT_EQ(runner.takeCalls(),
              concat({{{"ip", "route", "del", "203.0.113.9/32", "via", "10.0.0.1", "dev", "eth0"}}, halfRouteDeletes}));
}

TEST(LinuxRoutes, FailingStepEndsTheSetUpWithTheCommandLineAndOutput) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "default via 10.0.0.1 dev eth0\n");
    // Only the MTU step fails, with exit status 2; the trailing newline of its output is trimmed
    // inside the parentheses of the message.
    runner.answerExit("ip link set dev tun0 mtu 1300", 2, "Error: mtu greater than device maximum.\n");
    auto set = configure(runner);
    ASSERT_FALSE(set->result);
    EXPECT_EQ(set->result.error().message(),
              "ip link set dev tun0 mtu 1300 failed: exit status 2 (Error: mtu greater than device maximum.)");
    // A non-zero exit is reported by the message alone, with no wrapped cause error.
    EXPECT_EQ(set->result.error().cause(), nullptr);
    // Nothing after the failing step, and the address of step 1 is not taken back.
    EXPECT_EQ(runner.takeCalls(), concat({{gatewayQueryCall}, {setupCalls[0], setupCalls[1]}}));
}

TEST(LinuxRoutes, FailureAfterTheFirstRouteLeavesOnlyThatRouteToUndo) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "default via 10.0.0.1 dev eth0\n");
    // The second half route fails, so the set-up never reaches the host route; only the first half
    // is pending, and undo deletes just that one.
    runner.answerExit("ip -4 route add 128.0.0.0/1 via 10.8.0.1", 2, "RTNETLINK answers: File exists");
    auto set = configure(runner);
    ASSERT_FALSE(set->result);
    EXPECT_EQ(set->result.error().message(),
              "ip -4 route add 128.0.0.0/1 via 10.8.0.1 failed: exit status 2 (RTNETLINK answers: File exists)");
    // Drops the set-up's calls so that the check below sees undo's calls alone.
    runner.takeCalls();
    set->undo();
    EXPECT_EQ(runner.takeCalls(), (Calls{halfRouteDeletes[1]}));
}

TEST(LinuxRoutes, StartFailureOfAStepIsReportedWithTheCommandLine) {
    RecordingCommandRunner runner;
    // answer takes a whole Result, so a start failure can be injected; with no output the message
    // ends in empty parentheses.
    runner.answer("ip -4 route add 0.0.0.0/1 via 10.8.0.1", fail("exec: \"ip\": No such file or directory"));
    auto set = configure(runner);
    ASSERT_FALSE(set->result);
    EXPECT_EQ(set->result.error().message(),
              "ip -4 route add 0.0.0.0/1 via 10.8.0.1 failed: exec: \"ip\": No such file or directory ()");
}

// Without a usable gateway or endpoint address the host route and its delete are
// skipped, and the session still gets its routes.
TEST(LinuxRoutes, NoHostRouteWithoutGatewayOrEndpointAddress) {
    struct Case {
        const char* what;
        // Holds either a start failure or an exit status with output, so each way the gateway
        // query can go wrong is one case.
        Result<commandOutput> query;
        const char* endpoint;
    };
    const commandOutput gateway{0, "default via 10.0.0.1 dev eth0 metric 100\n"};
    // The first four cases leave no usable gateway: a start failure, exit 1 despite good output,
    // empty output, or a default route with no via. The last three have a gateway but an endpoint
    // that is a host name, empty or a loopback address.
    const Case cases[] = {
        {"query cannot start", fail("exec: \"ip\": No such file or directory"), "203.0.113.9"},
        {"query fails", commandOutput{1, "default via 10.0.0.1 dev eth0\n"}, "203.0.113.9"},
        {"no default route", commandOutput{0, ""}, "203.0.113.9"},
        {"default route without next hop", commandOutput{0, "default dev ppp0 scope link\n"}, "203.0.113.9"},
        {"endpoint is a host name", gateway, "vpn.example.com"},
        {"endpoint is empty", gateway, ""},
        {"endpoint is a loopback proxy", gateway, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCommandRunner runner;
        runner.answer(gatewayQuery, c.query);
        auto set = configure(runner, c.endpoint);
        ASSERT_TRUE(set->result) << set->result.error().message();
        // These are the same set-up calls as with a host route, minus the host route itself; undo
        // below has no host route delete either.
        EXPECT_EQ(runner.takeCalls(), concat({{gatewayQueryCall}, setupCalls}));
        set->undo();
        EXPECT_EQ(runner.takeCalls(), halfRouteDeletes);
    }
}

TEST(LinuxRoutes, FailingHostRouteIsIgnoredAndStillDeletedOnUndo) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "default via 10.0.0.1 dev eth0\n");
    // The host route add fails with exit 2, yet the set-up succeeds, and its delete is still
    // pending for undo.
    runner.answerExit("ip route add 203.0.113.9/32 via 10.0.0.1 dev eth0 metric 1", 2,
                      "RTNETLINK answers: File exists");
    // The host route delete and the older half's delete both fail; the expected calls below show
    // the newer half's delete still runs between them.
    runner.answerExit("ip route del 203.0.113.9/32 via 10.0.0.1 dev eth0", 2, "RTNETLINK answers: No such process");
    runner.answerExit("ip -4 route del 0.0.0.0/1 via 10.8.0.1", 2, "RTNETLINK answers: No such process");
    auto set = configure(runner);
    ASSERT_TRUE(set->result) << set->result.error().message();
    runner.takeCalls();
    set->undo();  // every delete runs although the earlier ones fail
    EXPECT_EQ(runner.takeCalls(),
              concat({{{"ip", "route", "del", "203.0.113.9/32", "via", "10.0.0.1", "dev", "eth0"}}, halfRouteDeletes}));
}

TEST(LinuxRoutes, IPv6EndpointIsPassedOnUnchanged) {
    RecordingCommandRunner runner;
    runner.answerExit(gatewayQuery, 0, "default via 10.0.0.1 dev eth0\n");
    // The IPv6 endpoint text is taken as is and gets /32 appended like an IPv4 one; the host route
    // still uses the IPv4 gateway.
    auto set = configure(runner, "2001:db8::5");
    ASSERT_TRUE(set->result);
    // calls() reads the record without clearing it; the last call is the host route.
    EXPECT_EQ(runner.calls().back(),
              (RecordingCommandRunner::Call{"ip", "route", "add", "2001:db8::5/32", "via", "10.0.0.1", "dev", "eth0",
                                            "metric", "1"}));
}

TEST(LinuxDefaultRoute, PicksTheRouteWithTheLowestMetric) {
    struct Case {
        const char* what;
        const char* output;
        linuxGateway want;
    };
    // Each case shows one rule of the parser: the lowest metric wins, a missing metric counts as
    // 0, and of equal metrics the first is kept. A winner without via gives an empty next hop but
    // keeps its device, a multipath route takes its first nexthop line, and typed routes such as
    // unreachable are skipped.
    const Case cases[] = {
        {"none", "", {"", ""}},
        {"one", "default via 10.0.2.2 dev enp0s3 proto dhcp src 10.0.2.15 metric 100 \n", {"10.0.2.2", "enp0s3"}},
        {"lowest of several",
         "default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n"
         "default via 10.0.0.1 dev eth0 proto static metric 100\n"
         "default via 172.16.0.1 dev eth1 metric 200\n",
         {"10.0.0.1", "eth0"}},
        {"no metric counts as 0",
         "default via 192.168.1.1 dev wlan0 metric 600\ndefault via 10.0.0.1 dev eth0 onlink\n",
         {"10.0.0.1", "eth0"}},
        {"first of equal metrics",
         "default via 10.0.0.1 dev eth0 metric 100\ndefault via 10.0.1.1 dev eth1 metric 100\n",
         {"10.0.0.1", "eth0"}},
        {"lowest has no next hop",
         "default dev wg0 scope link metric 50\ndefault via 10.0.0.1 dev eth0 metric 100\n",
         {"", "wg0"}},
        {"multipath takes its first next hop",
         "default proto static metric 100 \n"
         "\tnexthop via 10.0.0.1 dev eth0 weight 1 \n"
         "\tnexthop via 10.0.1.1 dev eth1 weight 1 \n",
         {"10.0.0.1", "eth0"}},
        {"typed routes carry no traffic",
         "unreachable default metric 1\ndefault via 10.0.0.1 dev eth0 metric 100\n",
         {"10.0.0.1", "eth0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the two fields are compared, one by one, so a failing case names which one differs.
        linuxGateway got = parseDefaultRoute(c.output);
        EXPECT_EQ(got.nextHop, c.want.nextHop);
        EXPECT_EQ(got.device, c.want.device);
    }
}

}  // namespace
}  // namespace varux
