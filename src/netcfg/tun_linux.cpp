// Linux tunnel device: one /dev/net/tun queue in TUN mode, without packet information,
// with a virtio header in front of every packet so that the kernel's offloads work in
// both directions: reads take TCP super-packets of up to 64 KiB and split them into
// segments, writes merge consecutive segments of a flow into one super-packet.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "netcfg/packet_offload.h"
#include "netcfg/tun_device.h"

namespace varux {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

constexpr char closedText[] = "tun device is closed";

class linuxTun final : public tunDevice {
public:
    explicit linuxTun(int tunFd) : tunFd_(tunFd) {}  // non-blocking
    ~linuxTun() override { close(); }

    Result<std::string> name() override {
        if (tunFd_ < 0) return fail(closedText);
        ifreq ifr{};
        if (::ioctl(tunFd_, TUNGETIFF, &ifr) != 0) return fail("get interface name: " + errnoText(errno));
        return std::string(ifr.ifr_name);
    }

    waitHandle readWaitHandle() override { return tunFd_; }

    Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                             std::size_t offset) override {
        if (tunFd_ < 0) return fail(closedText);
        std::size_t capacity = std::min(bufs.size(), sizes.size());
        for (std::size_t k = 0; k < capacity; ++k) {
            if (bufs[k].size() <= offset) return fail("read tun: buffer has no room after the offset");
        }
        std::size_t count = 0;
        if (held_) {
            count = handOut(*held_, bufs, sizes, offset, 0, capacity);
            if (!held_->done()) return count;
            held_.reset();
        }
        while (count < capacity) {
            auto out = bufs[count].subspan(offset);
            // A super-packet goes where its first segment will be, when there is room for it.
            bool direct = out.size() >= tunMaxPacket;
            auto into = direct ? out : spare();
            std::array<iovec, 2> iov{{{header_.data(), header_.size()}, {into.data(), into.size()}}};
            ssize_t n = ::readv(tunFd_, iov.data(), static_cast<int>(iov.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || count > 0) break;  // a later read reports a lasting error
                return fail("read tun: " + errnoText(errno));
            }
            if (static_cast<std::size_t>(n) < header_.size()) continue;
            // Never more than the room, whatever length the kernel reports for a cut packet.
            auto packet = into.first(std::min(static_cast<std::size_t>(n) - header_.size(), into.size()));
            auto header = decodeVirtioHeader(header_);
            if (header.gsoType == virtioGsoNone) {
                if ((header.flags & virtioNeedsCsum) && !completeChecksum(packet, header.csumStart, header.csumOffset)) {
                    continue;
                }
                std::size_t length = std::min(packet.size(), out.size());
                if (!direct) std::copy_n(packet.begin(), length, out.begin());
                sizes[count++] = static_cast<int>(length);
                continue;
            }
            // Only TCP segmentation is switched on; anything else the kernel might send is dropped.
            auto gsoType = header.gsoType & ~virtioGsoEcn;
            if (gsoType != virtioGsoTcp4 && gsoType != virtioGsoTcp6) continue;
            auto segments = tcpSegmenter::start(packet, header.gsoSize);
            if (!segments) continue;
            count = handOut(*segments, bufs, sizes, offset, count, capacity);
            if (!segments->done()) {
                segments->keepRest(spare());
                held_ = *segments;
            }
        }
        return count;
    }

    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        if (tunFd_ < 0) return fail(closedText);
        packets_.clear();
        for (auto buf : bufs) {
            if (buf.size() < offset) return fail("write tun: buffer shorter than the offset");
            packets_.push_back(buf.subspan(offset));
        }
        for (const auto& group : coalescer_.plan(packets_)) {
            if (auto written = send(group); !written) return fail(written.error());
        }
        return bufs.size();
    }

    void close() override {
        if (tunFd_ < 0) return;
        ::close(tunFd_);  // the interface is not persistent: the kernel removes it now
        tunFd_ = -1;
    }

private:
    // Segments into the caller's buffers from count on, as many as there are buffers for.
    static std::size_t handOut(tcpSegmenter& segments, std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                               std::size_t offset, std::size_t count, std::size_t capacity) {
        for (; count < capacity && !segments.done(); ++count) {
            sizes[count] = static_cast<int>(segments.next(bufs[count].subspan(offset)));
        }
        return count;
    }

    // Room for one super-packet the caller has no room for, or for the segments held back.
    std::span<std::uint8_t> spare() {
        spare_.resize(tunMaxPacket);
        return spare_;
    }

    // [virtio header][packet] for a packet as it is; [virtio header][IP and TCP header]
    // [payload 1][payload 2]… for merged segments, so no payload is copied.
    Result<void> send(const writeGroup& group) {
        iov_.clear();
        std::array<std::uint8_t, virtioHeaderSize> virtio{};
        std::array<std::uint8_t, maxTcpHeaders> headers;
        iov_.push_back({virtio.data(), virtio.size()});
        if (group.segments == 1) {
            auto packet = packets_[group.first];
            iov_.push_back({const_cast<std::uint8_t*>(packet.data()), packet.size()});
        } else {
            std::size_t headerLength = coalescer_.superPacketHeaders(group, packets_, virtio, headers);
            iov_.push_back({headers.data(), headerLength});
            for (std::size_t k = group.first; k != tcpCoalescer::npos; k = coalescer_.nextInGroup(k)) {
                auto payload = packets_[k].subspan(headerLength);
                iov_.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
            }
        }
        ssize_t n;
        do {
            n = ::writev(tunFd_, iov_.data(), static_cast<int>(iov_.size()));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail("write tun: " + errnoText(errno));
        return {};
    }

    int tunFd_;
    std::array<std::uint8_t, virtioHeaderSize> header_{};  // of the packet being read
    std::vector<std::uint8_t> spare_;
    std::optional<tcpSegmenter> held_;  // a super-packet's segments the caller had no buffers for yet
    tcpCoalescer coalescer_;
    std::vector<std::span<const std::uint8_t>> packets_;
    std::vector<iovec> iov_;
};

// Checksums and TCP segmentation done by us, for IPv6 too where the kernel allows it.
void enableOffloads(int tunFd) {
    for (unsigned offloads : {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, TUN_F_CSUM | TUN_F_TSO4, 0}) {
        if (::ioctl(tunFd, TUNSETOFFLOAD, offloads) == 0) return;
    }
}

}  // namespace

Result<std::unique_ptr<tunDevice>> createTun(std::string_view name, int /*mtu: the address set-up applies it*/) {
    if (name.size() >= IFNAMSIZ) return fail("interface name \"" + std::string(name) + "\" is too long");
    int tunFd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tunFd < 0) return fail("open /dev/net/tun: " + errnoText(errno));
    // ip tuntap add dev NAME mode tun vnet_hdr (without pi), gone again when tunFd closes
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(tunFd);
        return fail("create interface \"" + std::string(name) + "\": " + errnoText(err));
    }
    enableOffloads(tunFd);
    return std::make_unique<linuxTun>(tunFd);
}

}  // namespace varux
