// Opens a tunnel to a target through a proxy that the stream is already
// connected to. Used by the transport only; include from .cpp files only.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/error.h"
#include "base/url.h"

namespace varux {

// HTTP CONNECT host:port, with basic Proxy-Authorization from the proxy URL's user information.
boost::asio::awaitable<Result<void>> openHttpConnectTunnel(boost::beast::tcp_stream& proxy, const parsedUrl& proxyUrl,
                                                           std::string_view host, std::string_view port);

// SOCKS5 CONNECT to host:port (a name is passed to the proxy unresolved), with
// user name and password authentication when the proxy URL carries them.
boost::asio::awaitable<Result<void>> openSocks5Tunnel(boost::beast::tcp_stream& proxy, const parsedUrl& proxyUrl,
                                                      std::string_view host, std::string_view port);

}  // namespace varux
