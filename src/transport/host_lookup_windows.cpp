// Windows: GetAddrInfoExW with an OVERLAPPED completion routine, which Windows calls on
// a thread of its own when the lookup ends or has been cancelled; it frees the request.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <memory>
#include <utility>

#include "base/windows_text.h"
#include "transport/host_lookup_state.h"

// Debian's mingw-w64 headers do not declare it (the import library has it), type the
// completion routine as a plain pointer and give ai_next an undefined struct type: hence
// this declaration and the casts below.
extern "C" int WSAAPI GetAddrInfoExCancel(LPHANDLE handle);

namespace varux {

struct resolverRequest {
    OVERLAPPED overlapped{};  // first: the completion finds the request from it
    std::wstring host;
    ADDRINFOEXW hints{};
    ADDRINFOEXW* found = nullptr;
    HANDLE cancel = nullptr;
    std::shared_ptr<hostLookup::State> state;
};

namespace {

std::string resolverErrorText(DWORD code) { return windowsErrorText(code); }

Result<HostAddresses> answerOf(DWORD error, ADDRINFOEXW* found) {
    std::unique_ptr<ADDRINFOEXW, decltype(&FreeAddrInfoExW)> owner(found, FreeAddrInfoExW);
    if (error != NO_ERROR) return fail(resolverErrorText(error));
    HostAddresses addresses;
    for (const ADDRINFOEXW* entry = found; entry != nullptr;
         entry = reinterpret_cast<const ADDRINFOEXW*>(entry->ai_next)) {
        if (auto ip = ipAddressOf(entry->ai_addr)) addresses.push_back(*ip);
    }
    return addresses;
}

// The completion routine's body: nothing may leave it.
void CALLBACK onResolved(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) noexcept {
    std::unique_ptr<resolverRequest> request(reinterpret_cast<resolverRequest*>(overlapped));
    finishLookupWith(*request->state, [&] { return answerOf(error, std::exchange(request->found, nullptr)); });
}

}  // namespace

Result<void> startResolving(const std::string& host, const std::shared_ptr<hostLookup::State>& state) {
    auto request = std::make_unique<resolverRequest>();
    request->host = widen(host);
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    request->state = state;
    resolverRequest* raw = request.release();
    {
        std::lock_guard lock(state->m);
        state->pending = raw;
    }
    INT rc = GetAddrInfoExW(raw->host.c_str(), nullptr, NS_DNS, nullptr, &raw->hints, &raw->found, nullptr,
                            &raw->overlapped, reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&onResolved),
                            &raw->cancel);
    if (rc == WSA_IO_PENDING) return {};  // the completion routine owns the request now
    // Answered at once: no completion routine runs.
    std::unique_ptr<resolverRequest> owned(raw);
    finishLookup(*state, answerOf(static_cast<DWORD>(rc), std::exchange(owned->found, nullptr)));
    return {};
}

void cancelResolving(hostLookup::State& state) {
    // The completion routine still runs, with the cancellation as its error, and frees the request.
    GetAddrInfoExCancel(&state.pending->cancel);
}

}  // namespace varux
