// The address of the endpoint a session dials, for the log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varux {

// IPv4 dotted decimal (first IPv4 address the resolver gives), or the IPv6 literal's canonical text.
Result<std::string> resolveEndpointIP(std::string_view serverURL);

}  // namespace varux
