// A tunnel device in memory for tests above the device: packets injected here are
// what read() returns, and what write() gets is collected for the test to inspect.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "netcfg/tun_device.h"

namespace varux::testing {

class FakeTun final : public TunDevice {
public:
    using Packet = std::vector<std::uint8_t>;

    explicit FakeTun(std::string name = "faketun0") : name_(std::move(name)) {}

    // Queues a packet for read().
    void inject(Packet packet) {
        std::lock_guard lock(mu_);
        inbound_.push_back(std::move(packet));
        changed_.notify_all();
    }

    // Waits until at least count packets were written; gives all written so far.
    std::vector<Packet> waitWritten(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
        return written_;
    }

    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    Result<std::string> name() override { return name_; }

    Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                             std::size_t offset) override {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
        if (closed_) return fail("tun device is closed");
        std::size_t count = 0;
        while (count < std::min(bufs.size(), sizes.size()) && !inbound_.empty()) {
            const Packet& packet = inbound_.front();
            std::size_t n = std::min(packet.size(), bufs[count].size() - offset);
            std::memcpy(bufs[count].data() + offset, packet.data(), n);
            sizes[count++] = static_cast<int>(n);
            inbound_.pop_front();
        }
        return count;
    }

    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        std::lock_guard lock(mu_);
        if (closed_) return fail("tun device is closed");
        for (auto buf : bufs) written_.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end());
        changed_.notify_all();
        return bufs.size();
    }

    void close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    const std::string name_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Packet> inbound_;
    std::vector<Packet> written_;
    bool closed_ = false;
};

}  // namespace varux::testing
