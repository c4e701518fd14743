// What the coordinator request is built from: the selector and the coordinator's
// base URL taken from the configured server URL, which may come from a saved file.
#include <cstdint>
#include <string_view>

#include "base/url.h"
#include "discovery/coordinator.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    std::string_view serverURL(reinterpret_cast<const char*>(data), size);

    std::string selector = extractSelector(serverURL);
    fuzz::require(!selector.empty() && selector.find('/') == std::string::npos, "the selector is one path segment");

    std::string base = resolveCoordinatorBase(serverURL);
    if (base.empty()) return 0;
    auto url = parseUrl(base);
    fuzz::require(url && !url->host.empty(), "the coordinator base parses back with its host");
    fuzz::require(!fuzz::hasControlOrSpace(url->hostname()), "the coordinator host has no control characters");
    return 0;
}
