/*
 * Turns the argument list into nodeOptions. parseNodeOptions walks the arguments left to right and
 * handles the two valueless flags itself. Every other known flag is passed, with the argument
 * after it, to applyValue, which picks integer, listen-address or plain string parsing by the
 * flag's name. A help flag returns at once, skipping later arguments and the required-option
 * checks. After the loop it checks that --tokens was given and that --cert and --key come
 * together.
 */
#include "node_options.h"

#include <charconv>
#include <set>
#include <string_view>

namespace varux {
namespace {

// Flags that consume the next argument; a flag neither handled before this lookup nor listed here
// is rejected as unknown.
const std::set<std::string_view> valueFlags = {"--tokens", "--listen", "--cert", "--key",
                                               "--pool",   "--max-connections", "--tun", "--mtu"};

// Accepts only a whole-string decimal integer within [low, high]. Given "80x", end stops short of
// the text's end; an out-of-int-range value sets ec. Both fail with the same message.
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
Result<void> parseListen(std::string_view text, nodeOptions& out) {
    // Splits at the last colon so an IPv6 literal's colons stay in the host: "[::1]:443" gives
    // host "[::1]" and port 443. A leading colon, meaning an empty host, is rejected.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail("--listen: want HOST:PORT, got \"" + std::string(text) + "\"");
    auto port = parseInt("--listen", text.substr(colon + 1), 0, 65535);
    if (!port) return fail(port.error());
    std::string_view host = text.substr(0, colon);
    // Brackets are stripped only when both are present, so "[::1]" is stored as "::1", the form
    // make_address takes.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.listenHost = std::string(host);
    out.listenPort = static_cast<unsigned short>(*port);
    return {};
}

Result<void> applyValue(std::string_view flag, std::string_view value, nodeOptions& opts) {
    // Empty values fail for every value flag before dispatch.
    if (value.empty()) return fail(std::string(flag) + ": must not be empty");
    if (flag == "--listen") return parseListen(value, opts);
    if (flag == "--mtu" || flag == "--max-connections") {
        // MTU must lie in 576..65535 and the connection limit in 1..65535.
        auto number = flag == "--mtu" ? parseInt(flag, value, 576, 65535) : parseInt(flag, value, 1, 65535);
        if (!number) return fail(number.error());
        (flag == "--mtu" ? opts.mtu : opts.maxConnections) = *number;
        return {};
    }
    // Every value flag not matched above lands here, and the final arm catches whatever is left.
    // Because valueFlags was checked first, only --tun reaches it.
    std::string& target = flag == "--tokens" ? opts.tokensFile
                          : flag == "--cert" ? opts.certFile
                          : flag == "--key"  ? opts.keyFile
                          : flag == "--pool" ? opts.pool
                                             : opts.tunName;
    target = std::string(value);
    return {};
}

}  // namespace

Result<nodeOptions> parseNodeOptions(std::span<char*> args) {
    nodeOptions opts;
    // A flag given twice keeps its last value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view flag = args[i];
        if (flag == "-h" || flag == "--help") {
            opts.help = true;
            return opts;
        }
        if (flag == "--no-e2ee") {
            opts.e2ee = false;
            continue;
        }
        if (!valueFlags.contains(flag)) return fail("unknown option: " + std::string(flag));
        if (i + 1 >= args.size()) return fail(std::string(flag) + ": missing value");
        // The ++i consumes the value, so the loop resumes at the argument after it.
        if (auto ok = applyValue(flag, args[++i], opts); !ok) return fail(ok.error());
    }
    if (opts.tokensFile.empty()) return fail("--tokens: required");
    if (opts.certFile.empty() != opts.keyFile.empty()) return fail("--cert and --key: give both or neither");
    return opts;
}

}  // namespace varux
