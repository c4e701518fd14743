// The node's command line.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace varux {

struct NodeOptions {
    std::string listenHost = "0.0.0.0";
    unsigned short listenPort = 8080;  // 0 picks a free port, printed as "port N"
    std::string tunName = "varux-node0";
    int mtu = 1400;
    bool e2ee = true;
    std::optional<std::string> token;  // when set, the only token accepted
};

inline constexpr const char* nodeUsage =
    "usage: varux-node [--listen HOST:PORT] [--tun NAME] [--mtu N] [--no-e2ee] [--token TOKEN]";

Result<NodeOptions> parseNodeOptions(std::span<char*> args);

}  // namespace varux
