// What the session does to the TCP socket under its WebSocket beyond plain I/O.
// Include from .cpp files only: it brings in Asio.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace varux {

using CarrierSocket = boost::asio::ip::tcp::socket;

// Makes the connection fail (reads and writes end with a time-out error) once sent
// data has stayed unacknowledged for limit: a dead link, a sleeping laptop or a peer
// that stopped reading then ends the session instead of leaving it stalled.
void limitUnacknowledgedTime(CarrierSocket& socket, std::chrono::milliseconds limit);

// Shuts both directions of the socket down, which wakes every pending operation on it.
// Unlike the socket object's own methods this is safe from any thread; the caller keeps
// the handle from being closed meanwhile.
void shutDownFromAnyThread(CarrierSocket::native_handle_type handle);

}  // namespace varux
