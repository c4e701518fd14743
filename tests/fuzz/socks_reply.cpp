// A SOCKS5 proxy's replies in the order the tunnel reads them: the method choice,
// the password check when the proxy asked for one, then the CONNECT reply, whose
// announced length stays within what its address type allows.
#include <cstdint>
#include <span>

#include "transport/proxy_reply.h"
#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace varux;
    std::span<const std::uint8_t> replies(data, size);
    if (replies.size() < 1 + 2) return 0;
    bool offeredPassword = replies[0] & 1;
    auto wantsPassword = socksWantsPassword(replies.subspan<1, 2>(), offeredPassword);
    if (!wantsPassword) return 0;
    fuzz::require(offeredPassword || !*wantsPassword, "a password is only sent when we offered one");
    replies = replies.subspan(3);
    if (*wantsPassword) {
        if (replies.size() < 2 || !checkSocksPasswordReply(replies.first<2>())) return 0;
        replies = replies.subspan(2);
    }
    if (replies.size() < socksReplyHeadSize) return 0;
    auto replySize = socksConnectReplySize(replies.first<socksReplyHeadSize>());
    if (!replySize) return 0;
    fuzz::require(*replySize >= socksReplyHeadSize && *replySize <= 4 + 1 + 255 + 2,
                  "the reply is a head and at most a 255-byte name and a port");
    return 0;
}
