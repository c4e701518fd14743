// Windows: addresses and routes through netsh and route, the physical gateway from
// PowerShell. Plain logic over CommandRunner, built on every platform so that it is
// tested everywhere.
#include "netcfg/route_plan_windows.h"

#include "base/text.h"
#include "netcfg/route_plan.h"

namespace varux {
namespace {

constexpr char gatewayQuery[] =
    "$r=Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1; "
    "Write-Output ($r.NextHop + '|' + $r.InterfaceIndex)";

std::vector<std::string_view> splitAtBars(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t bar = text.find('|');
        parts.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) return parts;
        text.remove_prefix(bar + 1);
    }
}

// Half of the address space through the tunnel; the revert is the same route with DELETE.
systemChange halfRoute(const std::string& prefix, const std::string& server) {
    externalCommand add{"route", {"ADD", prefix, "MASK", "128.0.0.0", server}};
    externalCommand del = add;
    del.args[0] = "DELETE";  // route DELETE PREFIX MASK 128.0.0.0 SERVER
    return {add, del};
}

// Keeps the carrier connection itself out of the tunnel; the revert drops the metric.
systemChange hostRoute(std::string_view endpointIP, const windowsGateway& gateway) {
    externalCommand add{"route", {"ADD", std::string(endpointIP), "MASK", "255.255.255.255", gateway.nextHop, "IF",
                          gateway.interfaceIndex, "METRIC", "1"}};
    externalCommand del = add;
    del.args[0] = "DELETE";
    del.args.resize(del.args.size() - 2);  // route DELETE HOST MASK 255.255.255.255 NEXTHOP IF INDEX
    return {add, del, true};
}

std::vector<systemChange> windowsChanges(std::string_view ifName, std::string_view clientIP,
                                         std::string_view serverIP, int mtu, std::string_view endpointIP,
                                         const windowsGateway& gateway) {
    std::string name(ifName), server(serverIP);
    // The address, MTU and up state go with the adapter when it closes.
    std::vector<systemChange> changes = {
        {{"netsh", {"interface", "ip", "set", "address", "name=" + name, "static", std::string(clientIP),
                    "255.255.255.0"}}},
        {{"netsh", {"interface", "ipv4", "set", "subinterface", name, "mtu=" + std::to_string(mtu), "store=active"}}},
        {{"netsh", {"interface", "set", "interface", "name=" + name, "admin=ENABLED"}}},
        halfRoute("0.0.0.0", server),
        halfRoute("128.0.0.0", server),
    };
    if (hostRouteApplies(endpointIP, gateway.nextHop, gateway.interfaceIndex)) {
        changes.push_back(hostRoute(endpointIP, gateway));
    }
    return changes;
}

}  // namespace

Result<windowsGateway> defaultGatewayWindows(CommandRunner& runner) {
    auto output = queryOutput(runner, {"powershell", {"-NoProfile", "-Command", gatewayQuery}});
    if (!output) return fail(output.error());
    std::string_view text = trimView(*output);
    auto parts = splitAtBars(text);
    if (parts.size() != 2) return fail("unexpected route output: " + std::string(text));
    return windowsGateway{trim(parts[0]), trim(parts[1])};
}

Result<void> configureSystemRoutesWindows(undoList& list, CommandRunner& runner, std::string_view ifName,
                                          std::string_view clientIP, std::string_view serverIP, int mtu,
                                          std::string_view endpointIP) {
    // Asked before anything changes, so that the answer is the physical route.
    windowsGateway gateway = defaultGatewayWindows(runner).value_or(windowsGateway{});
    return applyChanges(list, windowsChanges(ifName, clientIP, serverIP, mtu, endpointIP, gateway));
}

#ifdef _WIN32
Result<void> configureSystemRoutes(undoList& list, CommandRunner& runner, std::string_view ifName,
                                   std::string_view clientIP, std::string_view serverIP, int mtu,
                                   std::string_view endpointIP) {
    return configureSystemRoutesWindows(list, runner, ifName, clientIP, serverIP, mtu, endpointIP);
}
#endif

}  // namespace varux
