// A tunnel device in memory for tests above the device. The device the session
// gets is one end of a packet socket pair, so an event loop waits on it as on the
// real one; the test holds the other end: it injects the packets the device
// yields and collects the packets written to it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netcfg/tun_device.h"

namespace varux::testing {

class FakeTun {
public:
    using Packet = std::vector<std::uint8_t>;

    explicit FakeTun(std::string name = "faketun0") : shared_(std::make_shared<Shared>()) {
        shared_->name = std::move(name);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
            shared_->deviceFd = ends[0];
            testFd_ = ends[1];
        }
    }
    ~FakeTun() {
        if (testFd_ >= 0) ::close(testFd_);
    }
    FakeTun(const FakeTun&) = delete;
    FakeTun& operator=(const FakeTun&) = delete;

    // The device end; the first call takes it, later ones fail as a busy device would.
    Result<std::unique_ptr<tunDevice>> device() {
        std::lock_guard lock(shared_->mu);
        if (shared_->taken) return fail("create interface \"" + shared_->name + "\": device or resource busy");
        shared_->taken = true;
        return std::unique_ptr<tunDevice>(new Device(shared_));
    }

    // A factory for the session that hands out this device and records the MTU asked for.
    tunFactory factory() {
        return [this](std::string_view, int mtu) {
            requestedMTU_ = mtu;
            return device();
        };
    }
    int requestedMTU() const { return requestedMTU_; }

    // Queues a packet for the device's reads.
    void inject(const Packet& packet) { (void)!::send(testFd_, packet.data(), packet.size(), MSG_NOSIGNAL); }

    // Waits until at least count packets were written; gives all written so far.
    std::vector<Packet> waitWritten(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Packet packet(tunMaxPacket);
            ssize_t n = ::recv(testFd_, packet.data(), packet.size(), MSG_DONTWAIT);
            if (n > 0) {
                packet.resize(static_cast<std::size_t>(n));
                written_.push_back(std::move(packet));
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (written_.size() >= count || left.count() <= 0 || n == 0) return written_;
            pollfd ready{testFd_, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }

    // Whether the device end was closed.
    bool isClosed() const { return shared_->closed; }

private:
    struct Shared {
        std::mutex mu;
        std::string name;
        int deviceFd = -1;
        bool taken = false;
        std::atomic<bool> closed{false};
    };

    class Device final : public tunDevice {
    public:
        explicit Device(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        ~Device() override { close(); }

        Result<std::string> name() override { return shared_->name; }
        waitHandle readWaitHandle() override { return shared_->deviceFd; }

        Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                                 std::size_t offset) override {
            if (shared_->closed) return fail("tun device is closed");
            std::size_t count = 0;
            while (count < std::min(bufs.size(), sizes.size())) {
                std::size_t room = bufs[count].size() - offset;
                // MSG_TRUNC: the packet's own length, as the kernel reports a cut packet.
                ssize_t n = ::recv(shared_->deviceFd, bufs[count].data() + offset, room, MSG_DONTWAIT | MSG_TRUNC);
                if (n < 0) {
                    if (errno == EAGAIN || count > 0) break;
                    return fail(std::string("read tun: ") + std::strerror(errno));
                }
                sizes[count++] = static_cast<int>(std::min(static_cast<std::size_t>(n), room));
            }
            return count;
        }

        Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
            if (shared_->closed) return fail("tun device is closed");
            for (auto buf : bufs) {
                if (::send(shared_->deviceFd, buf.data() + offset, buf.size() - offset, MSG_NOSIGNAL) < 0)
                    return fail(std::string("write tun: ") + std::strerror(errno));
            }
            return bufs.size();
        }

        void close() override {
            if (shared_->closed.exchange(true)) return;
            ::close(shared_->deviceFd);
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    std::shared_ptr<Shared> shared_;
    int testFd_ = -1;
    int requestedMTU_ = 0;
    std::vector<Packet> written_;
};

}  // namespace varux::testing
