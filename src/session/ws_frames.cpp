/*
 * Builds and parses RFC 6455 frames. appendMessage splits a message into frames of at most
 * fragmentSize bytes, masking each with a fresh key from maskSource when one is given, as the
 * client must. frameReader owns one growing buffer: the caller takes readSpace, reads into it and
 * commits the count; next() then parses whole frames from the unparsed bytes, unmasks them in
 * place and returns message, ping, pong, close or failure events. Unfragmented payloads are spans
 * into that buffer and stay valid only until readSpace moves or regrows it; fragmented messages
 * are copied into assembled_.
 */
#include "session/ws_frames.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varux::wsFrames {
namespace {

constexpr std::uint8_t finBit = 0x80;
constexpr std::uint8_t reservedBits = 0x70;
constexpr std::uint8_t maskBit = 0x80;
constexpr std::size_t maxControlPayload = 125;

// Opcodes 8 and above (close, ping, pong) are control frames; isKnown accepts only these and 0 to
// 2, so the reserved opcodes fail the connection.
bool isControl(opcode type) { return static_cast<std::uint8_t>(type) >= 8; }

bool isKnown(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a close frame may carry on the wire.
bool isValidCloseCode(std::uint16_t code) {
    // 1004, 1005 and 1006 are reserved and must never appear in a close frame, so a received 1005
    // is a protocol error.
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// dst = src masked with key (the same operation unmasks); dst may be src. Eight bytes
// at a time: masking is the one pass over every byte the client sends.
void maskBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::array<std::uint8_t, 4>& key) {
    // The key is repeated to fill a 64-bit word; the word loop steps by 8, so the tail starts at a
    // multiple of 4 and key[i & 3] keeps the same phase. With n = 11, bytes 0 to 7 go as one word
    // and bytes 8, 9 and 10 take key[0], key[1] and key[2].
    const std::uint8_t twice[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::uint64_t key8;
    std::memcpy(&key8, twice, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, src + i, 8);
        word ^= key8;
        std::memcpy(dst + i, &word, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

// Copies payload behind the header, masked when a key is given: one pass either way.
void appendFrame(std::vector<std::uint8_t>& out, std::uint8_t first, std::span<const std::uint8_t> payload,
                 maskSource* masks) {
    std::size_t n = payload.size();
    std::uint8_t second = masks != nullptr ? maskBit : 0;
    out.push_back(first);
    // Lengths under 126 fit in the second byte; 126 announces a 16-bit length and 127 a 64-bit
    // one, both big-endian. A 300-byte payload gives 126, 0x01, 0x2C.
    if (n < 126) {
        out.push_back(second | static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(second | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(second | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    if (masks == nullptr) {
        out.insert(out.end(), payload.begin(), payload.end());
        return;
    }
    // The four key bytes precede the payload, which is written masked straight into the output.
    auto key = masks->next();
    out.insert(out.end(), key.begin(), key.end());
    std::size_t at = out.size();
    out.resize(at + n);
    maskBytes(out.data() + at, payload.data(), n, key);
}

event makeEvent(event::kind what, opcode type, std::span<std::uint8_t> payload) {
    event e;
    e.what = what;
    e.type = type;
    e.payload = payload;
    return e;
}

}  // namespace

std::array<std::uint8_t, 4> maskSource::next() {
    // Keys are cut from a block of random bytes refilled when used up; a failing random source
    // throws out of appendMessage.
    if (used_ == block_.size()) {
        if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1) {
            throw std::runtime_error("random source failed");
        }
        used_ = 0;
    }
    std::array<std::uint8_t, 4> key{};
    std::memcpy(key.data(), block_.data() + used_, key.size());
    used_ += key.size();
    return key;
}

void appendMessage(std::vector<std::uint8_t>& out, opcode type, std::span<const std::uint8_t> payload,
                   maskSource* masks) {
    std::uint8_t op = static_cast<std::uint8_t>(type);
    // The loop runs at least once, so an empty payload still becomes one frame with FIN set. Only
    // the first frame carries the message's opcode and only the last carries FIN.
    do {
        auto part = payload.first(std::min(payload.size(), fragmentSize));
        payload = payload.subspan(part.size());
        appendFrame(out, static_cast<std::uint8_t>((payload.empty() ? finBit : 0) | op), part, masks);
        op = static_cast<std::uint8_t>(opcode::Continuation);
    } while (!payload.empty());
}

frameReader::frameReader(role side, std::size_t readSize) : side_(side), readSize_(readSize) {}

std::span<std::uint8_t> frameReader::readSpace() {
    // Compacting moves the unparsed bytes to the front, which shifts any payload span handed out
    // earlier.
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // The free space offered is at least half a readSize past the data, or as much as the frame
    // that was too short last time needs. With readSize 65536, end_ 10 and no pending frame, want
    // is 32778 and a smaller buffer grows to 65536.
    std::size_t want = std::max(end_ + readSize_ / 2, wanted_);
    if (buf_.size() < want) buf_.resize(std::max(want, readSize_));
    return std::span(buf_).subspan(end_);
}

void frameReader::commit(std::size_t n) { end_ += n; }

std::span<std::uint8_t> frameReader::unparsed() { return std::span(buf_).subspan(start_, end_ - start_); }

// Clamped, so discarding more than is unparsed just empties it.
void frameReader::discard(std::size_t n) { start_ += std::min(n, end_ - start_); }

std::optional<event> frameReader::failWith(std::uint16_t code, std::string text) {
    // failed_ latches: every later next() returns nothing.
    failed_ = true;
    event e = makeEvent(event::kind::failure, opcode::Close, {});
    e.closeCode = code;
    e.text = std::move(text);
    return e;
}

std::optional<event> frameReader::next() {
    if (failed_) return std::nullopt;
    for (;;) {
        auto bytes = unparsed();
        // An incomplete header consumes nothing; the next call parses again from the same start.
        if (bytes.size() < 2) return std::nullopt;
        std::uint8_t first = bytes[0], second = bytes[1];
        std::uint8_t op = first & 0x0F;
        bool fin = (first & finBit) != 0;
        bool masked = (second & maskBit) != 0;
        if ((first & reservedBits) != 0) return failWith(protocolError, "websocket: reserved bits set");
        if (!isKnown(op)) return failWith(protocolError, "websocket: unknown opcode " + std::to_string(op));
        // Frames from a client must be masked and frames from a server must not.
        if (masked != (side_ == role::server)) {
            return failWith(protocolError, masked ? "websocket: masked frame from the server"
                                                  : "websocket: unmasked frame from the client");
        }
        auto type = static_cast<opcode>(op);
        std::size_t headerSize = 2;
        std::uint64_t length = second & 0x7F;
        if (length >= 126) {
            std::size_t extra = length == 126 ? 2 : 8;
            if (bytes.size() < 2 + extra) return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[2 + i];
            headerSize += extra;
        }
        if (isControl(type) && (!fin || length > maxControlPayload)) {
            return failWith(protocolError, "websocket: fragmented or oversized control frame");
        }
        // Bytes already assembled for a fragmented data message count toward the limit; a control
        // frame between its fragments does not.
        std::size_t inMessage = fragmented_ && !isControl(type) ? assembled_.size() : 0;
        if (length > maxMessageSize - inMessage) {
            return failWith(messageTooBig, "websocket: message larger than the 1 MiB limit");
        }
        if (masked) headerSize += 4;
        std::size_t frameSize = headerSize + static_cast<std::size_t>(length);
        // wanted_ records the full frame size so readSpace grows the buffer enough to hold it.
        if (bytes.size() < frameSize) {
            wanted_ = frameSize;
            return std::nullopt;
        }
        wanted_ = 0;
        auto payload = bytes.subspan(headerSize, static_cast<std::size_t>(length));
        if (masked) {
            std::array<std::uint8_t, 4> key{};
            std::memcpy(key.data(), bytes.data() + headerSize - 4, 4);
            // Unmasked in place, which is why payload spans are mutable.
            maskBytes(payload.data(), payload.data(), payload.size(), key);
        }
        // The frame is consumed before dispatch, so a failure below does not reparse it.
        start_ += frameSize;

        if (isControl(type)) return controlFrame(type, payload);
        if (type == opcode::Continuation) {
            if (!fragmented_) return failWith(protocolError, "websocket: continuation frame without a message");
            assembled_.insert(assembled_.end(), payload.begin(), payload.end());
            // A non-final continuation returns nothing and the loop goes on to the next frame.
            if (!fin) continue;
            // The event's payload is assembled_ itself, overwritten when the next fragmented
            // message starts.
            event e = makeEvent(event::kind::message, *fragmented_, assembled_);
            e.assembled = true;
            fragmented_.reset();
            return e;
        }
        if (fragmented_) return failWith(protocolError, "websocket: new message inside a fragmented one");
        if (fin) return makeEvent(event::kind::message, type, payload);
        fragmented_ = type;
        assembled_.assign(payload.begin(), payload.end());
    }
}

std::optional<event> frameReader::controlFrame(opcode type, std::span<std::uint8_t> payload) {
    if (type == opcode::Ping) return makeEvent(event::kind::ping, type, payload);
    if (type == opcode::Pong) return makeEvent(event::kind::pong, type, payload);
    // An empty close payload leaves closeCode at 0, meaning no code; two or more bytes give a
    // big-endian code and the rest is the reason text.
    event e = makeEvent(event::kind::close, type, {});
    if (payload.size() == 1) return failWith(protocolError, "websocket: close frame of one byte");
    if (payload.size() >= 2) {
        e.closeCode = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
        if (!isValidCloseCode(e.closeCode)) {
            return failWith(protocolError, "websocket: invalid close code " + std::to_string(e.closeCode));
        }
        e.text.assign(payload.begin() + 2, payload.end());
    }
    return e;
}

}  // namespace varux::wsFrames
