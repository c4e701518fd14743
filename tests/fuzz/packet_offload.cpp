// The tunnel device's packet arithmetic on packets from the peer. The input is a
// segment size (two bytes) and a run of packets, each a two-byte length and its bytes.
// Splitting any packet hands out exactly its payload in segments that parse as TCP
// packets; every packet is written exactly once, in groups that keep their order;
// and a merged group splits back into its own segments' payloads and sequence numbers.
#include <cstdint>
#include <span>
#include <vector>

#include "netcfg/packet_offload.h"
#include "checks.h"

namespace {

using namespace varux;
using bytes = std::vector<std::uint8_t>;

std::uint32_t sequenceOf(std::span<const std::uint8_t> packet, const tcpPacketLayout& layout) {
    const std::uint8_t* p = packet.data() + layout.ipHeaderLength + 4;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Every segment of the packet, each checked to be a whole TCP packet of at most one segment's payload.
std::vector<bytes> split(std::span<const std::uint8_t> packet, std::uint16_t gsoSize) {
    std::vector<bytes> out;
    auto segments = tcpSegmenter::start(packet, gsoSize);
    while (segments && !segments->done()) {
        bytes segment(65535);
        segment.resize(segments->next(segment));
        auto layout = tcpLayout(segment);
        fuzz::require(layout.has_value(), "a segment is a TCP packet");
        fuzz::require(layout->payloadLength > 0 && layout->payloadLength <= gsoSize, "a segment carries one share");
        out.push_back(std::move(segment));
    }
    return out;
}

bytes payloadOf(const bytes& packet) { return bytes(packet.begin() + tcpLayout(packet)->headerLength, packet.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto gsoSize = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    std::vector<bytes> owned;
    for (size_t at = 2; at + 2 <= size;) {
        size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        owned.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    std::vector<std::span<const std::uint8_t>> packets(owned.begin(), owned.end());

    for (auto packet : packets) {
        auto segments = split(packet, gsoSize);
        if (segments.empty()) continue;
        bytes joined;
        for (const auto& s : segments) {
            auto payload = payloadOf(s);
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        fuzz::require(joined == bytes(packet.begin() + tcpLayout(packet)->headerLength, packet.end()),
                      "the segments carry the payload as it was");
    }

    tcpCoalescer coalescer;
    auto groups = coalescer.plan(packets);
    std::vector<int> written(packets.size(), 0);
    size_t previousFirst = 0;
    for (const auto& group : groups) {
        fuzz::require(&group == groups.data() || group.first > previousFirst, "groups in the order they started");
        previousFirst = group.first;
        std::vector<size_t> members;
        for (size_t k = group.first; k != tcpCoalescer::npos; k = coalescer.nextInGroup(k)) {
            fuzz::require(members.empty() || k > members.back(), "a group keeps its packets' order");
            members.push_back(k);
            ++written[k];
        }
        fuzz::require(members.size() == group.segments && members.back() == group.last, "the group's count");
        if (members.size() == 1) continue;

        bytes virtio(virtioHeaderSize), headers(maxTcpHeaders);
        size_t headerLength = coalescer.superPacketHeaders(
            group, packets, std::span<std::uint8_t, virtioHeaderSize>(virtio.data(), virtioHeaderSize),
            std::span<std::uint8_t, maxTcpHeaders>(headers.data(), maxTcpHeaders));
        bytes superPacket(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(headerLength));
        for (size_t k : members) {
            superPacket.insert(superPacket.end(), packets[k].begin() + static_cast<std::ptrdiff_t>(headerLength),
                               packets[k].end());
        }
        auto header = decodeVirtioHeader(std::span<const std::uint8_t, virtioHeaderSize>(virtio.data(), 10));
        auto segments = split(superPacket, header.gsoSize);
        fuzz::require(segments.size() == members.size(), "a super-packet splits into its segments");
        for (size_t i = 0; i < members.size(); ++i) {
            auto member = packets[members[i]];
            fuzz::require(payloadOf(segments[i]) == bytes(member.begin() + static_cast<std::ptrdiff_t>(headerLength),
                                                          member.end()),
                          "each segment's payload comes back");
            fuzz::require(sequenceOf(segments[i], *tcpLayout(segments[i])) == sequenceOf(member, *tcpLayout(member)),
                          "each segment's sequence number comes back");
        }
    }
    fuzz::require(std::all_of(written.begin(), written.end(), [](int n) { return n == 1; }),
                  "every packet is written once");
    return 0;
}
