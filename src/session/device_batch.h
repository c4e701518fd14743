// Buffers for one read from the tunnel device, allocated once and reused. They are
// touched only as far as packets fill them, and every packet has room around it to be
// sealed where it lies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "netcfg/tun_device.h"
#include "session/secure_frame.h"

namespace varux {

struct deviceBatch {
    static constexpr std::size_t bufSize = tunPacketOffset + tunMaxPacket + sealTailRoom;
    static_assert(tunPacketOffset >= sealHeadRoom);

    deviceBatch() : storage(std::make_unique_for_overwrite<std::uint8_t[]>(tunBatchSize * bufSize)) {
        for (std::size_t i = 0; i < tunBatchSize; ++i) bufs[i] = {storage.get() + i * bufSize, bufSize};
    }

    // Packet i of the last read, or an empty span for an entry the device left empty.
    std::span<std::uint8_t> packet(std::size_t i) {
        if (sizes[i] <= 0) return {};
        return bufs[i].subspan(tunPacketOffset, static_cast<std::size_t>(sizes[i]));
    }

    std::unique_ptr<std::uint8_t[]> storage;
    std::array<std::span<std::uint8_t>, tunBatchSize> bufs;
    std::array<int, tunBatchSize> sizes{};
    std::array<std::span<const std::uint8_t>, tunBatchSize> outgoing;  // what goes on to the link
};

}  // namespace varux
