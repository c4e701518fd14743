// The WebSocket upgrade (RFC 6455) of both ends, as text: the client's request and its
// check of the answer, and the server's answer to a request it accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varux {

// The longest response head the client reads before it gives up.
inline constexpr std::size_t maxUpgradeHead = 8192;

// 16 random bytes in base64, fresh for every dial.
Result<std::string> newWebSocketKey();
// The value the server proves it read the key with.
std::string webSocketAccept(std::string_view key);

std::string upgradeRequest(std::string_view hostHeader, std::string_view requestTarget, std::string_view key,
                           std::string_view userAgent);
// Where the response head ends in bytes (just past its blank line), once it has arrived.
std::optional<std::size_t> upgradeHeadEnd(std::span<const std::uint8_t> bytes);
// Accepts a 101 with the upgrade headers and the accept value that key asks for.
Result<void> checkUpgradeResponse(std::string_view head, std::string_view key);

std::string upgradeResponse(std::string_view key);

}  // namespace varux
