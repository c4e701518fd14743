// Parsing what the node sends (and, with the first byte's low bit, what a client sends
// the node): the bytes come in reads of sizes the input chooses. Whatever arrives, the
// parser never hands out a message over the limit, never an event after a failure,
// and a message framed by the other side always comes back whole.
#include <cstdint>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "checks.h"
#include "session/ws_frames.h"

namespace {

using namespace varux::wsFrames;
using varux::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    role side = input.ConsumeBool() ? role::server : role::client;
    // A real message first, framed as the other side frames it, so the parse is checked to work too.
    auto message = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 9000));
    maskSource masks;
    std::vector<std::uint8_t> wire;
    appendMessage(wire, opcode::Binary, message, side == role::server ? &masks : nullptr);
    auto rest = input.ConsumeRemainingBytes<std::uint8_t>();
    wire.insert(wire.end(), rest.begin(), rest.end());

    frameReader reader(side, 4096);
    bool first = true, failed = false;
    std::size_t at = 0, chunk = 1 + (rest.empty() ? 0 : rest[0] % 700);
    while (at < wire.size()) {
        auto space = reader.readSpace();
        std::size_t n = std::min({space.size(), wire.size() - at, chunk});
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        reader.commit(n);
        at += n;
        while (auto e = reader.next()) {
            require(!failed, "an event after a failure");
            require(e->payload.size() <= maxMessageSize, "a message over the limit");
            if (first) {
                std::vector<std::uint8_t> arrived(e->payload.begin(), e->payload.end());
                require(e->what == event::kind::message && arrived == message,
                        "the framed message did not come back whole");
                first = false;
            }
            failed = e->what == event::kind::failure;
        }
    }
    require(!first, "the framed message never came back");
    return 0;
}
