// The byte stream under the WebSocket — plain TCP, or TLS once negotiated — driven
// directly rather than through Asio's TLS stream, which moves at most one 17 KB record
// per system call: a read takes everything the socket holds, up to the caller's room,
// and a write hands the whole buffer to TLS at once and to the socket in one call.
// Lives on the event loop of its coroutines; one reader and one writer at a time.
// Include from .cpp files only: it brings in Asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "session/carrier_socket.h"
#include "transport/transport.h"

namespace varux {

class carrierStream {
public:
    // Takes over a connected stream whose TLS handshake, if any, is done.
    explicit carrierStream(Transport transport);
    ~carrierStream();
    carrierStream(const carrierStream&) = delete;
    carrierStream& operator=(const carrierStream&) = delete;

    // Waits for data and returns as many bytes as are at hand, at least one.
    boost::asio::awaitable<Result<std::size_t>> readSome(std::span<std::uint8_t> into);
    // Returns once all of bytes (and anything TLS had to send meanwhile) is with the socket.
    boost::asio::awaitable<Result<void>> writeAll(std::span<const std::uint8_t> bytes);
    // Reads and writes still waiting when deadline passes fail with "i/o timeout", as do
    // later ones until the deadline is cleared with std::nullopt.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    CarrierSocket& socket();
    // Closes the socket; pending and later operations fail.
    void close();

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace varux
