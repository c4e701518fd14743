// Asks the coordinator at the configured server's host which node to dial.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace varux {

struct resolveNodeResponse {
    bool OK = false;
    std::string WSURL;
    std::string NodeID;
    std::string NodePubKey;
    std::string Error;
    std::string Selector;
};

struct resolvedNode {
    std::string wsURL;
    std::string nodeID;
    std::string nodePubKey;
};

// The coordinator's answer: the first JSON value of body, anything after it ignored.
Result<resolvedNode> decodeResolveNodeReply(std::string_view body);

std::string extractSelector(std::string_view serverURL);
std::string resolveCoordinatorBase(std::string_view serverURL);
// GET <base>/client/api/resolve-node?selector=<selector>, 15 seconds in all, on the
// calling coroutine's loop; ends early when that coroutine is cancelled.
boost::asio::awaitable<Result<resolvedNode>> asyncResolveDirectWSURL(std::string serverURL, std::string token);
// The same on a loop of its own, blocking the caller.
Result<resolvedNode> resolveDirectWSURL(std::string_view serverURL, std::string_view token);

}  // namespace varux
