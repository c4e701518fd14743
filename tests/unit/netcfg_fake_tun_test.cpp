// The in-memory device that tests above the device use behaves like the real one:
// batch reads with head room, packets cut to the room, close wakes a blocked read.
#include <gtest/gtest.h>

#include <future>

#include "fake_tun.h"

namespace varux {
namespace {

using testing::FakeTun;

TEST(FakeTun, ReadTakesEveryQueuedPacketUpToTheBuffersAfterTheOffset) {
    FakeTun tun;
    for (std::uint8_t k = 1; k <= 3; ++k) tun.inject(FakeTun::Packet(10, k));

    std::vector<std::uint8_t> storage(2 * 32, 0xEE);
    std::span<std::uint8_t> bufs[2] = {{storage.data(), 32}, {storage.data() + 32, 20}};
    int sizes[2] = {};
    auto n = tun.read(bufs, sizes, tunPacketOffset);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(sizes[0], 10);
    EXPECT_EQ(sizes[1], 4);  // cut to the room after the offset
    EXPECT_EQ(storage[0], 0xEE);  // head room untouched
    EXPECT_EQ(storage[tunPacketOffset], 1);
    EXPECT_EQ(storage[32 + tunPacketOffset], 2);

    n = tun.read(bufs, sizes, tunPacketOffset);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(storage[tunPacketOffset], 3);
}

TEST(FakeTun, WriteCollectsPacketsWithoutHeadRoom) {
    FakeTun tun;
    std::vector<std::uint8_t> a(tunPacketOffset + 3, 0), b(tunPacketOffset + 1, 0);
    a[tunPacketOffset] = 0x45;
    b[tunPacketOffset] = 0x60;
    std::span<const std::uint8_t> bufs[2] = {a, b};
    ASSERT_EQ(tun.write(bufs, tunPacketOffset).value_or(0), 2u);
    EXPECT_EQ(tun.waitWritten(2), (std::vector<FakeTun::Packet>{{0x45, 0, 0}, {0x60}}));
}

TEST(FakeTun, CloseWakesABlockedReadAndLaterCallsFail) {
    FakeTun tun;
    std::vector<std::uint8_t> storage(64);
    std::span<std::uint8_t> bufs[1] = {storage};
    int sizes[1] = {};
    auto blocked = std::async(std::launch::async, [&] { return tun.read(bufs, sizes, tunPacketOffset); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    tun.close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    std::span<const std::uint8_t> out[1] = {storage};
    EXPECT_FALSE(tun.write(out, tunPacketOffset));
    EXPECT_FALSE(tun.read(bufs, sizes, tunPacketOffset));
}

}  // namespace
}  // namespace varux
