// Linux tunnel device: one /dev/net/tun queue in TUN mode, without packet information.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "netcfg/tun_device.h"

namespace varux {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

constexpr char closedText[] = "tun device is closed";

class LinuxTun final : public TunDevice {
public:
    // tunFd: non-blocking; wakeFd: an eventfd that close() signals.
    LinuxTun(int tunFd, int wakeFd) : tunFd_(tunFd), wakeFd_(wakeFd) {}
    ~LinuxTun() override { close(); }

    Result<std::string> name() override {
        std::shared_lock lock(mu_);
        if (closed_) return fail(closedText);
        ifreq ifr{};
        if (::ioctl(tunFd_, TUNGETIFF, &ifr) != 0) return fail("get interface name: " + errnoText(errno));
        return std::string(ifr.ifr_name);
    }

    Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                             std::size_t offset) override {
        std::size_t capacity = std::min(bufs.size(), sizes.size());
        for (std::size_t k = 0; k < capacity; ++k) {
            if (bufs[k].size() <= offset) return fail("read tun: buffer has no room after the offset");
        }
        // Held while blocked: close() wakes us before it waits for this lock.
        std::shared_lock lock(mu_);
        for (;;) {
            if (closed_) return fail(closedText);
            if (capacity == 0) return 0;
            if (auto ready = waitReadable(); !ready) return fail(ready.error());
            // Another reader may have taken what woke us; then wait again.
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
            if (count > 0) return count;
        }
    }

    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        std::shared_lock lock(mu_);
        if (closed_) return fail(closedText);
        for (std::size_t k = 0; k < bufs.size(); ++k) {
            if (bufs[k].size() < offset) return fail("write tun: buffer shorter than the offset");
            ssize_t n;
            do {
                n = ::write(tunFd_, bufs[k].data() + offset, bufs[k].size() - offset);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return fail("write tun: " + errnoText(errno));
        }
        return bufs.size();
    }

    void close() override {
        if (closed_.exchange(true)) return;
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        // Waits for running reads and writes to leave before the descriptors go away.
        std::unique_lock lock(mu_);
        ::close(tunFd_);  // the interface is not persistent: the kernel removes it now
        ::close(wakeFd_);
    }

private:
    // Blocks until a packet is queued or close() is called.
    Result<void> waitReadable() {
        pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return fail("poll tun: " + errnoText(errno));
            }
            if (fds[1].revents != 0) return fail(closedText);
            if (fds[0].revents & POLLIN) return {};
            if (fds[0].revents != 0) return fail("read tun: device failed");
        }
    }

    const int tunFd_;
    const int wakeFd_;
    std::atomic<bool> closed_{false};
    std::shared_mutex mu_;  // shared: read and write; exclusive: close
};

}  // namespace

Result<std::unique_ptr<TunDevice>> createTun(std::string_view name, int /*mtu: the address set-up applies it*/) {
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
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        int err = errno;
        ::close(tunFd);
        return fail("eventfd: " + errnoText(err));
    }
    return std::make_unique<LinuxTun>(tunFd, wakeFd);
}

}  // namespace varux
