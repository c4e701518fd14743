// Linux: addresses and routes through `ip`, the physical gateway from `ip route`.
#include "netcfg/route_plan_linux.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>

#include "netcfg/route_plan.h"

namespace varux {
namespace {

// Tokens of one route, continuation lines (the nexthop lines of a multipath route) included.
using routeTokens = std::vector<std::string>;

std::vector<routeTokens> splitRoutes(std::string_view output) {
    std::vector<routeTokens> routes;
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation) routes.emplace_back();
        if (routes.empty()) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) routes.back().push_back(word);
    }
    return routes;
}

// The word after the first occurrence of key, or empty.
std::string valueAfter(const routeTokens& route, std::string_view key) {
    for (size_t i = 0; i + 1 < route.size(); ++i) {
        if (route[i] == key) return route[i + 1];
    }
    return {};
}

// IPv4 routes without a metric have metric 0.
uint64_t metricOf(const routeTokens& route) {
    std::string text = valueAfter(route, "metric");
    uint64_t metric = 0;
    if (text.empty()) return 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), metric);
    if (ec != std::errc() || end != text.data() + text.size()) return std::numeric_limits<uint64_t>::max();
    return metric;
}

linuxGateway queryDefaultGateway(CommandRunner& runner) {
    auto output = queryOutput(runner, {"ip", {"-4", "route", "show", "default"}});
    if (!output) return {};
    return parseDefaultRoute(*output);
}

// Half of the address space through the tunnel; the revert is the same route with `del`.
systemChange halfRoute(const std::string& prefix, const std::string& server) {
    externalCommand add{"ip", {"-4", "route", "add", prefix, "via", server}};
    externalCommand del = add;
    del.args[2] = "del";  // ip -4 route del PREFIX via SERVER
    return {add, del};
}

// Keeps the carrier connection itself out of the tunnel; the revert drops the metric.
systemChange hostRoute(std::string_view endpointIP, const linuxGateway& gateway) {
    externalCommand add{"ip",
                        {"route", "add", std::string(endpointIP) + "/32", "via", gateway.nextHop, "dev", gateway.device,
                         "metric", "1"}};
    externalCommand del = add;
    del.args[1] = "del";
    del.args.resize(del.args.size() - 2);  // ip route del HOST/32 via NEXTHOP dev DEV
    return {add, del, true};
}

std::vector<systemChange> linuxChanges(std::string_view ifName, std::string_view clientIP, std::string_view serverIP,
                                       int mtu, std::string_view endpointIP, const linuxGateway& gateway) {
    std::string name(ifName), server(serverIP);
    // The address, MTU and up state go with the device when it closes.
    std::vector<systemChange> changes = {
        {{"ip", {"-4", "address", "replace", std::string(clientIP) + "/24", "dev", name}}},
        {{"ip", {"link", "set", "dev", name, "mtu", std::to_string(mtu)}}},
        {{"ip", {"link", "set", "dev", name, "up"}}},
        halfRoute("0.0.0.0/1", server),
        halfRoute("128.0.0.0/1", server),
    };
    if (hostRouteApplies(endpointIP, gateway.nextHop, gateway.device)) {
        changes.push_back(hostRoute(endpointIP, gateway));
    }
    return changes;
}

}  // namespace

linuxGateway parseDefaultRoute(std::string_view ipRouteOutput) {
    linuxGateway best;
    uint64_t bestMetric = std::numeric_limits<uint64_t>::max();
    bool found = false;
    for (const auto& route : splitRoutes(ipRouteOutput)) {
        // Typed routes ("unreachable default ...") carry no traffic out.
        if (route.empty() || route[0] != "default") continue;
        uint64_t metric = metricOf(route);
        if (found && metric >= bestMetric) continue;
        found = true;
        bestMetric = metric;
        best = {valueAfter(route, "via"), valueAfter(route, "dev")};
    }
    return best;
}

Result<void> configureSystemRoutes(undoList& list, CommandRunner& runner, std::string_view ifName,
                                   std::string_view clientIP, std::string_view serverIP, int mtu,
                                   std::string_view endpointIP) {
    // Asked before anything changes, so that the answer is the physical route.
    linuxGateway gateway = queryDefaultGateway(runner);
    return applyChanges(list, linuxChanges(ifName, clientIP, serverIP, mtu, endpointIP, gateway));
}

}  // namespace varux
