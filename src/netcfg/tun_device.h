// The layer-3 tunnel device: bare IP packets, no link-layer header. Every
// packet handed over or taken carries `tunPacketOffset` bytes of head room in front.
#pragma once

#include <cstddef>
#include <cstdint>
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

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // The name the operating system uses for the interface.
    virtual Result<std::string> name() = 0;
    // Blocks until packets are queued, then takes every queued packet up to bufs.size():
    // packet k goes to bufs[k] from offset on (cut to the room there), its length to sizes[k].
    virtual Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                                     std::size_t offset) = 0;
    // Each buffer holds one packet from offset on.
    virtual Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs,
                                      std::size_t offset) = 0;
    // Ends the device and wakes a blocked read, which then fails. Only the first call acts.
    virtual void close() = 0;
};

// The platform's device (Linux: /dev/net/tun; Windows: Wintun).
Result<std::unique_ptr<TunDevice>> createTun(std::string_view name, int mtu);

}  // namespace varux
