// The Linux tunnel device and the address and route set-up with the real `ip`, inside a
// network namespace private to the test: packets between the kernel and the device,
// the addresses and routes while configured, and nothing left behind afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <thread>

#include "netcfg/process_runner.h"
#include "netcfg/tun_device.h"
#include "netcfg/undo_list.h"
#include "../support/temporary_folder.h"

namespace varux {
namespace {

using namespace std::chrono_literals;

const std::string pid = std::to_string(getpid());
const std::string tunName = "vxtun" + pid;
const std::string gatewayLink = "vxgw" + pid;  // stands in for the physical interface
const std::string peerLink = "vxpr" + pid;
constexpr char clientIP[] = "10.77.0.2";
constexpr char serverIP[] = "10.77.0.1";
constexpr char gatewayIP[] = "192.0.2.1";
constexpr char endpointIP[] = "198.51.100.7";

commandOutput command(const std::string& program, const std::vector<std::string>& args) {
    auto out = systemCommandRunner().exec(program, args);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or(commandOutput{-1, ""});
}

std::string ip(const std::vector<std::string>& args) {
    commandOutput out = command("ip", args);
    EXPECT_EQ(out.exitStatus, 0) << out.output;
    return out.output;
}

bool linkExists(const std::string& name) { return command("ip", {"link", "show", "dev", name}).exitStatus == 0; }

// A device with storage for one batch read, allocated once.
struct packetBatch {
    static constexpr std::size_t room = 2048;
    std::vector<std::uint8_t> storage;
    std::vector<std::span<std::uint8_t>> bufs;
    std::vector<int> sizes;

    explicit packetBatch(std::size_t count, std::size_t bufSize = tunPacketOffset + room)
        : storage(count * bufSize, 0xEE), sizes(count) {
        for (std::size_t k = 0; k < count; ++k) bufs.emplace_back(storage.data() + k * bufSize, bufSize);
    }
    // Waits up to a second for the device to become readable, then takes what is queued.
    Result<std::size_t> readFrom(tunDevice& tun) {
        pollfd ready{tun.readWaitHandle(), POLLIN, 0};
        ::poll(&ready, 1, 1000);
        return tun.read(bufs, sizes, tunPacketOffset);
    }
    std::span<const std::uint8_t> packet(std::size_t k) const {
        return bufs[k].subspan(tunPacketOffset, static_cast<std::size_t>(sizes[k]));
    }
    bool headRoomUntouched(std::size_t k) const {
        return std::all_of(bufs[k].begin(), bufs[k].begin() + tunPacketOffset, [](auto b) { return b == 0xEE; });
    }
};

std::string ipv4Text(std::span<const std::uint8_t> bytes) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return text;
}

bool isIPv4(std::span<const std::uint8_t> p) { return p.size() >= 20 && (p[0] >> 4) == 4; }
std::size_t headerLength(std::span<const std::uint8_t> p) { return (p[0] & 0x0F) * 4u; }

bool isEchoRequestToServer(std::span<const std::uint8_t> p) {
    return isIPv4(p) && p[9] == IPPROTO_ICMP && p.size() > headerLength(p) && p[headerLength(p)] == 8 &&
           ipv4Text(p.subspan(16, 4)) == serverIP;
}

uint16_t internetChecksum(std::span<const std::uint8_t> data) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The server's answer to an echo request, with head room in front.
std::vector<std::uint8_t> echoReplyTo(std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> reply(tunPacketOffset, 0);
    reply.insert(reply.end(), request.begin(), request.end());
    auto p = std::span(reply).subspan(tunPacketOffset);
    std::array<std::uint8_t, 4> source;
    std::copy_n(p.begin() + 12, 4, source.begin());
    std::copy_n(p.begin() + 16, 4, p.begin() + 12);  // the IP checksum does not change with the swap
    std::copy_n(source.begin(), 4, p.begin() + 16);
    auto icmp = p.subspan(headerLength(p));
    icmp[0] = 0;  // echo reply
    icmp[2] = icmp[3] = 0;
    uint16_t sum = internetChecksum(icmp);
    icmp[2] = sum >> 8;
    icmp[3] = sum & 0xFF;
    return reply;
}

// Runs each test in a fresh network namespace of its own. The kernel removes the
// namespace, and with it every interface and route, once nothing uses it any more:
// on every way out of the test, a crash included.
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << strerror(errno);
    }

    void TearDown() override {
        if (original_ < 0) return;
        EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
        ::close(original_);
    }

    // A link with a default route via gatewayIP, as the physical network would give.
    void addPhysicalNetwork() {
        ip({"link", "add", gatewayLink, "type", "veth", "peer", "name", peerLink});
        ip({"-4", "address", "add", "192.0.2.2/24", "dev", gatewayLink});
        ip({"link", "set", "dev", gatewayLink, "up"});
        ip({"link", "set", "dev", peerLink, "up"});
        ip({"-4", "route", "add", "default", "via", gatewayIP, "dev", gatewayLink});
    }

    std::unique_ptr<undoList> openChanges() {
        auto list = undoList::open(systemCommandRunner(), tunName, stateFolder.path, nullptr);
        EXPECT_TRUE(list) << list.error().message();
        return list ? std::move(*list) : nullptr;
    }

    std::unique_ptr<tunDevice> configuredTun(std::unique_ptr<undoList>& undo) {
        auto tun = createTun(tunName, 1280);
        EXPECT_TRUE(tun) << tun.error().message();
        if (!tun) return nullptr;
        undo = openChanges();
        if (!undo) return nullptr;
        auto configured = configureSystemRoutes(*undo, systemCommandRunner(), tunName, clientIP, serverIP, 1280,
                                                endpointIP);
        EXPECT_TRUE(configured) << configured.error().message();
        if (!configured) undo.reset();
        return std::move(*tun);
    }

    testing::TemporaryFolder stateFolder;

private:
    int original_ = -1;
};

TEST_F(NetnsTest, ConfiguresAddressMtuAndRoutesAndTearsThemDown) {
    addPhysicalNetwork();
    std::unique_ptr<undoList> undo;
    auto tun = configuredTun(undo);
    ASSERT_TRUE(tun && undo);
    EXPECT_EQ(tun->name().value_or(""), tunName);

    EXPECT_NE(ip({"-4", "-o", "address", "show", "dev", tunName}).find("inet 10.77.0.2/24"), std::string::npos);
    std::string link = ip({"-o", "link", "show", "dev", tunName});
    EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    const std::string halfRoutes[] = {"0.0.0.0/1 via 10.77.0.1 dev " + tunName,
                                      "128.0.0.0/1 via 10.77.0.1 dev " + tunName};
    const std::string hostRoute = "198.51.100.7 via 192.0.2.1 dev " + gatewayLink + " metric 1";
    std::string routes = ip({"-4", "route", "show"});
    for (const auto& route : halfRoutes) EXPECT_NE(routes.find(route), std::string::npos) << routes;
    EXPECT_NE(routes.find(hostRoute), std::string::npos) << routes;

    undo->revertAll();
    routes = ip({"-4", "route", "show"});
    for (const auto& route : halfRoutes) EXPECT_EQ(routes.find(route), std::string::npos) << routes;
    EXPECT_EQ(routes.find(endpointIP), std::string::npos) << routes;

    tun->close();
    EXPECT_FALSE(linkExists(tunName));
}

TEST_F(NetnsTest, FailingStepReportsTheCommandAndOutput) {
    auto tun = createTun(tunName, 1300);
    ASSERT_TRUE(tun) << tun.error().message();
    auto undo = openChanges();
    ASSERT_TRUE(undo);
    // The server's address outside the interface's /24 cannot be a gateway.
    auto configured = configureSystemRoutes(*undo, systemCommandRunner(), tunName, clientIP, "10.99.0.1", 1300,
                                            endpointIP);
    ASSERT_FALSE(configured);
    std::string message = configured.error().message();
    EXPECT_TRUE(message.starts_with("ip -4 route add 0.0.0.0/1 via 10.99.0.1 failed: exit status 2 (")) << message;
    EXPECT_NE(message.find("Nexthop has invalid gateway"), std::string::npos) << message;
}

// A ping from the namespace to the server's tunnel address: the request comes out of
// the device, the answer written into it reaches ping. Reads run on their own thread
// until they find the request, while the write happens on this one.
TEST_F(NetnsTest, PacketsPassBetweenKernelAndDevice) {
    std::unique_ptr<undoList> undo;
    auto tun = configuredTun(undo);
    ASSERT_TRUE(tun && undo);

    std::promise<std::vector<std::uint8_t>> request;
    std::thread reader([&] {
        packetBatch batch(tunBatchSize);
        bool found = false;
        for (auto giveUp = std::chrono::steady_clock::now() + 10s; !found && std::chrono::steady_clock::now() < giveUp;) {
            auto n = batch.readFrom(*tun);
            if (!n) return;
            for (std::size_t k = 0; k < *n && !found; ++k) {
                if (!isEchoRequestToServer(batch.packet(k))) continue;  // e.g. the kernel's own IPv6 chatter
                found = true;
                EXPECT_TRUE(batch.headRoomUntouched(k));
                request.set_value({batch.packet(k).begin(), batch.packet(k).end()});
            }
        }
    });
    auto ping = std::async(std::launch::async, [] { return command("ping", {"-n", "-c", "1", "-W", "5", serverIP}); });

    auto requestSeen = request.get_future();
    if (requestSeen.wait_for(10s) == std::future_status::ready) {
        auto packet = requestSeen.get();
        EXPECT_EQ(ipv4Text(std::span(packet).subspan(12, 4)), clientIP);
        auto reply = echoReplyTo(packet);
        std::span<const std::uint8_t> out[1] = {reply};
        auto written = tun->write(out, tunPacketOffset);
        EXPECT_EQ(written.value_or(0), 1u);
        commandOutput pinged = ping.get();
        EXPECT_EQ(pinged.exitStatus, 0) << pinged.output;
        EXPECT_NE(pinged.output.find("1 received"), std::string::npos) << pinged.output;
    } else {
        ADD_FAILURE() << "no echo request came out of the device";
    }
    reader.join();
    tun->close();
}

// Datagrams the kernel routes into the device queue up; one read takes what is
// queued, as many as it has buffers for, and cuts packets to the room it has.
TEST_F(NetnsTest, ReadTakesQueuedPacketsInBatches) {
    std::unique_ptr<undoList> undo;
    auto tun = configuredTun(undo);
    ASSERT_TRUE(tun && undo);

    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, serverIP, &to.sin_addr);
    auto sendDatagrams = [&](std::uint8_t first, int count) {
        for (std::uint8_t tag = first; tag < first + count; ++tag) {
            std::vector<std::uint8_t> payload(100, tag);
            ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      100);
        }
    };
    // The tags of the UDP packets among what one read returned, in order.
    auto udpTags = [](const packetBatch& batch, std::size_t n) {
        std::vector<int> tags;
        for (std::size_t k = 0; k < n; ++k) {
            auto p = batch.packet(k);
            if (isIPv4(p) && p[9] == IPPROTO_UDP) tags.push_back(p.back());
        }
        return tags;
    };

    packetBatch big(tunBatchSize);
    sendDatagrams(1, 5);
    auto n = big.readFrom(*tun);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(udpTags(big, *n), (std::vector<int>{1, 2, 3, 4, 5}));
    for (std::size_t k = 0; k < *n; ++k) {
        EXPECT_TRUE(big.headRoomUntouched(k));
        if (big.packet(k)[9] == IPPROTO_UDP) {
            EXPECT_EQ(big.sizes[k], 20 + 8 + 100);
        }
    }

    packetBatch three(3);
    sendDatagrams(11, 5);
    n = three.readFrom(*tun);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);

    packetBatch small(1, tunPacketOffset + 20);
    n = small.readFrom(*tun);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(small.sizes[0], 20);  // the IP header alone: cut to the room
    ::close(sock);
    tun->close();
}

TEST_F(NetnsTest, ReadNeverWaitsAndCloseRemovesTheInterface) {
    auto created = createTun(tunName, 1300);
    ASSERT_TRUE(created) << created.error().message();
    auto& tun = **created;
    ASSERT_TRUE(linkExists(tunName));

    // The interface is down, so nothing arrives: not readable, and a read takes nothing.
    packetBatch batch(tunBatchSize);
    pollfd ready{tun.readWaitHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 200), 0);
    auto none = batch.readFrom(tun);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, 0u);

    tun.close();
    EXPECT_FALSE(linkExists(tunName));
    EXPECT_FALSE(tun.read(batch.bufs, batch.sizes, tunPacketOffset));
    std::vector<std::uint8_t> packet(tunPacketOffset + 20, 0);
    std::span<const std::uint8_t> out[1] = {packet};
    EXPECT_FALSE(tun.write(out, tunPacketOffset));
    tun.close();  // a second close does nothing
}

TEST_F(NetnsTest, NameTooLongOrTakenIsAnError) {
    auto tooLong = createTun("varux-name-too-long", 1300);
    ASSERT_FALSE(tooLong);
    EXPECT_NE(tooLong.error().message().find("too long"), std::string::npos);

    addPhysicalNetwork();
    auto taken = createTun(gatewayLink, 1300);  // a veth, not a tun device
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().message().find(gatewayLink), std::string::npos) << taken.error().message();
}

}  // namespace
}  // namespace varux
