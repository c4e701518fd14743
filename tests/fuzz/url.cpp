// The URL parser and reference resolution (a redirect's Location against the URL
// it came from). A host with control characters or spaces is never accepted: it
// would reach a request line or a Host header.
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/url.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    FuzzedDataProvider input(data, size);
    std::string base = input.ConsumeRandomLengthString();
    std::string reference = input.ConsumeRemainingBytesAsString();

    auto url = parseUrl(base);
    if (!url) return 0;
    fuzz::require(!fuzz::hasControlOrSpace(url->hostname()), "a parsed host has no control characters");
    (void)url->toString();
    (void)url->requestTarget();
    (void)url->port();
    (void)url->userName();
    (void)url->password();
    if (auto resolved = resolveReference(*url, reference))
        fuzz::require(!fuzz::hasControlOrSpace(resolved->hostname()), "a resolved host has no control characters");
    return 0;
}
