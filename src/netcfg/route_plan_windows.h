// Windows address and route set-up through netsh, route and PowerShell. The
// sequence is plain logic over CommandRunner, built on every platform so that it is
// tested everywhere; only the real runner is Windows code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "netcfg/undo_list.h"

namespace varux {

struct windowsGateway {
    std::string nextHop;
    std::string interfaceIndex;
};

// The IPv4 default route with the lowest route metric, from one PowerShell query.
Result<windowsGateway> defaultGatewayWindows(CommandRunner& runner);

// configureSystemRoutes on Windows.
Result<void> configureSystemRoutesWindows(undoList& list, CommandRunner& runner, std::string_view ifName,
                                          std::string_view clientIP, std::string_view serverIP, int mtu,
                                          std::string_view endpointIP);

}  // namespace varux
