// Linux: glibc's getaddrinfo_a runs the lookup on a helper thread of its own and tells
// its end through a notification thread (SIGEV_THREAD), which frees the request.
// ThreadSanitizer does not see threads that glibc starts itself and crashes in them: a
// build with it must not look names up (its tests use addresses only).
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "transport/host_lookup_state.h"

namespace varux {

struct resolverRequest {
    std::string host;
    addrinfo hints{};
    gaicb request{};
    std::shared_ptr<hostLookup::State> state;
};

namespace {

std::string resolverErrorText(int code) {
    if (code == EAI_SYSTEM) return std::strerror(errno);
    return gai_strerror(code);
}

Result<HostAddresses> answerOf(const gaicb& request) {
    if (int rc = gai_error(const_cast<gaicb*>(&request)); rc != 0) return fail(resolverErrorText(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> found(request.ar_result, freeaddrinfo);
    HostAddresses addresses;
    for (const addrinfo* entry = found.get(); entry != nullptr; entry = entry->ai_next) {
        if (auto ip = ipAddressOf(entry->ai_addr)) addresses.push_back(*ip);
    }
    return addresses;
}

// The notification thread's body: nothing may leave it.
void onResolved(sigval value) noexcept {
    std::unique_ptr<resolverRequest> request(static_cast<resolverRequest*>(value.sival_ptr));
    finishLookupWith(*request->state, [&] { return answerOf(request->request); });
}

}  // namespace

Result<void> startResolving(const std::string& host, const std::shared_ptr<hostLookup::State>& state) {
    auto request = std::make_unique<resolverRequest>();
    request->host = host;
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    request->request.ar_name = request->host.c_str();
    request->request.ar_request = &request->hints;
    request->state = state;

    sigevent done{};
    done.sigev_notify = SIGEV_THREAD;
    done.sigev_notify_function = onResolved;
    done.sigev_value.sival_ptr = request.get();
    gaicb* list[] = {&request->request};
    resolverRequest* raw = request.release();
    {
        std::lock_guard lock(state->m);
        state->pending = raw;
    }
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &done); rc != 0) {
        // Not queued: no completion runs.
        std::lock_guard lock(state->m);
        state->pending = nullptr;
        delete raw;
        return fail(resolverErrorText(rc));
    }
    return {};  // the completion owns the request now
}

void cancelResolving(hostLookup::State& state) {
    // A request still waiting for a helper thread is dropped here and its completion never
    // runs, so it is freed here; one in progress cannot be stopped and frees itself.
    if (gai_cancel(&state.pending->request) == EAI_CANCELED) {
        delete state.pending;
        state.pending = nullptr;
    }
}

}  // namespace varux
