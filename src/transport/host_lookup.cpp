/*
 * Platform-independent half of hostLookup. start creates the State that the handle and the
 * platform's request share, and hands the host to the platform's startResolving; the request keeps
 * its own reference, so the State outlives a handle that is gone. answer and waitUntil read the
 * State under its mutex; abandon clears notify and cancels a request still pending. The completion
 * ends in finishLookup, which stores the answer and wakes every waiter.
 */
#include "transport/host_lookup.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <utility>

#include "transport/host_lookup_state.h"

namespace varux {

Result<std::shared_ptr<hostLookup>> hostLookup::start(std::string host, std::function<void()> notify) {
    auto state = std::make_shared<State>();
    state->notify = std::move(notify);
    if (auto started = startResolving(host, state); !started) return fail(wrap("lookup", started.error()));
    return std::shared_ptr<hostLookup>(new hostLookup(std::move(state)));
}

hostLookup::~hostLookup() { abandon(); }

std::optional<Result<HostAddresses>> hostLookup::answer() const {
    std::lock_guard lock(state_->m);
    return state_->answer;
}

Result<HostAddresses> hostLookup::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->m);
    // The predicate covers an answer that arrived before the wait and spurious wakeups; false
    // comes only when the deadline passes without one.
    if (!state_->answered.wait_until(lock, deadline, [&] { return state_->answer.has_value(); }))
        return fail("i/o timeout");
    return *state_->answer;
}

void hostLookup::abandon() {
    std::lock_guard lock(state_->m);
    // Cleared first and under the lock, so a completion that runs later finds nothing to call.
    state_->notify = nullptr;
    if (state_->pending) cancelResolving(*state_);
}

void finishLookup(hostLookup::State& state, Result<HostAddresses> answer) {
    std::lock_guard lock(state.m);
    // Cleared so that a later abandon() does not cancel a request that is no longer pending.
    state.pending = nullptr;
    state.answer = std::move(answer);
    state.answered.notify_all();
    // Under the lock, so that abandon() returning means notify is not running.
    if (auto notify = std::exchange(state.notify, nullptr)) notify();
}

// Reads the 4 or 16 address bytes from the family's own structure; any other family gives nullopt.
std::optional<ipAddress> ipAddressOf(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto& ip = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return ipAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&ip), 4});
    }
    if (address->sa_family == AF_INET6) {
        const auto& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return ipAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&ip), 16});
    }
    return std::nullopt;
}

}  // namespace varux
