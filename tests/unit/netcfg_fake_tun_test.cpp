// The in-memory device that tests above the device use behaves like the real one:
// readable while packets are queued, batch reads with head room that never wait,
// packets cut to the room, and a closed device that refuses everything.
#include <gtest/gtest.h>

#include <poll.h>

#include "../support/fake_tun.h"

namespace varux {
namespace {

using testing::FakeTun;

bool readable(tunDevice& dev) {
    pollfd fd{dev.readWaitHandle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

TEST(FakeTun, ReadTakesEveryQueuedPacketUpToTheBuffersAfterTheOffsetWithoutWaiting) {
    FakeTun tun;
    auto dev = tun.device();
    ASSERT_TRUE(dev);
    EXPECT_FALSE(readable(**dev));
    for (std::uint8_t k = 1; k <= 3; ++k) tun.inject(FakeTun::Packet(10, k));
    EXPECT_TRUE(readable(**dev));

    std::vector<std::uint8_t> storage(2 * 32, 0xEE);
    std::span<std::uint8_t> bufs[2] = {{storage.data(), 32}, {storage.data() + 32, 20}};
    int sizes[2] = {};
    auto n = (*dev)->read(bufs, sizes, tunPacketOffset);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(sizes[0], 10);
    EXPECT_EQ(sizes[1], 4);  // cut to the room after the offset
    EXPECT_EQ(storage[0], 0xEE);  // head room untouched
    EXPECT_EQ(storage[tunPacketOffset], 1);
    EXPECT_EQ(storage[32 + tunPacketOffset], 2);

    n = (*dev)->read(bufs, sizes, tunPacketOffset);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(storage[tunPacketOffset], 3);

    n = (*dev)->read(bufs, sizes, tunPacketOffset);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(readable(**dev));
}

TEST(FakeTun, WriteCollectsPacketsWithoutHeadRoom) {
    FakeTun tun;
    auto dev = tun.device();
    ASSERT_TRUE(dev);
    std::vector<std::uint8_t> a(tunPacketOffset + 3, 0), b(tunPacketOffset + 1, 0);
    a[tunPacketOffset] = 0x45;
    b[tunPacketOffset] = 0x60;
    std::span<const std::uint8_t> bufs[2] = {a, b};
    ASSERT_EQ((*dev)->write(bufs, tunPacketOffset).value_or(0), 2u);
    EXPECT_EQ(tun.waitWritten(2), (std::vector<FakeTun::Packet>{{0x45, 0, 0}, {0x60}}));
}

TEST(FakeTun, AClosedDeviceRefusesEverythingAndIsHandedOutOnlyOnce) {
    FakeTun tun;
    auto dev = tun.device();
    ASSERT_TRUE(dev);
    EXPECT_FALSE(tun.device());
    EXPECT_FALSE(tun.isClosed());
    (*dev)->close();
    EXPECT_TRUE(tun.isClosed());
    std::vector<std::uint8_t> storage(64);
    std::span<std::uint8_t> bufs[1] = {storage};
    int sizes[1] = {};
    std::span<const std::uint8_t> out[1] = {storage};
    EXPECT_FALSE((*dev)->write(out, tunPacketOffset));
    EXPECT_FALSE((*dev)->read(bufs, sizes, tunPacketOffset));
    (*dev)->close();  // a second close does nothing
}

}  // namespace
}  // namespace varux
