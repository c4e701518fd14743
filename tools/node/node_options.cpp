#include "node_options.h"

#include <charconv>
#include <string_view>

namespace varux {
namespace {

Result<int> parseInt(std::string_view flag, std::string_view text, int low, int high) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return fail(std::string(flag) + ": not a number from " + std::to_string(low) + " to " +
                    std::to_string(high) + ": \"" + std::string(text) + "\"");
    }
    return value;
}

// HOST:PORT, the host possibly an IPv6 literal in brackets.
Result<void> parseListen(std::string_view text, NodeOptions& out) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail("--listen: want HOST:PORT, got \"" + std::string(text) + "\"");
    auto port = parseInt("--listen", text.substr(colon + 1), 0, 65535);
    if (!port) return fail(port.error());
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.listenHost = std::string(host);
    out.listenPort = static_cast<unsigned short>(*port);
    return {};
}

}  // namespace

Result<NodeOptions> parseNodeOptions(std::span<char*> args) {
    NodeOptions opts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view flag = args[i];
        if (flag == "--no-e2ee") {
            opts.e2ee = false;
            continue;
        }
        if (flag != "--listen" && flag != "--tun" && flag != "--mtu" && flag != "--token") {
            return fail("unknown option: " + std::string(flag));
        }
        if (i + 1 >= args.size()) return fail(std::string(flag) + ": missing value");
        std::string_view value = args[++i];
        if (flag == "--listen") {
            if (auto ok = parseListen(value, opts); !ok) return fail(ok.error());
        } else if (flag == "--tun") {
            opts.tunName = std::string(value);
        } else if (flag == "--mtu") {
            auto mtu = parseInt(flag, value, 576, 65535);
            if (!mtu) return fail(mtu.error());
            opts.mtu = *mtu;
        } else {  // --token
            if (value.empty()) return fail("--token: must not be empty");
            opts.token = std::string(value);
        }
    }
    return opts;
}

}  // namespace varux
