// Linux pieces of the address and route set-up that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace varux {

// The physical default route: its next hop and the interface it leaves by.
struct linuxGateway {
    std::string nextHop;  // empty when the route has none (a point-to-point link)
    std::string device;
};

// Picks the route with the lowest metric from the output of `ip -4 route show default`.
// Both fields stay empty when the output holds no default route.
linuxGateway parseDefaultRoute(std::string_view ipRouteOutput);

}  // namespace varux
