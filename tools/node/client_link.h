// One authenticated client's connection as the node relays it: the device's relay
// hands it the packets addressed to it, and it carries the client's packets to the
// device. Everything runs on the node's one event loop. Included only by
// node_server.cpp: it pulls in Asio.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netcfg/tun_device.h"
#include "session/device_batch.h"
#include "session/secure_frame.h"
#include "session/ws_connection.h"

namespace varux {

// The IPv4 addresses of a packet, host order; none for anything but IPv4.
inline std::optional<std::uint32_t> ipv4Field(std::span<const std::uint8_t> packet, std::size_t at) {
    if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
    return std::uint32_t(packet[at]) << 24 | std::uint32_t(packet[at + 1]) << 16 |
           std::uint32_t(packet[at + 2]) << 8 | packet[at + 3];
}
inline std::optional<std::uint32_t> ipv4Source(std::span<const std::uint8_t> p) { return ipv4Field(p, 12); }
inline std::optional<std::uint32_t> ipv4Destination(std::span<const std::uint8_t> p) { return ipv4Field(p, 16); }

class clientLink {
public:
    clientLink(std::unique_ptr<wsConnection> ws, std::unique_ptr<secureWS> secure, std::uint32_t address)
        : ws_(std::move(ws)), secure_(std::move(secure)), address_(address) {}

    // Seals the batch's packets at the given indexes where they lie and queues them
    // for writing. A client whose queue is full loses the packets, as a router drops on
    // a full queue, so that a client that stops reading never holds up the others.
    void queuePackets(deviceBatch& batch, std::span<const std::size_t> which) {
        if (ws_->queuedBytes() >= maxQueuedBytes) return;
        outgoing_.clear();
        for (auto i : which) {
            std::span<std::uint8_t> frame = batch.packet(i);
            if (secure_) {
                auto sealed = secure_->sealInPlace(batch.slot(i), tunPacketOffset, frame.size());
                if (!sealed) break;  // the counter ran out; the client's next frame ends it
                frame = *sealed;
            }
            outgoing_.push_back(frame);
        }
        ws_->post(MessageType::Binary, outgoing_);
    }

    wsConnection& ws() { return *ws_; }

    // Relays the client's packets to the device until the connection ends; returns why it ended.
    boost::asio::awaitable<std::string> relayToDevice(tunDevice& tun) {
        std::vector<std::span<const std::uint8_t>> packets;
        for (;;) {
            auto messages = co_await ws_->readBatch();
            if (!messages) co_return messages.error().message();
            lastHeard_ = std::chrono::steady_clock::now();
            packets.clear();
            for (const auto& msg : *messages) {
                if (msg.type == MessageType::Text) continue;  // "ping" and any other control message need no answer
                auto packet = msg.payload;
                if (secure_) {
                    auto opened = secure_->openInPlace(msg.payload);
                    if (!opened) co_return "decrypt frame: " + opened.error().message();
                    packet = *opened;
                }
                // Only packets from the client's own address: no client speaks for another.
                if (ipv4Source(packet) == address_) packets.push_back(packet);
            }
            if (!packets.empty()) (void)tun.write(packets, 0);  // packets the device refuses end nothing
        }
    }

    // When the client's last message arrived (or the relay started).
    std::chrono::steady_clock::time_point lastHeard() const { return lastHeard_; }

    void close() { ws_->closeLink(); }

private:
    static constexpr std::size_t maxQueuedBytes = 1 << 20;

    std::unique_ptr<wsConnection> ws_;
    std::unique_ptr<secureWS> secure_;
    const std::uint32_t address_;
    std::vector<std::span<const std::uint8_t>> outgoing_;  // reused for every batch
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
};

}  // namespace varux
