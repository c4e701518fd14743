/*
 * Splits and merges TCP packets for a device that takes virtio network headers with segmentation
 * offload. tcpLayout checks that a buffer holds one whole IPv4 or IPv6 TCP packet and measures its
 * headers, and both directions build on it. tcpSegmenter cuts a super-packet's payload into
 * gsoSize pieces and gives each piece its own lengths, sequence number, flags and checksums.
 * tcpCoalescer::plan groups a batch into runs of consecutive segments of one flow, and
 * superPacketHeaders writes each run's merged headers plus a virtio header that leaves the
 * per-segment checksum to the device.
 */
#include "netcfg/packet_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace varux {
namespace {

// The two offsets below count from the start of the TCP header.
constexpr std::uint8_t tcpProtocol = 6;
constexpr std::uint8_t tcpFin = 0x01;
constexpr std::uint8_t tcpPsh = 0x08;
constexpr std::uint8_t tcpAck = 0x10;
constexpr std::uint8_t tcpCwr = 0x80;
constexpr std::size_t tcpFlagsAt = 13;
constexpr std::size_t tcpChecksumAt = 16;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) { return std::uint32_t{load16(p)} << 16 | load16(p + 2); }
void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
    store16(p, static_cast<std::uint16_t>(v >> 16));
    store16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t loadLittle16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void storeLittle16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The pseudo-header's share of a TCP checksum: addresses, protocol and TCP length.
std::uint32_t pseudoHeaderSum(const std::uint8_t* packet, const tcpPacketLayout& layout, std::size_t tcpLength) {
    // The addresses are bytes 8..40 of an IPv6 header or 12..20 of an IPv4 header. The TCP length
    // enters as two 16-bit words, so 70000 adds 1 and 4464, and the result is left unfolded.
    auto addresses = layout.ipv6 ? std::span(packet + 8, 32) : std::span(packet + 12, 8);
    std::uint32_t sum = checksumAdd(0, addresses);
    return sum + tcpProtocol + static_cast<std::uint32_t>(tcpLength >> 16) + static_cast<std::uint16_t>(tcpLength);
}

// Sets an IPv4 header's checksum for its current fields.
void sealIpv4Header(std::uint8_t* header, std::size_t length) {
    store16(header + 10, 0);
    store16(header + 10, static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, std::span(header, length)))));
}

void storeIpLength(std::uint8_t* headers, const tcpPacketLayout& layout, std::size_t payloadLength) {
    if (layout.ipv6) {
        // IPv6 counts only what follows its fixed 40 bytes, so 60 bytes of headers and 1000 of
        // payload give 1020. IPv4's total length covers everything and changes the header
        // checksum, so the header is resealed.
        store16(headers + 4, static_cast<std::uint16_t>(layout.headerLength - 40 + payloadLength));
    } else {
        store16(headers + 2, static_cast<std::uint16_t>(layout.headerLength + payloadLength));
        sealIpv4Header(headers, layout.ipHeaderLength);
    }
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

}  // namespace

virtioHeader decodeVirtioHeader(std::span<const std::uint8_t, virtioHeaderSize> bytes) {
    const auto* p = bytes.data();
    return {p[0], p[1], loadLittle16(p + 2), loadLittle16(p + 4), loadLittle16(p + 6), loadLittle16(p + 8)};
}

void encodeVirtioHeader(const virtioHeader& header, std::span<std::uint8_t, virtioHeaderSize> bytes) {
    auto* p = bytes.data();
    p[0] = header.flags;
    p[1] = header.gsoType;
    storeLittle16(p + 2, header.hdrLen);
    storeLittle16(p + 4, header.gsoSize);
    storeLittle16(p + 6, header.csumStart);
    storeLittle16(p + 8, header.csumOffset);
}

std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // Eight bytes at a time: the two 32-bit halves of a big-endian word add up to the same
    // ones-complement sum as its four 16-bit words, since 2^16 is 1 modulo 0xFFFF.
    std::uint64_t acc = sum;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
        acc += (word >> 32) + (word & 0xFFFFFFFFu);
    }
    for (; n >= 2; p += 2, n -= 2) acc += load16(p);
    // An odd last byte counts as a high byte, so 0xAB adds 0xAB00. Carries are folded back, so the
    // result can be passed in again to continue the sum over more bytes.
    if (n == 1) acc += std::uint32_t{p[0]} << 8;
    while (acc >> 16) acc = (acc & 0xFFFFu) + (acc >> 16);
    return static_cast<std::uint32_t>(acc);
}

std::uint16_t checksumFold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

bool completeChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
    // Fails without writing when start is past the end or the two-byte field at start + offset
    // does not fit. start is checked first so the subtraction cannot wrap.
    if (start > packet.size() || offset + 2 > packet.size() - start) return false;
    // The sum runs from start to the end with the field included. A pseudo-header sum already
    // stored there, as superPacketHeaders does, is therefore counted.
    auto value = static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, packet.subspan(start))));
    // In UDP's checksum field zero means "none": the same sum is sent as 0xFFFF.
    constexpr std::size_t udpChecksumAt = 6;
    // Offset 6 is taken to be UDP's field; a TCP checksum sits at offset 16.
    if (value == 0 && offset == udpChecksumAt) value = 0xFFFF;
    store16(packet.data() + start + offset, value);
    return true;
}

std::optional<tcpPacketLayout> tcpLayout(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const std::uint8_t* p = packet.data();
    tcpPacketLayout layout;
    std::size_t ipLength;
    switch (p[0] >> 4) {
    case 4:
        if (packet.size() < 20) return std::nullopt;
        // IHL counts 32-bit words, so 0x45 gives 20 bytes.
        layout.ipHeaderLength = std::size_t{p[0] & 0x0Fu} * 4;
        // more fragments or a fragment offset: only a whole packet has a TCP header
        if (layout.ipHeaderLength < 20 || p[9] != tcpProtocol || (load16(p + 6) & 0x3FFF) != 0) return std::nullopt;
        ipLength = load16(p + 2);
        break;
    case 6:
        // Extension headers before TCP are not followed, so such packets are rejected.
        if (packet.size() < 40 || p[6] != tcpProtocol) return std::nullopt;
        layout.ipv6 = true;
        layout.ipHeaderLength = 40;
        ipLength = 40 + std::size_t{load16(p + 4)};
        break;
    default:
        return std::nullopt;
    }
    // The IP length the header states must equal the buffer exactly, so padded or truncated
    // packets are rejected.
    if (ipLength != packet.size() || packet.size() < layout.ipHeaderLength + 20) return std::nullopt;
    // The data offset is the top nibble in 32-bit words, so 0x80 gives 32 bytes, options included.
    std::size_t tcpHeaderLength = std::size_t{p[layout.ipHeaderLength + 12]} >> 4 << 2;
    layout.headerLength = layout.ipHeaderLength + tcpHeaderLength;
    if (tcpHeaderLength < 20 || layout.headerLength > packet.size()) return std::nullopt;
    layout.payloadLength = packet.size() - layout.headerLength;
    return layout;
}

// Headers are copied, but the payload stays a view into superPacket, which must outlive the
// segmenter unless keepRest moves it. An empty payload or a zero gsoSize gives no segmenter.
std::optional<tcpSegmenter> tcpSegmenter::start(std::span<const std::uint8_t> superPacket, std::uint16_t gsoSize) {
    auto layout = tcpLayout(superPacket);
    if (!layout || layout->payloadLength == 0 || gsoSize == 0) return std::nullopt;
    tcpSegmenter s;
    std::copy_n(superPacket.begin(), layout->headerLength, s.headers_.begin());
    s.layout_ = *layout;
    s.payload_ = superPacket.subspan(layout->headerLength);
    s.gsoSize_ = gsoSize;
    return s;
}

std::size_t tcpSegmenter::next(std::span<std::uint8_t> out) {
    // Each piece is gsoSize long except the last: 3000 bytes at gsoSize 1400 give 1400, 1400 and
    // 200.
    std::size_t length = std::min<std::size_t>(gsoSize_, payload_.size());
    bool last = length == payload_.size();
    std::array<std::uint8_t, maxTcpHeaders> headers = headers_;
    std::uint8_t* tcp = headers.data() + layout_.ipHeaderLength;

    // For each segment, the IPv4 ID rises by the segment index and the sequence number by the
    // bytes already sent, both wrapping. FIN and PSH stay only on the last segment, and CWR only
    // on the first.
    if (!layout_.ipv6) store16(headers.data() + 4, static_cast<std::uint16_t>(load16(headers.data() + 4) + index_));
    storeIpLength(headers.data(), layout_, length);
    store32(tcp + 4, load32(tcp + 4) + sent_);
    if (!last) tcp[tcpFlagsAt] &= static_cast<std::uint8_t>(~(tcpFin | tcpPsh));
    if (index_ > 0) tcp[tcpFlagsAt] &= static_cast<std::uint8_t>(~tcpCwr);
    std::size_t tcpHeaderLength = layout_.headerLength - layout_.ipHeaderLength;
    store16(tcp + tcpChecksumAt, 0);
    std::uint32_t sum = pseudoHeaderSum(headers.data(), layout_, tcpHeaderLength + length);
    sum = checksumAdd(sum, std::span(tcp, tcpHeaderLength));
    sum = checksumAdd(sum, payload_.first(length));
    store16(tcp + tcpChecksumAt, static_cast<std::uint16_t>(~checksumFold(sum)));

    // If out is too small, the segment is truncated, headers first. payload_ still advances by the
    // whole piece, and the return value counts only the bytes actually written.
    std::size_t headerPart = std::min(out.size(), layout_.headerLength);
    std::copy_n(headers.begin(), headerPart, out.begin());
    std::size_t payloadPart = std::min(out.size() - headerPart, length);
    // memmove allows out to overlap the payload, and the copy is skipped when the payload already
    // stands where it belongs.
    if (out.data() + headerPart != payload_.data()) std::memmove(out.data() + headerPart, payload_.data(), payloadPart);

    payload_ = payload_.subspan(length);
    sent_ += static_cast<std::uint32_t>(length);
    ++index_;
    return headerPart + payloadPart;
}

// Moves the unsent payload into storage, which must hold payload_.size() bytes, and points the
// segmenter at it so the original buffer can be reused.
void tcpSegmenter::keepRest(std::span<std::uint8_t> storage) {
    std::memmove(storage.data(), payload_.data(), payload_.size());
    payload_ = storage.first(payload_.size());
}

namespace {

// A segment that may join others: ACK set, PSH at most, carrying data, no IP options,
// and both checksums right, so a wrong one is never hidden under the super-packet's.
bool mergeableSegment(std::span<const std::uint8_t> packet, const tcpPacketLayout& layout) {
    const std::uint8_t* tcp = packet.data() + layout.ipHeaderLength;
    std::uint8_t flags = tcp[tcpFlagsAt];
    // Apart from PSH, the flags must be exactly ACK. So 0x18 passes, while 0x11 (with FIN) fails,
    // as does any segment with SYN, RST, URG, ECE or CWR set.
    if ((flags & ~tcpPsh) != tcpAck || layout.payloadLength == 0) return false;
    // A correct IPv4 header, its own checksum included, sums to 0xFFFF; the TCP check below works
    // the same way.
    if (!layout.ipv6 && (layout.ipHeaderLength != 20 || checksumFold(checksumAdd(0, packet.first(20))) != 0xFFFF)) {
        return false;
    }
    std::size_t tcpLength = packet.size() - layout.ipHeaderLength;
    std::uint32_t sum = pseudoHeaderSum(packet.data(), layout, tcpLength);
    return checksumFold(checksumAdd(sum, packet.subspan(layout.ipHeaderLength))) == 0xFFFF;
}

// Two packets share a flow when they have the same IP version, address pair and port pair (the
// first four TCP bytes), compared in one direction only.
bool sameFlow(std::span<const std::uint8_t> a, const tcpPacketLayout& la, std::span<const std::uint8_t> b,
              const tcpPacketLayout& lb) {
    if (la.ipv6 != lb.ipv6) return false;
    bool sameAddresses = la.ipv6 ? sameBytes(a, b, 8, 40) : sameBytes(a, b, 12, 20);
    return sameAddresses && std::equal(a.begin() + la.ipHeaderLength, a.begin() + la.ipHeaderLength + 4,
                                       b.begin() + lb.ipHeaderLength);
}

// Everything the super-packet's header says for all its segments is the same in both:
// IP version, traffic class, flow label or don't-fragment, TTL, addresses; ports, ACK
// number, header length, window and options.
bool sameHeaders(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const tcpPacketLayout& layout) {
    // Excluded from the comparison, because they differ per segment: IPv4 total length, ID and
    // checksum; IPv6 payload length; and the TCP sequence number, flags, checksum and urgent
    // pointer.
    bool sameIp = layout.ipv6 ? sameBytes(a, b, 0, 4) && sameBytes(a, b, 6, 40)
                              : sameBytes(a, b, 0, 2) && sameBytes(a, b, 6, 10) && sameBytes(a, b, 12, 20);
    std::size_t tcp = layout.ipHeaderLength;
    return sameIp && sameBytes(a, b, tcp, tcp + 4) && sameBytes(a, b, tcp + 8, tcp + 13) &&
           sameBytes(a, b, tcp + 14, tcp + 16) && sameBytes(a, b, tcp + 20, layout.headerLength);
}

std::uint32_t sequenceNumber(std::span<const std::uint8_t> packet, const tcpPacketLayout& layout) {
    return load32(packet.data() + layout.ipHeaderLength + 4);
}

bool pushed(std::span<const std::uint8_t> packet, const tcpPacketLayout& layout) {
    return (packet[layout.ipHeaderLength + tcpFlagsAt] & tcpPsh) != 0;
}

}  // namespace

// Each call starts from empty state and assigns every packet, in order, to exactly one group.
// next_ chains each group's members from first to last, and the returned span refers to groups_.
std::span<const writeGroup> tcpCoalescer::plan(std::span<const std::span<const std::uint8_t>> packets) {
    groups_.clear();
    layouts_.assign(packets.size(), std::nullopt);
    next_.assign(packets.size(), npos);
    openCount_ = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        layouts_[i] = tcpLayout(packets[i]);
        std::size_t flowGroup = layouts_[i] ? openGroupOf(packets, i) : npos;
        bool mergeable = layouts_[i] && mergeableSegment(packets[i], *layouts_[i]);
        if (mergeable && flowGroup != npos && canAppend(groups_[flowGroup], packets, i)) {
            writeGroup& g = groups_[flowGroup];
            next_[g.last] = i;
            g.last = i;
            ++g.segments;
            g.payloadLength += layouts_[i]->payloadLength;
            continue;
        }
        // A packet of the flow that cannot join ends its open group, so nothing later
        // in the flow overtakes it.
        if (flowGroup != npos) close(flowGroup);
        // A packet that cannot be merged starts a group of its own with payload 0 and is never
        // opened, so nothing joins it.
        groups_.push_back({i, i, 1, mergeable ? layouts_[i]->payloadLength : 0});
        if (mergeable) open(groups_.size() - 1);
    }
    return groups_;
}

std::size_t tcpCoalescer::openGroupOf(std::span<const std::span<const std::uint8_t>> packets,
                                      std::size_t index) const {
    for (std::size_t k = 0; k < openCount_; ++k) {
        std::size_t first = groups_[open_[k]].first;
        if (sameFlow(packets[first], *layouts_[first], packets[index], *layouts_[index])) return open_[k];
    }
    return npos;
}

void tcpCoalescer::close(std::size_t group) {
    auto end = open_.begin() + static_cast<std::ptrdiff_t>(openCount_);
    // std::remove keeps the remaining groups in order, so open_[0] stays the oldest open group.
    openCount_ = static_cast<std::size_t>(std::remove(open_.begin(), end, group) - open_.begin());
}

void tcpCoalescer::open(std::size_t group) {
    if (openCount_ == maxOpenFlows) close(open_[0]);  // the oldest flow is written as it stands
    open_[openCount_++] = group;
}

// Payloads must be equal up to the group's last segment, so only that last one may be shorter.
// With 1400, 1400 and then 800, the 800 joins, and afterwards nothing more can, because last and
// first now differ. The candidate must also continue the byte stream exactly, must not follow a
// PSH, and must keep the super-packet within 65535 bytes.
bool tcpCoalescer::canAppend(const writeGroup& group, std::span<const std::span<const std::uint8_t>> packets,
                             std::size_t index) const {
    const auto& first = *layouts_[group.first];
    const auto& last = *layouts_[group.last];
    const auto& candidate = *layouts_[index];
    auto lastPacket = packets[group.last];
    return group.segments < maxSegments && candidate.headerLength == first.headerLength &&
           last.payloadLength == first.payloadLength && candidate.payloadLength <= first.payloadLength &&
           !pushed(lastPacket, last) && sameHeaders(lastPacket, packets[index], first) &&
           // Sequence numbers count modulo 2^32.
           sequenceNumber(packets[index], candidate) ==
               static_cast<std::uint32_t>(sequenceNumber(lastPacket, last) + last.payloadLength) &&
           first.headerLength + group.payloadLength + candidate.payloadLength <= 65535;
}

// Builds the group's headers from its first packet, with the last packet's flags and the IP length
// of the whole payload, and returns their length. gsoSize is the first segment's payload, which
// canAppend makes the size of every segment but the last.
std::size_t tcpCoalescer::superPacketHeaders(const writeGroup& group,
                                             std::span<const std::span<const std::uint8_t>> packets,
                                             std::span<std::uint8_t, virtioHeaderSize> virtio,
                                             std::span<std::uint8_t, maxTcpHeaders> headers) const {
    const auto& layout = *layouts_[group.first];
    std::copy_n(packets[group.first].begin(), layout.headerLength, headers.begin());
    std::uint8_t* tcp = headers.data() + layout.ipHeaderLength;
    tcp[tcpFlagsAt] = packets[group.last][layout.ipHeaderLength + tcpFlagsAt];  // PSH as the last has it
    storeIpLength(headers.data(), layout, group.payloadLength);
    // The device completes the checksum of each segment from the pseudo-header's sum.
    std::size_t tcpLength = layout.headerLength - layout.ipHeaderLength + group.payloadLength;
    // The value is stored folded but not inverted. The device adds each segment's bytes to it and
    // inverts the result, as completeChecksum does.
    store16(tcp + tcpChecksumAt, checksumFold(pseudoHeaderSum(headers.data(), layout, tcpLength)));
    encodeVirtioHeader({.flags = virtioNeedsCsum,
                        .gsoType = layout.ipv6 ? virtioGsoTcp6 : virtioGsoTcp4,
                        .hdrLen = static_cast<std::uint16_t>(layout.headerLength),
                        .gsoSize = static_cast<std::uint16_t>(layout.payloadLength),
                        .csumStart = static_cast<std::uint16_t>(layout.ipHeaderLength),
                        .csumOffset = tcpChecksumAt},
                       virtio);
    return layout.headerLength;
}

}  // namespace varux
