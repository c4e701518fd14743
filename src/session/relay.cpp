#include "session/relay.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "netcfg/tun_device.h"
#include "session/control_channel.h"
#include "session/dialer.h"
#include "session/queued_log.h"
#include "session/secure_frame.h"

namespace varux {

Error forwardTunToWS(std::stop_token cancel, TunDevice& dev, wsWriter& writer, secureWS* secure) {
    // One batch for the worker's life: no allocation per packet on the bare path.
    constexpr std::size_t bufSize = tunMaxPacket + tunPacketOffset;
    std::vector<std::uint8_t> storage(tunBatchSize * bufSize);
    std::array<std::span<std::uint8_t>, tunBatchSize> bufs;
    for (std::size_t i = 0; i < tunBatchSize; ++i) bufs[i] = std::span(storage).subspan(i * bufSize, bufSize);
    std::array<int, tunBatchSize> sizes{};
    // What one read hands to the connection: every packet of the batch, in one go.
    std::array<std::span<const std::uint8_t>, tunBatchSize> outgoing;
    std::array<std::vector<std::uint8_t>, tunBatchSize> sealed;

    while (true) {
        if (cancel.stop_requested()) return Error::cancelled();
        auto count = dev.read(bufs, sizes, tunPacketOffset);
        if (!count) return wrap("tun read", count.error());
        std::size_t n = 0;
        for (std::size_t i = 0; i < std::min(*count, tunBatchSize); ++i) {
            if (sizes[i] <= 0 || bufs[i].size() < static_cast<std::size_t>(sizes[i]) + tunPacketOffset) continue;
            auto packet = bufs[i].subspan(tunPacketOffset, static_cast<std::size_t>(sizes[i]));
            if (secure != nullptr) {
                auto frame = secure->encrypt(packet);
                if (!frame) return wrap("encrypt frame", frame.error());
                sealed[n] = std::move(*frame);
                outgoing[n] = sealed[n];
            } else {
                outgoing[n] = packet;
            }
            ++n;
        }
        if (n == 0) continue;
        // Frames leave in the order they were sealed: one writer, one batch at a time.
        if (auto sent = writer.WriteMessages(MessageType::Binary, std::span(outgoing).first(n)); !sent) {
            return wrap("ws write", sent.error());
        }
    }
}

namespace {

// Acts on a control message during the relay; an "error" from the server ends the session.
// Broadcasts are queued for the log: a stalled log must not stall the connection.
Result<void> handleControlMessage(std::string_view text, QueuedLog& log) {
    auto msg = decodeControlMessage(text);
    if (!msg) return {};
    if (msg->Type == "error") return fail(msg->Message);
    if (msg->Type == "admin_broadcast") {
        log.post("broadcast#" + std::to_string(msg->ID) + " [" + msg->Title + "]: " + msg->Message);
    }
    return {};
}

Result<void> writePacketToTun(TunDevice& dev, std::span<const std::uint8_t> packet) {
    // An empty packet is skipped, as the other direction skips empty entries.
    if (packet.empty()) return {};
    std::vector<std::uint8_t> buf(tunPacketOffset + packet.size());
    std::copy(packet.begin(), packet.end(), buf.begin() + tunPacketOffset);
    std::array<std::span<const std::uint8_t>, 1> one{buf};
    auto written = dev.write(one, tunPacketOffset);
    if (!written) return fail(wrap("tun write", written.error()));
    return {};
}

}  // namespace

Error forwardWSToTun(std::stop_token cancel, TunDevice& dev, WsConnection& conn, secureWS* secure, QueuedLog& log) {
    // Runs on the connection's own thread, message by message; the first failure stops it.
    std::optional<Error> failure;
    auto handle = [&](MessageType type, std::span<const std::uint8_t> payload) {
        Result<void> handled;
        if (type == MessageType::Text) {
            handled = handleControlMessage({reinterpret_cast<const char*>(payload.data()), payload.size()}, log);
        } else if (secure != nullptr) {
            auto packet = secure->decrypt(payload);
            if (packet) handled = writePacketToTun(dev, *packet);
            else handled = fail(wrap("decrypt frame", packet.error()));
        } else {
            handled = writePacketToTun(dev, payload);
        }
        if (!handled) failure = handled.error();
        else if (cancel.stop_requested()) failure = Error::cancelled();
        return !failure;
    };
    if (cancel.stop_requested()) return Error::cancelled();
    if (auto read = conn.readEach(handle); !read) return wrap("ws read", read.error());
    return *failure;
}

}  // namespace varux
