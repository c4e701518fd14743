// The command line, as any arguments (separated by NUL bytes in the input), and
// its merge with a saved configuration. Parsing ends either in options or in an
// exit with status 0 (help) or 2 (an error) and something to print.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    auto options = parseOptions("varux-vpn", args);
    if (!options) {
        fuzz::require(options.error().status == 0 || options.error().status == 2, "exit status is 0 or 2");
        fuzz::require(!options.error().output.empty(), "an exit says why");
        return 0;
    }
    persistedConfig saved{args.front(), args.back(), args.front()};
    (void)mergeSettings(*options, saved);
    (void)mergeSettings(*options, std::unexpected(Error("no saved configuration")));
    return 0;
}
