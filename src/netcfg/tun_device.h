// The layer-3 tunnel device: bare IP packets, no link-layer header. Every
// packet handed over or taken carries `tunPacketOffset` bytes of head room in front.
// The device never blocks: an event loop waits on readWaitHandle(), then reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

inline constexpr std::size_t tunBatchSize = 64;
inline constexpr std::size_t tunPacketOffset = 16;
inline constexpr std::size_t tunMaxPacket = 65535;

#ifdef _WIN32
using waitHandle = void*;  // a HANDLE
#else
using waitHandle = int;  // a file descriptor
#endif

class tunDevice {
public:
    virtual ~tunDevice() = default;

    // The name the operating system uses for the interface.
    virtual Result<std::string> name() = 0;
    // What an event loop waits on: readable (POSIX: a non-blocking descriptor) or signalled
    // (Windows: the adapter's read-wait event) while packets are queued. Owned by the device.
    virtual waitHandle readWaitHandle() = 0;
    // Takes every packet already queued, up to bufs.size(), without waiting; 0 when none is:
    // packet k goes to bufs[k] from offset on (cut to the room there), its length to sizes[k].
    // Each is a plain IP packet of at most the interface's MTU with its checksums complete,
    // also where the system handed the device one large TCP packet to split.
    // A read returns bufs.size() whenever more may be queued (the device itself may hold
    // the rest of a split packet). So read again without waiting until a read returns 0,
    // and only then wait for readWaitHandle(): the handle signals new arrivals only, and
    // an edge-triggered loop (Asio's) drops the signal of a packet that came while no wait
    // was pending, say while the loop was writing out the previous batch.
    virtual Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                                     std::size_t offset) = 0;
    // Each buffer holds one packet from offset on; the head room in front is not needed.
    // Consecutive TCP segments of one flow may reach the system as one large packet.
    virtual Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs,
                                      std::size_t offset) = 0;
    // Ends the device; later reads and writes fail. Only the first call acts.
    virtual void close() = 0;
};

// Makes the session's device: the platform's createTun, or an in-memory device in tests.
using tunFactory = std::function<Result<std::unique_ptr<tunDevice>>(std::string_view name, int mtu)>;

// The platform's device (Linux: /dev/net/tun; Windows: Wintun).
Result<std::unique_ptr<tunDevice>> createTun(std::string_view name, int mtu);

}  // namespace varux
