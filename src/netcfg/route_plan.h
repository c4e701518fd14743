// What the platforms' address and route set-ups share.
#pragma once

#include <span>
#include <string_view>

#include "netcfg/undo_list.h"

namespace varux {

// Applies changes in order into list; the first failure of a change that may not fail
// ends the set-up with its error. The changes already made stay in the list.
Result<void> applyChanges(undoList& list, std::span<const systemChange> changes);

// Whether the endpoint host route applies: every value known and the endpoint an IPv4 or
// IPv6 address that is not loopback.
bool hostRouteApplies(std::string_view endpointIP, std::string_view nextHop, std::string_view gatewayInterface);

}  // namespace varux
