// The terminal's key decoder. Reads may cut the input anywhere: fed in pieces
// (the cuts taken from the input), the keys are the same as when fed whole. Once
// input goes quiet every byte is used, so nothing waits forever.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "tui/keys.h"
#include "checks.h"

namespace {

using namespace varux::tui;

auto fields(const keyMsg& k) { return std::tie(k.name, k.text, k.paste); }

bool sameKeys(const std::vector<keyMsg>& a, const std::vector<keyMsg>& b) {
    return std::ranges::equal(a, b, [](const keyMsg& x, const keyMsg& y) { return fields(x) == fields(y); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    FuzzedDataProvider input(data, size);
    std::vector<size_t> pieceSizes(input.ConsumeIntegralInRange<size_t>(0, 8));
    for (auto& n : pieceSizes) n = input.ConsumeIntegralInRange<size_t>(0, 32);
    std::string bytes = input.ConsumeRemainingBytesAsString();

    decodedKeys whole = decodeKeys(bytes, false);
    fuzz::require(whole.consumed == bytes.size(), "quiet input is used up");

    std::vector<keyMsg> keys;
    std::string pending;
    std::string_view rest = bytes;
    for (size_t n : pieceSizes) {
        pending += rest.substr(0, n);
        rest.remove_prefix(std::min(n, rest.size()));
        decodedKeys part = decodeKeys(pending, true);
        fuzz::require(part.consumed <= pending.size(), "no more is used than was read");
        keys.insert(keys.end(), part.keys.begin(), part.keys.end());
        pending.erase(0, part.consumed);
    }
    pending += rest;
    decodedKeys last = decodeKeys(pending, false);
    keys.insert(keys.end(), last.keys.begin(), last.keys.end());
    fuzz::require(sameKeys(keys, whole.keys), "keys do not depend on where reads cut the input");
    return 0;
}
