// Between a lookup and the platform's asynchronous resolver.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "transport/host_lookup.h"

struct sockaddr;

namespace varux {

// The platform's request: what the resolver reads and writes while it works. The
// completion frees it, unless a cancel took it out of the resolver's hands first.
struct resolverRequest;

struct hostLookup::State {
    std::mutex m;
    std::condition_variable answered;
    std::optional<Result<HostAddresses>> answer;
    std::function<void()> notify;        // emptied by abandon()
    resolverRequest* pending = nullptr;  // until the completion or a cancel has taken it
};

// Hands host to the resolver, sets state->pending; the completion calls finishLookup.
Result<void> startResolving(const std::string& host, const std::shared_ptr<hostLookup::State>& state);

// Asks the resolver to give up on state.pending. Called with state.m held.
void cancelResolving(hostLookup::State& state);

// The completion's end: clears pending, stores the answer, wakes the waiters and runs notify.
void finishLookup(hostLookup::State& state, Result<HostAddresses> answer);

// The same with the answer that readAnswer gives; for a completion body, which nothing may
// leave: an exception from readAnswer becomes the answer.
template <class F>
void finishLookupWith(hostLookup::State& state, F readAnswer) noexcept {
    Result<HostAddresses> answer = fail("lookup: internal error");
    try {
        answer = readAnswer();
    } catch (const std::exception& e) {
        answer = fail(std::string("lookup: internal error: ") + e.what());
    } catch (...) {
    }
    finishLookup(state, std::move(answer));
}

// An IPv4 or IPv6 socket address as an IpAddress; nullopt for other families.
std::optional<ipAddress> ipAddressOf(const sockaddr* address);

}  // namespace varux
