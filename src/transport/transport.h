// A connected byte stream to a server: direct or through the proxy that the
// environment names for the scheme, plain or TLS (verified against the system
// roots and the host name, which is also sent as the server name).
// Include from .cpp files only: it brings in Asio, Beast and OpenSSL.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/error.h"
#include "transport/host_lookup.h"

namespace varux {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Transport = std::variant<TcpStream, TlsStream>;

struct transportTarget {
    std::string scheme;  // "ws", "wss", "http" or "https" (lower case); decides proxy variables and TLS
    std::string host;    // host name or IP literal, without brackets
    std::string port;    // decimal
};

// The address the stream's socket is connected to, as canonical text (IPv4 dotted);
// empty when the socket has none.
std::string remoteAddressOf(TcpStream& stream);

// Looks host up (an IP literal is its own answer) on a thread of its own, so that a
// resolver that never answers cannot hold the caller past deadline, nor past a
// cancellation of the calling coroutine; both end it with "i/o timeout".
boost::asio::awaitable<Result<HostAddresses>> lookUpHost(std::string host,
                                                         std::chrono::steady_clock::time_point deadline);

// Connects within deadline; runs on the calling coroutine's executor.
boost::asio::awaitable<Result<Transport>> connectTransport(transportTarget target,
                                                           std::chrono::steady_clock::time_point deadline);

}  // namespace varux
