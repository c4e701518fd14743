// Linux tunnel device: one /dev/net/tun queue in TUN mode, without packet information.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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
        while (count < capacity) {
            std::size_t room = bufs[count].size() - offset;
            ssize_t n = ::read(tunFd_, bufs[count].data() + offset, room);
            if (n >= 0) {
                // Never more than the room, whatever length the kernel reports for a cut packet.
                sizes[count++] = static_cast<int>(std::min(static_cast<std::size_t>(n), room));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || count > 0) break;  // a later read reports a lasting error
            return fail("read tun: " + errnoText(errno));
        }
        return count;
    }

    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        if (tunFd_ < 0) return fail(closedText);
        for (auto buf : bufs) {
            if (buf.size() < offset) return fail("write tun: buffer shorter than the offset");
            ssize_t n;
            do {
                n = ::write(tunFd_, buf.data() + offset, buf.size() - offset);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fail("write tun: " + errnoText(errno));
        }
        return bufs.size();
    }

    void close() override {
        if (tunFd_ < 0) return;
        ::close(tunFd_);  // the interface is not persistent: the kernel removes it now
        tunFd_ = -1;
    }

private:
    int tunFd_;
};

}  // namespace

Result<std::unique_ptr<tunDevice>> createTun(std::string_view name, int /*mtu: the address set-up applies it*/) {
    if (name.size() >= IFNAMSIZ) return fail("interface name \"" + std::string(name) + "\" is too long");
    int tunFd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tunFd < 0) return fail("open /dev/net/tun: " + errnoText(errno));
    // ip tuntap add dev NAME mode tun (without pi), gone again when tunFd closes
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(tunFd);
        return fail("create interface \"" + std::string(name) + "\": " + errnoText(err));
    }
    return std::make_unique<linuxTun>(tunFd);
}

}  // namespace varux
