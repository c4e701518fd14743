// The replies a proxy sends while a tunnel through it opens, judged without any
// I/O: every byte a proxy sends during the set-up is checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace varux {

// A proxy's reply to CONNECT is small; a longer head is not a proxy we can talk to.
inline constexpr std::size_t maxConnectReplyHead = 64 * 1024;

// The head of the reply to HTTP CONNECT: status line and header fields, up to
// and including the empty line. Only 200 opens the tunnel; any other status
// fails with its code and reason.
Result<void> checkConnectReply(std::string_view head);

// SOCKS5. The proxy's choice among the offered authentication methods: true when
// it asks for user name and password (only acceptable when we offered them).
Result<bool> socksWantsPassword(std::span<const std::uint8_t, 2> choice, bool offeredPassword);

Result<void> checkSocksPasswordReply(std::span<const std::uint8_t, 2> reply);

// The CONNECT reply is read as its first bytes (version, reply code, reserved,
// address type, first address byte), which tell the length of the whole reply.
inline constexpr std::size_t socksReplyHeadSize = 5;
Result<std::size_t> socksConnectReplySize(std::span<const std::uint8_t, socksReplyHeadSize> head);

}  // namespace varux
