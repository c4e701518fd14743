// Host-name lookups through the system resolver that a caller can give up on.
// A resolver call cannot be interrupted, so it runs on a thread of its own; a
// caller whose deadline passes leaves that thread behind. The thread owns all it
// touches (shared state, its copy of the name) and ends when the resolver returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace varux {

using HostAddresses = std::vector<IpAddress>;  // both families, in the resolver's order

class HostLookup {
public:
    // Starts looking host up. notify runs once, on the lookup's thread, when the answer
    // is in, unless abandon() came first; it must not block.
    static Result<std::shared_ptr<HostLookup>> start(std::string host, std::function<void()> notify);

    // The resolver's addresses or its error, once the answer is in.
    std::optional<Result<HostAddresses>> answer() const;
    // Waits for the answer until deadline; "i/o timeout" when it passes first.
    Result<HostAddresses> waitUntil(std::chrono::steady_clock::time_point deadline) const;
    // Once this returns, notify is not running and never runs.
    void abandon();

    struct State;

private:
    explicit HostLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace varux
