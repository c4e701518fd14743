// The address and route changes of one session as data: what each platform's
// set-up builds, and the one place that runs it with its failure rules.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "netcfg/command.h"
#include "netcfg/routes.h"

namespace varux {

struct RoutePlan {
    std::vector<Command> setup;        // in order; the first failure ends the set-up with its error
    std::optional<Command> hostRoute;  // the endpoint's route via the physical gateway; a failure is ignored
    std::vector<Command> undo;         // in order; every result ignored
};

// Runs the set-up and the host route; on success the undo action runs plan.undo through runner.
Result<UndoAction> applyRoutePlan(CommandRunner& runner, RoutePlan plan);

// Whether the endpoint host route applies: every value known and the endpoint an IPv4 or
// IPv6 address that is not loopback.
bool hostRouteApplies(std::string_view endpointIP, std::string_view nextHop, std::string_view gatewayInterface);

}  // namespace varux
