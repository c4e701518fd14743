// Buffers for one read from the tunnel device, allocated once and reused. Each holds
// one packet of the interface's MTU (larger ones the device splits before they get
// here), with room around it to be sealed where it lies: a batch is a few hundred KiB,
// not 64 whole 64 KiB packets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "netcfg/tun_device.h"
#include "session/secure_frame.h"

namespace varux {

struct deviceBatch {
    static_assert(tunPacketOffset >= sealHeadRoom);

    explicit deviceBatch(std::size_t mtu)
        : room(tunPacketOffset + std::clamp<std::size_t>(mtu, minimumMTU, tunMaxPacket)),
          storage(std::make_unique_for_overwrite<std::uint8_t[]>(tunBatchSize * slotSize())) {
        for (std::size_t i = 0; i < tunBatchSize; ++i) bufs[i] = {storage.get() + i * slotSize(), room};
    }

    // Packet i of the last read, or an empty span for an entry the device left empty.
    std::span<std::uint8_t> packet(std::size_t i) {
        if (sizes[i] <= 0) return {};
        return bufs[i].subspan(tunPacketOffset, static_cast<std::size_t>(sizes[i]));
    }

    // Buffer i with the room behind it where a seal's tag goes.
    std::span<std::uint8_t> slot(std::size_t i) { return {bufs[i].data(), slotSize()}; }
    std::size_t slotSize() const { return room + sealTailRoom; }

    static constexpr std::size_t minimumMTU = 1280;  // what IPv6 needs of any link

    const std::size_t room;  // what the device may fill of each buffer: head room and one packet
    std::unique_ptr<std::uint8_t[]> storage;
    std::array<std::span<std::uint8_t>, tunBatchSize> bufs;
    std::array<int, tunBatchSize> sizes{};
    std::array<std::span<const std::uint8_t>, tunBatchSize> outgoing;  // what goes on to the link
};

}  // namespace varux
