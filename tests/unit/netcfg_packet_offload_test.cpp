// The packet arithmetic of the device's offloads, on byte arrays: checksums completed,
// super-packets split into segments the kernel would have sent, and segments merged
// only where the receiver may see them as one. Checksums are checked with a plain
// reference sum of this file's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "netcfg/packet_offload.h"

namespace varux {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10, urg = 0x20, ece = 0x40,
                       cwr = 0x80;

std::uint16_t get16(const bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const bytes& b, std::size_t at) { return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
void put16(bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

// RFC 1071 the slow way: 0 over data that includes a right checksum.
std::uint16_t referenceChecksum(const bytes& b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) sum += std::uint32_t{b[i]} << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

bool isIpv6(const bytes& p) { return p[0] >> 4 == 6; }
std::size_t ipHeaderLength(const bytes& p) { return isIpv6(p) ? 40 : (p[0] & 0x0F) * 4u; }

// The pseudo-header followed by the transport part from its start.
bytes withPseudoHeader(const bytes& p, std::uint8_t protocol) {
    std::size_t ip = ipHeaderLength(p);
    bytes all = isIpv6(p) ? bytes(p.begin() + 8, p.begin() + 40) : bytes(p.begin() + 12, p.begin() + 20);
    std::size_t length = p.size() - ip;
    all.insert(all.end(), {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0,
                           protocol});
    all.insert(all.end(), p.begin() + static_cast<std::ptrdiff_t>(ip), p.end());
    return all;
}

bool transportChecksumRight(const bytes& p, std::uint8_t protocol = 6) {
    return referenceChecksum(withPseudoHeader(p, protocol)) == 0;
}
bool ipv4ChecksumRight(const bytes& p) {
    return referenceChecksum(bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ipHeaderLength(p)))) == 0;
}

// Payload bytes follow the sequence number, so any run of segments can be compared with the stream.
std::uint8_t streamByte(std::uint32_t seq) { return static_cast<std::uint8_t>(seq * 31 + (seq >> 8)); }

struct tcpShape {
    bool ipv6 = false;
    std::uint32_t seq = 1000;
    std::uint8_t flags = ack;
    std::size_t payload = 1000;
    bytes tcpOptions{};
    bytes ipOptions{};
    std::uint16_t id = 7;
    std::uint16_t sourcePort = 40000;
    std::uint32_t ackNumber = 555;
    std::uint8_t ttl = 64;
};

// A whole TCP packet with right checksums.
bytes tcpPacket(const tcpShape& s) {
    std::size_t ip = s.ipv6 ? 40 : 20 + s.ipOptions.size();
    std::size_t tcp = 20 + s.tcpOptions.size();
    bytes p(ip + tcp + s.payload, 0);
    if (s.ipv6) {
        p[0] = 0x60;
        put16(p, 4, static_cast<std::uint32_t>(tcp + s.payload));
        p[6] = 6;
        p[7] = s.ttl;
        p[8] = 0xFD;  // fd00::1 to fd00::2
        p[23] = 1;
        p[24] = 0xFD;
        p[39] = 2;
    } else {
        p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
        put16(p, 2, static_cast<std::uint32_t>(p.size()));
        put16(p, 4, s.id);
        p[6] = 0x40;  // don't fragment
        p[8] = s.ttl;
        p[9] = 6;
        put32(p, 12, 0x0A080002);
        put32(p, 16, 0x0A080001);
        std::copy(s.ipOptions.begin(), s.ipOptions.end(), p.begin() + 20);
        put16(p, 10, referenceChecksum(bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(ip))));
    }
    put16(p, ip, s.sourcePort);
    put16(p, ip + 2, 5201);
    put32(p, ip + 4, s.seq);
    put32(p, ip + 8, s.ackNumber);
    p[ip + 12] = static_cast<std::uint8_t>(tcp / 4 << 4);
    p[ip + 13] = s.flags;
    put16(p, ip + 14, 502);
    std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 20));
    for (std::size_t i = 0; i < s.payload; ++i) p[ip + tcp + i] = streamByte(s.seq + static_cast<std::uint32_t>(i));
    put16(p, ip + 16, referenceChecksum(withPseudoHeader(p, 6)));
    return p;
}

const bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};

TEST(PacketOffload, VirtioHeaderFieldsAreLittleEndianInTheKernelsOrder) {
    const bytes wire = {0x01, 0x81, 0x36, 0x00, 0xD4, 0x04, 0x14, 0x00, 0x10, 0x00};
    auto header = decodeVirtioHeader(std::span<const std::uint8_t, virtioHeaderSize>(wire.data(), 10));
    EXPECT_EQ(header.flags, virtioNeedsCsum);
    EXPECT_EQ(header.gsoType, virtioGsoTcp4 | virtioGsoEcn);
    EXPECT_EQ(header.hdrLen, 0x36);
    EXPECT_EQ(header.gsoSize, 1236);
    EXPECT_EQ(header.csumStart, 20);
    EXPECT_EQ(header.csumOffset, 16);
    bytes back(10, 0xEE);
    encodeVirtioHeader(header, std::span<std::uint8_t, virtioHeaderSize>(back.data(), 10));
    EXPECT_EQ(back, wire);
}

TEST(PacketOffload, ChecksumSumsAnyLengthFromAnyStart) {
    bytes data(1501);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t length : {0u, 1u, 2u, 7u, 8u, 9u, 1500u, 1501u}) {
        bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
        auto sum = checksumAdd(0, std::span(data).first(length));
        EXPECT_EQ(static_cast<std::uint16_t>(~checksumFold(sum)), referenceChecksum(part)) << length;
    }
}

// A packet as the kernel hands it over with the checksum left to the device: the
// pseudo-header's sum in the field.
bytes withPartialChecksum(bytes p, std::size_t at, std::uint8_t protocol) {
    std::size_t ip = ipHeaderLength(p);
    put16(p, ip + at, 0);
    bytes pseudo = withPseudoHeader(p, protocol);
    pseudo.resize(pseudo.size() - (p.size() - ip));
    put16(p, ip + at, static_cast<std::uint16_t>(~referenceChecksum(pseudo)));
    return p;
}

bytes udpPacket(std::size_t payload, std::uint8_t fill) {
    bytes p(28 + payload, fill);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[6] = p[7] = 0;
    p[8] = 64;
    p[9] = 17;
    put16(p, 10, 0);
    put32(p, 12, 0x0A080002);
    put32(p, 16, 0x0A080001);
    put16(p, 24, static_cast<std::uint32_t>(8 + payload));
    put16(p, 26, 0);
    return p;
}

TEST(PacketOffload, CompletedChecksumsAreRightAndUdpNeverSaysNone) {
    for (bool ipv6 : {false, true}) {
        auto p = withPartialChecksum(tcpPacket({.ipv6 = ipv6, .payload = 333}), 16, 6);
        ASSERT_FALSE(transportChecksumRight(p));
        ASSERT_TRUE(completeChecksum(p, ipHeaderLength(p), 16));
        EXPECT_TRUE(transportChecksumRight(p)) << ipv6;
    }
    // A UDP datagram whose sum comes out as zero: sent as 0xFFFF, which means the same.
    auto udp = udpPacket(2, 0);
    put16(udp, 28, 0);
    put16(udp, 28, referenceChecksum(withPseudoHeader(udp, 17)));
    ASSERT_EQ(referenceChecksum(withPseudoHeader(udp, 17)), 0);
    udp = withPartialChecksum(udp, 6, 17);
    ASSERT_TRUE(completeChecksum(udp, 20, 6));
    EXPECT_EQ(get16(udp, 26), 0xFFFF);
    EXPECT_TRUE(transportChecksumRight(udp, 17));

    bytes shortPacket(30, 0);
    EXPECT_FALSE(completeChecksum(shortPacket, 20, 9));
    EXPECT_FALSE(completeChecksum(shortPacket, 31, 0));
    EXPECT_TRUE(completeChecksum(shortPacket, 20, 8));
}

// Every segment the segmenter makes, each into a buffer of its own.
std::vector<bytes> splitAll(const bytes& superPacket, std::uint16_t gsoSize) {
    auto segments = tcpSegmenter::start(superPacket, gsoSize);
    EXPECT_TRUE(segments);
    std::vector<bytes> out;
    while (segments && !segments->done()) {
        bytes buf(70000);
        buf.resize(segments->next(buf));
        out.push_back(buf);
    }
    return out;
}

struct splitCase {
    const char* name;
    tcpShape shape;
    std::uint16_t gsoSize;
    std::size_t segments;
};

TEST(PacketOffload, SuperPacketsSplitIntoSegmentsTheReceiverTakesAsTheSameStream) {
    const splitCase cases[] = {
        {"IPv4, last segment short", {.seq = 0xFFFFFF00, .flags = ack | psh | fin, .payload = 3000}, 1240, 3},
        {"IPv4, whole segments", {.flags = ack | psh, .payload = 3720}, 1240, 3},
        {"IPv4 options and TCP options", {.payload = 2500, .tcpOptions = timestamps, .ipOptions = {1, 1, 1, 0}},
         1000, 3},
        {"IPv6 with ECN's CWR", {.ipv6 = true, .flags = ack | cwr | psh, .payload = 64000, .tcpOptions = timestamps},
         1228, 53},
        {"one segment only", {.flags = ack | fin, .payload = 500}, 1240, 1},
        {"largest IPv4 packet", {.payload = 65535 - 40}, 1260, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes superPacket = tcpPacket(c.shape);
        auto segments = splitAll(superPacket, c.gsoSize);
        ASSERT_EQ(segments.size(), c.segments);
        std::size_t ip = ipHeaderLength(superPacket);
        std::size_t headers = ip + 20 + c.shape.tcpOptions.size();
        std::uint32_t seq = c.shape.seq;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            const bytes& s = segments[k];
            bool last = k + 1 == segments.size();
            std::size_t payload = last ? c.shape.payload - k * c.gsoSize : c.gsoSize;
            ASSERT_EQ(s.size(), headers + payload);
            if (c.shape.ipv6) {
                EXPECT_EQ(get16(s, 4), s.size() - 40);
            } else {
                EXPECT_EQ(get16(s, 2), s.size());
                EXPECT_EQ(get16(s, 4), static_cast<std::uint16_t>(c.shape.id + k));
                EXPECT_TRUE(ipv4ChecksumRight(s));
                EXPECT_TRUE(std::equal(s.begin() + 20, s.begin() + static_cast<std::ptrdiff_t>(ip),
                                       superPacket.begin() + 20));
            }
            EXPECT_TRUE(transportChecksumRight(s)) << k;
            EXPECT_EQ(get32(s, ip + 4), seq);
            std::uint8_t flags = c.shape.flags;
            if (!last) flags &= static_cast<std::uint8_t>(~(fin | psh));
            if (k > 0) flags &= static_cast<std::uint8_t>(~cwr);
            EXPECT_EQ(s[ip + 13], flags) << k;
            EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(ip + 20),
                                   s.begin() + static_cast<std::ptrdiff_t>(headers),
                                   superPacket.begin() + static_cast<std::ptrdiff_t>(ip + 20)));
            for (std::size_t i = 0; i < payload; ++i) {
                ASSERT_EQ(s[headers + i], streamByte(seq + static_cast<std::uint32_t>(i))) << k << " " << i;
            }
            seq += static_cast<std::uint32_t>(payload);
        }
    }
}

TEST(PacketOffload, SplittingInPlaceAndKeepingTheRestElsewhereGivesTheSameSegments) {
    bytes superPacket = tcpPacket({.flags = ack | psh, .payload = 5000, .tcpOptions = timestamps});
    auto expected = splitAll(superPacket, 1200);

    // The first segment where the super-packet lies, two more, then the rest kept in a
    // buffer of the device's while the super-packet's own buffer is reused.
    bytes buffer = superPacket;
    buffer.resize(70000);
    auto segments = tcpSegmenter::start(std::span(buffer).first(superPacket.size()), 1200);
    ASSERT_TRUE(segments);
    std::vector<bytes> got;
    bytes other(1300);
    got.push_back(bytes(buffer.begin(), buffer.begin() + segments->next(buffer)));
    for (int k = 0; k < 2; ++k) got.push_back(bytes(other.begin(), other.begin() + segments->next(other)));
    bytes kept(70000);
    segments->keepRest(kept);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    while (!segments->done()) got.push_back(bytes(other.begin(), other.begin() + segments->next(other)));
    EXPECT_EQ(got, expected);

    // A buffer too small for a segment gets its front.
    segments = tcpSegmenter::start(superPacket, 1200);
    bytes small(100);
    EXPECT_EQ(segments->next(small), 100u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), expected[0].begin()));
}

TEST(PacketOffload, OnlyWholeTcpPacketsWithDataAreSplit) {
    bytes fragment = tcpPacket({.payload = 3000});
    put16(fragment, 6, 0x2000);  // more fragments
    bytes lengthWrong = tcpPacket({.payload = 3000});
    lengthWrong.pop_back();
    bytes headerOutside = tcpPacket({.payload = 0});
    headerOutside[20 + 12] = 0xF0;
    const std::pair<const char*, bytes> refused[] = {
        {"UDP", udpPacket(3000, 1)},
        {"IPv4 fragment", fragment},
        {"length field and size differ", lengthWrong},
        {"TCP header past the end", headerOutside},
        {"no payload", tcpPacket({.payload = 0})},
        {"not IP", bytes(100, 0x20)},
        {"empty", bytes()},
    };
    for (const auto& [name, packet] : refused) EXPECT_FALSE(tcpSegmenter::start(packet, 1200)) << name;
    EXPECT_FALSE(tcpSegmenter::start(tcpPacket({.payload = 3000}), 0)) << "segment size 0";
}

// The planner's groups as lists of packet indexes.
std::vector<std::vector<std::size_t>> groupsOf(tcpCoalescer& coalescer, const std::vector<bytes>& packets) {
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    std::vector<std::vector<std::size_t>> out;
    for (const auto& g : coalescer.plan(views)) {
        out.emplace_back();
        for (std::size_t k = g.first; k != tcpCoalescer::npos; k = coalescer.nextInGroup(k)) out.back().push_back(k);
        EXPECT_EQ(out.back().size(), g.segments);
    }
    return out;
}

// Consecutive segments of one flow, from seq 1000 on, the IPv4 id counting up.
std::vector<bytes> flow(std::size_t count, tcpShape shape = {}) {
    std::vector<bytes> out;
    for (std::size_t k = 0; k < count; ++k, shape.seq += static_cast<std::uint32_t>(shape.payload), ++shape.id) {
        out.push_back(tcpPacket(shape));
    }
    return out;
}

using groupList = std::vector<std::vector<std::size_t>>;

struct coalesceCase {
    const char* name;
    std::vector<bytes> packets;
    groupList groups;
};

std::vector<bytes> changed(std::vector<bytes> packets, std::size_t k, const tcpShape& shape) {
    packets[k] = tcpPacket(shape);
    return packets;
}

TEST(PacketOffload, SegmentsMergeOnlyWhereTheReceiverMaySeeThemAsOne) {
    auto corrupt = flow(3);
    corrupt[1][100] ^= 0x01;
    auto otherFlow = flow(2, {.sourcePort = 40001});
    auto badIpHeader = flow(3);
    badIpHeader[1][5] ^= 0x01;  // the id changed, the header checksum left as it was
    auto fragmented = flow(3);
    fragmented[1][6] = 0x20;
    const coalesceCase cases[] = {
        {"one flow", flow(4), {{0, 1, 2, 3}}},
        {"shorter last segment with PSH", changed(flow(3), 2, {.seq = 3000, .flags = ack | psh, .payload = 10}),
         {{0, 1, 2}}},
        {"PSH ends the group", changed(flow(3), 1, {.seq = 2000, .flags = ack | psh, .payload = 1000}), {{0, 1}, {2}}},
        {"a shorter segment ends the group",
         {flow(1)[0], tcpPacket({.seq = 2000, .payload = 999}), tcpPacket({.seq = 2999})},
         {{0, 1}, {2}}},
        {"a larger segment starts a new one", changed(flow(2), 0, {.seq = 1001, .payload = 999}), {{0}, {1}}},
        {"gap in sequence", changed(flow(3), 2, {.seq = 3001, .payload = 1000}), {{0, 1}, {2}}},
        {"sequence numbers wrapping round", flow(3, {.seq = 0xFFFFFC00}), {{0, 1, 2}}},
        {"IPv6", flow(3, {.ipv6 = true}), {{0, 1, 2}}},
        {"IPv4 and IPv6 apart", {flow(1)[0], flow(2, {.ipv6 = true})[1]}, {{0}, {1}}},
        {"different ACK number", changed(flow(3), 2, {.seq = 3000, .payload = 1000, .ackNumber = 556}),
         {{0, 1}, {2}}},
        {"different TTL", changed(flow(3), 2, {.seq = 3000, .payload = 1000, .ttl = 63}), {{0, 1}, {2}}},
        {"different options", changed(flow(2, {.tcpOptions = timestamps}), 1, {.seq = 2000, .payload = 1000,
                                                                              .tcpOptions = {1, 1, 8, 10, 0, 0, 0, 10,
                                                                                             0, 0, 0, 3}}),
         {{0}, {1}}},
        {"IP options", flow(2, {.ipOptions = {1, 1, 1, 0}}), {{0}, {1}}},
        {"bad TCP checksum", corrupt, {{0}, {1}, {2}}},
        {"bad IP header checksum", badIpHeader, {{0}, {1}, {2}}},
        {"fragment", fragmented, {{0}, {1}, {2}}},
        {"flows interleaved", {flow(2)[0], otherFlow[0], flow(2)[1], otherFlow[1]}, {{0, 2}, {1, 3}}},
        {"a packet that cannot join keeps its place in the flow",
         {flow(3)[0], tcpPacket({.seq = 2000, .payload = 0}), flow(3)[1], flow(3)[2]}, {{0}, {1}, {2, 3}}},
        {"packets of other kinds between", {flow(3)[0], udpPacket(50, 1), flow(3)[1], flow(3)[2]},
         {{0, 2, 3}, {1}}},
    };
    for (const auto& c : cases) {
        tcpCoalescer coalescer;
        EXPECT_EQ(groupsOf(coalescer, c.packets), c.groups) << c.name;
    }
    for (std::uint8_t flag : {syn, fin, rst, urg, ece, cwr}) {
        tcpCoalescer coalescer;
        EXPECT_EQ(groupsOf(coalescer, changed(flow(3), 1, {.seq = 2000, .flags = static_cast<std::uint8_t>(ack | flag), .payload = 1000})),
                  (groupList{{0}, {1}, {2}}))
            << int{flag};
    }
}

TEST(PacketOffload, GroupsStayWithinTheLimitsOfOnePacketAndOneWrite) {
    tcpCoalescer coalescer;
    // An IP packet holds 54 segments of 1200 bytes; a write takes 64 segments.
    auto groups = groupsOf(coalescer, flow(70, {.payload = 1200}));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 54u);
    groups = groupsOf(coalescer, flow(70, {.payload = 100}));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 64u);
    // Nine flows at once: the oldest group is closed to make room and written as it is.
    std::vector<bytes> nine;
    for (std::uint16_t port = 0; port < 9; ++port) nine.push_back(flow(2, {.sourcePort = port})[0]);
    nine.push_back(flow(2, {.sourcePort = 0})[1]);
    nine.push_back(flow(2, {.sourcePort = 8})[1]);
    groups = groupsOf(coalescer, nine);
    EXPECT_EQ(groups.size(), 10u);
    EXPECT_EQ(groups[0], (std::vector<std::size_t>{0}));
    EXPECT_EQ(groups[8], (std::vector<std::size_t>{8, 10}));
    EXPECT_EQ(groups[9], (std::vector<std::size_t>{9}));
}

TEST(PacketOffload, MergedSegmentsMakeASuperPacketThatSplitsBackIntoThemExactly) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        auto segments = flow(4, {.ipv6 = ipv6, .tcpOptions = timestamps});
        segments.push_back(tcpPacket({.ipv6 = ipv6, .seq = 5000, .flags = ack | psh, .payload = 321,
                                      .tcpOptions = timestamps, .id = 11}));
        auto untouched = segments;
        tcpCoalescer coalescer;
        std::vector<std::span<const std::uint8_t>> views(segments.begin(), segments.end());
        auto groups = coalescer.plan(views);
        ASSERT_EQ(groups.size(), 1u);
        bytes virtio(virtioHeaderSize), headers(maxTcpHeaders);
        std::size_t headerLength = coalescer.superPacketHeaders(
            groups[0], views, std::span<std::uint8_t, virtioHeaderSize>(virtio.data(), virtioHeaderSize),
            std::span<std::uint8_t, maxTcpHeaders>(headers.data(), maxTcpHeaders));
        std::size_t ip = ipv6 ? 40 : 20;
        ASSERT_EQ(headerLength, ip + 32);

        auto header = decodeVirtioHeader(std::span<const std::uint8_t, virtioHeaderSize>(virtio.data(), 10));
        EXPECT_EQ(header.flags, virtioNeedsCsum);
        EXPECT_EQ(header.gsoType, ipv6 ? virtioGsoTcp6 : virtioGsoTcp4);
        EXPECT_EQ(header.hdrLen, headerLength);
        EXPECT_EQ(header.gsoSize, 1000);
        EXPECT_EQ(header.csumStart, ip);
        EXPECT_EQ(header.csumOffset, 16);

        bytes superPacket(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(headerLength));
        for (const auto& s : segments) superPacket.insert(superPacket.end(), s.begin() + static_cast<std::ptrdiff_t>(headerLength), s.end());
        ASSERT_EQ(superPacket.size(), headerLength + 4321);
        EXPECT_EQ(ipv6 ? get16(superPacket, 4) + 40u : get16(superPacket, 2), superPacket.size());
        if (!ipv6) {
            EXPECT_TRUE(ipv4ChecksumRight(superPacket));
        }
        EXPECT_EQ(superPacket[ip + 13], ack | psh);
        // The checksum field holds the pseudo-header's sum for the whole length, which the
        // kernel completes per segment.
        bytes pseudo = withPseudoHeader(superPacket, 6);
        pseudo.resize(pseudo.size() - (superPacket.size() - ip));
        EXPECT_EQ(get16(superPacket, ip + 16), static_cast<std::uint16_t>(~referenceChecksum(pseudo)));

        EXPECT_EQ(splitAll(superPacket, header.gsoSize), untouched);
        EXPECT_EQ(segments, untouched);
    }
}

}  // namespace
}  // namespace varux
