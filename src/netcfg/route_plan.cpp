#include "netcfg/route_plan.h"

#include "base/ip_address.h"

namespace varux {
Result<UndoAction> applyRoutePlan(CommandRunner& runner, RoutePlan plan) {
    // Steps already done stay in place on failure: the session's teardown closes the device,
    // which takes its address and routes with it.
    for (const auto& step : plan.setup) {
        if (auto done = run(runner, step.program, step.args); !done) return fail(done.error());
    }
    if (plan.hostRoute) (void)run(runner, plan.hostRoute->program, plan.hostRoute->args);
    return UndoAction([&runner, undo = std::move(plan.undo)] {
        for (const auto& step : undo) (void)run(runner, step.program, step.args);
    });
}

bool hostRouteApplies(std::string_view endpointIP, std::string_view nextHop, std::string_view gatewayInterface) {
    // A carrier to a proxy on this machine never leaves it; routing it to the gateway would be wrong.
    auto endpoint = parseIpAddress(endpointIP);
    return endpoint && !endpoint->isLoopback() && !nextHop.empty() && !gatewayInterface.empty();
}

}  // namespace varux
