// Packet arithmetic behind a tunnel device with offloads: the virtio header the kernel
// puts in front of every packet, Internet checksums, splitting a TCP super-packet into
// segments and merging consecutive segments of one flow into a super-packet. No system
// calls: it runs on plain byte arrays, on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varux {

// The kernel's virtio_net_hdr; its fields are little-endian.
inline constexpr std::size_t virtioHeaderSize = 10;

struct virtioHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t hdrLen = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t csumStart = 0;
    std::uint16_t csumOffset = 0;
};

inline constexpr std::uint8_t virtioNeedsCsum = 1;
inline constexpr std::uint8_t virtioGsoNone = 0;
inline constexpr std::uint8_t virtioGsoTcp4 = 1;
inline constexpr std::uint8_t virtioGsoTcp6 = 4;
inline constexpr std::uint8_t virtioGsoEcn = 0x80;

virtioHeader decodeVirtioHeader(std::span<const std::uint8_t, virtioHeaderSize> bytes);
void encodeVirtioHeader(const virtioHeader& header, std::span<std::uint8_t, virtioHeaderSize> bytes);

// The Internet checksum's running sum over big-endian 16-bit words, kept at most 0xFFFF
// so that a few small values can be added to it directly. Only the last span added may
// have an odd length.
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
// A running sum folded to 16 bits (not yet complemented).
std::uint16_t checksumFold(std::uint32_t sum);

// Fills in a checksum the sender left to the device: the field at start + offset holds
// the pseudo-header sum, the rest of the packet from start on is summed into it.
// False when the positions lie outside the packet.
bool completeChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// IP and TCP headers can be at most 60 bytes each.
inline constexpr std::size_t maxTcpHeaders = 120;

// Where the parts of a TCP packet lie: IPv4 without fragmentation or IPv6 without
// extension headers, lengths consistent with the packet's size.
struct tcpPacketLayout {
    bool ipv6 = false;
    std::size_t ipHeaderLength = 0;
    std::size_t headerLength = 0;  // IP and TCP headers
    std::size_t payloadLength = 0;
};
std::optional<tcpPacketLayout> tcpLayout(std::span<const std::uint8_t> packet);

// Splits one TCP super-packet into segments of gsoSize payload bytes, each a whole
// packet with its own headers and checksums.
class tcpSegmenter {
public:
    // Nothing when the packet is not a TCP packet with payload that can be split.
    static std::optional<tcpSegmenter> start(std::span<const std::uint8_t> superPacket, std::uint16_t gsoSize);

    bool done() const { return payload_.empty(); }
    // Writes the next segment into out, cut to out's size, and returns the bytes written.
    // out may be where the super-packet itself begins: the first segment is then built in place.
    std::size_t next(std::span<std::uint8_t> out);
    // Moves the payload not yet split to the front of storage (at least as large), so the
    // super-packet's own buffer can be reused; storage may be that buffer.
    void keepRest(std::span<std::uint8_t> storage);

private:
    tcpSegmenter() = default;

    std::array<std::uint8_t, maxTcpHeaders> headers_{};  // the super-packet's, as read
    tcpPacketLayout layout_;
    std::span<const std::uint8_t> payload_;  // not yet split
    std::uint16_t gsoSize_ = 0;
    std::uint32_t sent_ = 0;  // payload bytes before payload_
    std::uint16_t index_ = 0;  // segments written
};

// One write to the device: a packet as it is, or several TCP segments merged.
struct writeGroup {
    std::size_t first = 0;  // packet index
    std::size_t last = 0;
    std::size_t segments = 1;
    std::size_t payloadLength = 0;  // all segments'
};

// Plans the writes of a batch: consecutive segments of one TCP flow that the receiver
// may see as one (contiguous, same headers but for lengths, sequence numbers and PSH on
// the last, equal sizes but for a shorter last one, every checksum right) become one
// super-packet; every other packet is written as it is. Within a flow the order is kept.
class tcpCoalescer {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // The groups, in the order their first packets came; valid until the next plan.
    std::span<const writeGroup> plan(std::span<const std::span<const std::uint8_t>> packets);
    // The packet after index in its group; npos after the last.
    std::size_t nextInGroup(std::size_t index) const { return next_[index]; }
    // A group of several segments: its virtio header and the IP and TCP header the payloads
    // follow (the first segment's, lengths, flags and checksums made for the whole);
    // returns that header's length.
    std::size_t superPacketHeaders(const writeGroup& group, std::span<const std::span<const std::uint8_t>> packets,
                                   std::span<std::uint8_t, virtioHeaderSize> virtio,
                                   std::span<std::uint8_t, maxTcpHeaders> headers) const;

private:
    bool canAppend(const writeGroup& group, std::span<const std::span<const std::uint8_t>> packets,
                   std::size_t index) const;
    // The open group of the packet's flow, or npos.
    std::size_t openGroupOf(std::span<const std::span<const std::uint8_t>> packets, std::size_t index) const;
    void close(std::size_t group);
    void open(std::size_t group);

    static constexpr std::size_t maxOpenFlows = 8;
    static constexpr std::size_t maxSegments = 64;  // keeps one write's vector short

    std::vector<writeGroup> groups_;
    std::vector<std::optional<tcpPacketLayout>> layouts_;  // of TCP packets
    std::vector<std::size_t> next_;
    std::array<std::size_t, maxOpenFlows> open_{};  // group indexes, oldest first
    std::size_t openCount_ = 0;
};

}  // namespace varux
