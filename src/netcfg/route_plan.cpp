#include "netcfg/route_plan.h"

#include "base/ip_address.h"

namespace varux {

Result<void> applyChanges(undoList& list, std::span<const systemChange> changes) {
    for (const auto& change : changes) {
        if (auto done = list.apply(change); !done) return done;
    }
    return {};
}

bool hostRouteApplies(std::string_view endpointIP, std::string_view nextHop, std::string_view gatewayInterface) {
    // A carrier to a proxy on this machine never leaves it; routing it to the gateway would be wrong.
    auto endpoint = parseIpAddress(endpointIP);
    return endpoint && !endpoint->isLoopback() && !nextHop.empty() && !gatewayInterface.empty();
}

}  // namespace varux
