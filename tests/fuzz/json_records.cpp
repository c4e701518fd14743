// Every record that arrives as JSON from outside: the node's control messages and
// auth reply, the coordinator's answer and the saved configuration file. Records we
// also write must read back as they were.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "core/config_store.h"
#include "discovery/coordinator.h"
#include "session/control_channel.h"
#include "checks.h"

namespace {

using namespace varux;

auto fields(const controlMessage& m) { return std::tie(m.Type, m.Token, m.Message, m.Title, m.ID, m.Enc, m.ClientPub); }
auto fields(const persistedConfig& c) { return std::tie(c.ServerURL, c.Token, c.IfName); }

// Invalid UTF-8 is written as U+FFFD, so only valid text can read back unchanged.
bool validUtf8(const std::string& s) {
    char32_t c;
    for (size_t i = 0, n = 0; i < s.size(); i += n)
        if ((n = utf8SequenceAt(s, i, c)) == 0) return false;
    return true;
}
bool validUtf8(std::int64_t) { return true; }

template <class Record>
bool allValidUtf8(const Record& r) {
    return std::apply([](const auto&... field) { return (validUtf8(field) && ...); }, fields(r));
}

void checkControlMessage(std::string_view text) {
    auto msg = decodeControlMessage(text);
    if (!msg || !allValidUtf8(*msg)) return;
    auto again = decodeControlMessage(encodeControlMessage(*msg));
    fuzz::require(again && fields(*again) == fields(*msg), "a control message reads back as written");
}

void checkPersistedConfig(std::string_view text) {
    auto cfg = decodePersistedConfig(text);
    if (!cfg || !allValidUtf8(*cfg)) return;
    auto again = decodePersistedConfig(encodePersistedConfig(*cfg));
    fuzz::require(again && fields(*again) == fields(*cfg), "the saved configuration reads back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkControlMessage(text);
    (void)decodeAuthOK(text);
    (void)decodeResolveNodeReply(text);
    checkPersistedConfig(text);
    return 0;
}
