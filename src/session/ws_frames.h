// WebSocket framing (RFC 6455) for both ends of the carrier, without I/O: frames
// are appended to one buffer, so a whole batch of messages leaves in one write, and
// frames are parsed out of large reads, every complete one at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varux::wsFrames {

enum class opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The client masks every frame it sends and refuses masked frames; the server the other way round.
enum class role { client, server };

// Payloads longer than this leave as several frames.
inline constexpr std::size_t fragmentSize = 4096;
// Larger incoming messages end the connection before any memory is spent on them.
inline constexpr std::size_t maxMessageSize = 1 << 20;
// Close codes the framing itself sends.
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t messageTooBig = 1009;

// Random masking keys, drawn from the system's generator a block at a time.
class maskSource {
public:
    std::array<std::uint8_t, 4> next();

private:
    std::array<std::uint8_t, 256> block_{};
    std::size_t used_ = 256;
};

// Appends one message as frames of at most fragmentSize payload bytes: the first with
// the message's opcode, the rest continuations, FIN on the last. masks is null for the server.
void appendMessage(std::vector<std::uint8_t>& out, opcode type, std::span<const std::uint8_t> payload,
                   maskSource* masks);

// What the parser found next in the bytes read so far.
struct event {
    enum class kind {
        message,   // a whole Text or Binary message in payload
        ping,      // payload is the ping's, to be echoed in a pong
        pong,
        close,     // the peer's close: code (0 when it gave none) and reason
        failure,   // the peer broke the protocol: answer with closeCode, then fail with text
    };
    kind what = kind::message;
    opcode type = opcode::Binary;
    std::span<std::uint8_t> payload;
    std::uint16_t closeCode = 0;
    std::string text;  // the close reason, or what was wrong
    // The payload was copied together from fragments: it stays valid only until the next next().
    bool assembled = false;
};

// Parses frames out of one growing read buffer. Payloads of whole messages stay where
// they were read (unmasked in place); only fragmented messages are copied together.
// Spans handed out stay valid until the next readSpace().
class frameReader {
public:
    explicit frameReader(role side, std::size_t readSize = 256 * 1024);

    // Room for the next read: at least the read size, or a whole announced frame.
    // Moves the unparsed bytes to the front first.
    std::span<std::uint8_t> readSpace();
    void commit(std::size_t n);
    // Bytes read but not parsed yet, e.g. for the upgrade response in front of the frames.
    std::span<std::uint8_t> unparsed();
    void discard(std::size_t n);

    // The next event, or none until more bytes arrive. After a failure it stays failed.
    std::optional<event> next();

private:
    std::optional<event> failWith(std::uint16_t code, std::string text);
    std::optional<event> controlFrame(opcode type, std::span<std::uint8_t> payload);

    role side_;
    std::size_t readSize_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, end_ = 0;   // unparsed bytes are buf_[start_, end_)
    std::size_t wanted_ = 0;            // the size of a frame that is still arriving
    std::optional<opcode> fragmented_;  // the opcode of a message whose frames are arriving
    std::vector<std::uint8_t> assembled_;
    bool failed_ = false;
};

}  // namespace varux::wsFrames
