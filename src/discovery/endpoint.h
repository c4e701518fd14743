// The address of the endpoint a session dials, for the log.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace varux {

// IPv4 dotted decimal (first IPv4 address the resolver gives), or the IPv6 literal's
// canonical text; on the calling coroutine's loop, ending early when it is cancelled.
boost::asio::awaitable<Result<std::string>> asyncResolveEndpointIP(std::string serverURL);
// The same on a loop of its own, blocking the caller.
Result<std::string> resolveEndpointIP(std::string_view serverURL);

}  // namespace varux
