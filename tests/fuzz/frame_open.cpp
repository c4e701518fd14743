// Opening the node's frames with a fixed key. The input is a run of frames, each
// either forged (handed to the opener as given) or sealed by the node from the
// given packet. A forged frame never opens, and a sealed one always opens to its
// packet, whatever forged frames came before it.
#include <array>
#include <cstdint>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "session/secure_frame.h"
#include "checks.h"

namespace {

using namespace varux;

constexpr std::array<std::uint8_t, 32> clientKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> nodeKey = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84,
                                                  83, 82, 81, 80, 79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69, 68};
// The public halves of the two keys above.
constexpr char clientPublic[] = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw";
constexpr char nodePublic[] = "Ka4ciJ6TMu01kY76/DQEM1JRiMVy4zXw/dUsQsA4kiA";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // Fresh per input, so that the counters start at zero for every run.
    auto client = buildSecureWS(clientKey, nodePublic);
    auto node = buildNodeSecureWS(nodeKey, clientPublic);
    fuzz::require(client && node, "the fixed keys agree");

    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        bool forged = input.ConsumeBool();
        auto bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 2048));
        if (forged) {
            fuzz::require(!(*client)->decrypt(bytes), "a forged frame never opens");
            continue;
        }
        auto frame = (*node)->encrypt(bytes);
        fuzz::require(frame.has_value(), "the node seals");
        auto packet = (*client)->decrypt(*frame);
        fuzz::require(packet && *packet == bytes, "a sealed frame opens to its packet");
    }
    return 0;
}
