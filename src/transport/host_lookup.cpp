#include "transport/host_lookup.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/threads.h"

namespace varux {

struct HostLookup::State {
    std::mutex m;
    std::condition_variable answered;
    std::optional<Result<HostAddresses>> answer;
    std::function<void()> notify;  // emptied by abandon()
};

namespace {

std::string resolverErrorText(int code) {
#ifdef EAI_SYSTEM
    if (code == EAI_SYSTEM) return std::strerror(errno);
#endif
    return gai_strerror(code);
}

Result<HostAddresses> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) return fail(resolverErrorText(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
    HostAddresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto& addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            addresses.push_back(IpAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&addr), 4}));
        } else if (entry->ai_family == AF_INET6) {
            const auto& addr = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            addresses.push_back(IpAddress::fromBytes({reinterpret_cast<const std::uint8_t*>(&addr), 16}));
        }
    }
    return addresses;
}

// Like resolve, but an exception (memory running out) becomes the answer: it must not
// leave the lookup's thread.
Result<HostAddresses> resolveCatching(const std::string& host) noexcept {
    try {
        return resolve(host);
    } catch (const std::exception& e) {
        return fail(std::string("lookup: internal error: ") + e.what());
    }
}

}  // namespace

Result<std::shared_ptr<HostLookup>> HostLookup::start(std::string host, std::function<void()> notify) {
    auto state = std::make_shared<State>();
    state->notify = std::move(notify);
    auto thread = startThread([state, host = std::move(host)] {
        auto answer = resolveCatching(host);
        std::lock_guard lock(state->m);
        state->answer = std::move(answer);
        state->answered.notify_all();
        if (auto notify = std::exchange(state->notify, nullptr)) notify();
    });
    if (!thread) return fail(wrap("lookup", thread.error()));
    // Detached on purpose: a resolver that never answers must not hold anyone.
    thread->detach();
    return std::shared_ptr<HostLookup>(new HostLookup(std::move(state)));
}

std::optional<Result<HostAddresses>> HostLookup::answer() const {
    std::lock_guard lock(state_->m);
    return state_->answer;
}

Result<HostAddresses> HostLookup::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->m);
    if (!state_->answered.wait_until(lock, deadline, [&] { return state_->answer.has_value(); }))
        return fail("i/o timeout");
    return *state_->answer;
}

void HostLookup::abandon() {
    std::lock_guard lock(state_->m);
    state_->notify = nullptr;
}

}  // namespace varux
