// Host-name lookups through the system resolver that a caller can give up on.
// A resolver call cannot be interrupted, so the lookup runs asynchronously in the
// system's own resolver (getaddrinfo_a on Linux, GetAddrInfoExW on Windows): nothing
// we start waits on it, and what a request needs lives until its completion, which
// frees it, also when the caller has long gone.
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

using HostAddresses = std::vector<ipAddress>;  // both families, in the resolver's order

class hostLookup {
public:
    // Starts looking host up. notify runs once, on a thread of the resolver's, when the
    // answer is in, unless abandon() came first; it must not block.
    static Result<std::shared_ptr<hostLookup>> start(std::string host, std::function<void()> notify);
    // Abandons the lookup.
    ~hostLookup();
    hostLookup(const hostLookup&) = delete;
    hostLookup& operator=(const hostLookup&) = delete;

    // The resolver's addresses or its error, once the answer is in.
    std::optional<Result<HostAddresses>> answer() const;
    // Waits for the answer until deadline; "i/o timeout" when it passes first.
    Result<HostAddresses> waitUntil(std::chrono::steady_clock::time_point deadline) const;
    // Asks the resolver to give up. Once this returns, notify is not running and never runs.
    void abandon();

    struct State;

private:
    explicit hostLookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace varux
