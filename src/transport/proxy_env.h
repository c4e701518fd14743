// The proxy, if any, that a connection uses, chosen from the process environment
// the way common HTTP clients choose it: HTTPS_PROXY for TLS targets, HTTP_PROXY
// for plain ones, NO_PROXY for exclusions, and never a proxy for loopback hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace varux {

struct proxyVariable {
    std::string name;   // the variable the value came from, for error texts
    std::string value;  // empty when neither spelling is set
};

struct proxyEnvironment {
    proxyVariable httpProxy;   // HTTP_PROXY, else http_proxy
    proxyVariable httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;       // NO_PROXY, else no_proxy

    static proxyEnvironment fromProcess();
};

// The proxy for a connection to host:port made for scheme ("ws"/"http" use
// httpProxy, "wss"/"https" httpsProxy), or nullopt for a direct connection.
// host is a name or an IP literal without brackets. A proxy value without a
// scheme is taken as http://. Errors never quote the value: it may hold a password.
Result<std::optional<parsedUrl>> proxyFor(const proxyEnvironment& env, std::string_view scheme, std::string_view host,
                                    std::string_view port);

}  // namespace varux
