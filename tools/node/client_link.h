// One authenticated client's WebSocket, as the node relays it: the device's relay
// queues packets for it, the writer writes them and carries the client's
// packets to the device. Included only by node_server.cpp: it pulls in Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netcfg/tun_device.h"
#include "session/secure_frame.h"

namespace varux {

// The IPv4 addresses of a packet, host order; none for anything but IPv4.
inline std::optional<std::uint32_t> ipv4Field(std::span<const std::uint8_t> packet, std::size_t at) {
    if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
    return std::uint32_t(packet[at]) << 24 | std::uint32_t(packet[at + 1]) << 16 |
           std::uint32_t(packet[at + 2]) << 8 | packet[at + 3];
}
inline std::optional<std::uint32_t> ipv4Source(std::span<const std::uint8_t> p) { return ipv4Field(p, 12); }
inline std::optional<std::uint32_t> ipv4Destination(std::span<const std::uint8_t> p) { return ipv4Field(p, 16); }

// What the device's relay sees of a client.
class clientLink {
public:
    virtual ~clientLink() = default;
    // Copies (or seals) the packets and queues them for writing. Packets
    // beyond the client's queue limit are dropped, as a router drops on a full queue, so
    // a client that stops reading never holds up the others.
    virtual void queuePackets(std::span<const std::span<const std::uint8_t>> packets) = 0;
    // I/O thread: ends the connection; its relay then returns.
    virtual void close() = 0;
};

template <class Ws>
class clientSession : public clientLink, public std::enable_shared_from_this<clientSession<Ws>> {
public:
    clientSession(Ws ws, std::unique_ptr<secureWS> secure, std::uint32_t address)
        : ws_(std::move(ws)), secure_(std::move(secure)), address_(address) {
        ws_.binary(true);
    }

    void queuePackets(std::span<const std::span<const std::uint8_t>> packets) override {
        auto batch = std::make_unique<packetBatch>();
        for (auto packet : packets) {
            if (queuedBytes_ + batch->bytes.size() + packet.size() > maxQueuedBytes) break;
            if (secure_) {
                auto frame = secure_->encrypt(packet);
                if (!frame) return;  // the counter ran out; the client's next frame ends it
                batch->bytes.insert(batch->bytes.end(), frame->begin(), frame->end());
            } else {
                batch->bytes.insert(batch->bytes.end(), packet.begin(), packet.end());
            }
            batch->ends.push_back(batch->bytes.size());
        }
        if (batch->ends.empty()) return;
        queuedBytes_ += batch->bytes.size();
        boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), batch = std::move(batch)]() mutable {
            self->queue_.push_back(std::move(batch));
            if (self->writing_) return;
            self->writing_ = true;
            boost::asio::co_spawn(self->ws_.get_executor(), writeQueued(self), boost::asio::detached);
        });
    }

    // I/O thread: one control message, before the relay starts; returns the write's error text.
    boost::asio::awaitable<std::string> sendText(std::string text) {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        ws_.binary(true);
        co_return ec ? ec.message() : std::string();
    }

    // I/O thread: relays the client's packets to the device until the connection ends;
    // returns why it ended.
    boost::asio::awaitable<std::string> relayToDevice(tunDevice& tun) {
        constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        boost::beast::flat_buffer buf;
        std::vector<std::uint8_t> opened;
        for (;;) {
            // Head room in front of the message, so a bare packet goes to the device uncopied.
            buf.consume(buf.size());
            auto room = buf.prepare(tunPacketOffset);
            std::memset(room.data(), 0, tunPacketOffset);
            buf.commit(tunPacketOffset);
            auto [ec, n] = co_await ws_.async_read(buf, asTuple);
            if (ec) co_return ec.message();
            if (ws_.got_text()) continue;  // "ping" and any other control message need no answer
            auto* data = static_cast<const std::uint8_t*>(buf.data().data());
            std::span<const std::uint8_t> withRoom(data, buf.size());
            if (secure_) {
                auto packet = secure_->decrypt(withRoom.subspan(tunPacketOffset));
                if (!packet) co_return "decrypt frame: " + packet.error().message();
                opened.assign(tunPacketOffset, 0);
                opened.insert(opened.end(), packet->begin(), packet->end());
                withRoom = opened;
            }
            // Only packets from the client's own address: no client speaks for another.
            if (ipv4Source(withRoom.subspan(tunPacketOffset)) != address_) continue;
            std::array<std::span<const std::uint8_t>, 1> one{withRoom};
            (void)tun.write(one, tunPacketOffset);  // one packet the device refuses ends nothing
        }
    }

    void close() override {
        boost::beast::error_code ignored;
        auto& sock = boost::beast::get_lowest_layer(ws_);
        sock.shutdown(sock.shutdown_both, ignored);
        sock.close(ignored);
    }

private:
    static constexpr std::size_t maxQueuedBytes = 1 << 20;

    // Messages back to back in one buffer; ends[k] is where message k ends.
    struct packetBatch {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> ends;
    };

    // I/O thread: one writer at a time, batches in the order they were queued.
    static boost::asio::awaitable<void> writeQueued(std::shared_ptr<clientSession> self) {
        constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        bool broken = false;
        while (!self->queue_.empty()) {
            auto batch = std::move(self->queue_.front());
            self->queue_.pop_front();
            std::size_t start = 0;
            for (auto end : batch->ends) {
                if (!broken) {
                    auto [ec, n] = co_await self->ws_.async_write(
                        boost::asio::buffer(batch->bytes.data() + start, end - start), asTuple);
                    broken = bool(ec);  // the reader sees the same end and reports it
                }
                start = end;
            }
            self->queuedBytes_ -= batch->bytes.size();
        }
        self->writing_ = false;
    }

    Ws ws_;
    std::unique_ptr<secureWS> secure_;
    const std::uint32_t address_;
    std::atomic<std::size_t> queuedBytes_ = 0;
    std::deque<std::unique_ptr<packetBatch>> queue_;  // I/O thread only
    bool writing_ = false;                      // I/O thread only
};

}  // namespace varux
