// Windows tunnel device: a Wintun adapter with one session on it. wintun.dll is
// loaded at run time, only from the program's folder or System32.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/process_log.h"
#include "netcfg/tun_device.h"
#include "base/windows_text.h"

namespace varux {
namespace {

// The exports of wintun.dll that we use, declared from its documented API.
struct wintunAdapter;
struct wintunSession;
enum WintunLoggerLevel { WintunLogInfo, WintunLogWarn, WintunLogErr };
using WintunLoggerCallback = void(CALLBACK*)(WintunLoggerLevel level, DWORD64 timestamp, LPCWSTR message);

struct wintunApi {
    wintunAdapter*(WINAPI* createAdapter)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
    void(WINAPI* closeAdapter)(wintunAdapter* adapter);
    wintunSession*(WINAPI* startSession)(wintunAdapter* adapter, DWORD capacity);
    void(WINAPI* endSession)(wintunSession* session);
    HANDLE(WINAPI* getReadWaitEvent)(wintunSession* session);
    BYTE*(WINAPI* receivePacket)(wintunSession* session, DWORD* packetSize);
    void(WINAPI* releaseReceivePacket)(wintunSession* session, const BYTE* packet);
    BYTE*(WINAPI* allocateSendPacket)(wintunSession* session, DWORD packetSize);
    void(WINAPI* sendPacket)(wintunSession* session, const BYTE* packet);
    void(WINAPI* setLogger)(WintunLoggerCallback logger);
};

constexpr DWORD ringCapacity = 0x800000;  // 8 MiB: a power of two within the driver's limits
constexpr char closedText[] = "tun device is closed";

void CALLBACK logDriverMessage(WintunLoggerLevel, DWORD64, LPCWSTR message) { processLog(narrow(message)); }

template <class Function>
bool bindExport(HMODULE dll, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    return function != nullptr;
}

// Loads the library once it is found; a failed attempt is retried on the next connect.
Result<wintunApi> loadWintun() {
    static std::mutex mu;
    static std::optional<wintunApi> loaded;
    std::lock_guard lock(mu);
    if (loaded) return *loaded;
    // Never the current folder or the search path, where anyone may have put a wintun.dll.
    HMODULE dll =
        LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return fail("load wintun.dll: " + windowsErrorText(GetLastError()));
    wintunApi api{};
    bool complete = bindExport(dll, "WintunCreateAdapter", api.createAdapter) &&
                    bindExport(dll, "WintunCloseAdapter", api.closeAdapter) &&
                    bindExport(dll, "WintunStartSession", api.startSession) &&
                    bindExport(dll, "WintunEndSession", api.endSession) &&
                    bindExport(dll, "WintunGetReadWaitEvent", api.getReadWaitEvent) &&
                    bindExport(dll, "WintunReceivePacket", api.receivePacket) &&
                    bindExport(dll, "WintunReleaseReceivePacket", api.releaseReceivePacket) &&
                    bindExport(dll, "WintunAllocateSendPacket", api.allocateSendPacket) &&
                    bindExport(dll, "WintunSendPacket", api.sendPacket) &&
                    bindExport(dll, "WintunSetLogger", api.setLogger);
    if (!complete) {
        FreeLibrary(dll);
        return fail("load wintun.dll: an expected function is missing");
    }
    api.setLogger(logDriverMessage);
    loaded = api;  // kept loaded for the rest of the process: the driver may still log
    return api;
}

Error windowsError(std::string_view context, DWORD code) { return wrap(context, Error(windowsErrorText(code))); }

class wintunDevice final : public tunDevice {
public:
    wintunDevice(const wintunApi& api, std::string name, wintunAdapter* adapter, wintunSession* session)
        : api_(api), name_(std::move(name)), adapter_(adapter), session_(session),
          readEvent_(api.getReadWaitEvent(session)) {}
    ~wintunDevice() override { close(); }

    Result<std::string> name() override { return name_; }

    waitHandle readWaitHandle() override { return readEvent_; }

    // Takes every packet the driver has queued, up to the room given; never waits.
    Result<std::size_t> read(std::span<std::span<std::uint8_t>> bufs, std::span<int> sizes,
                             std::size_t offset) override {
        if (closed_) return fail(closedText);
        std::size_t room = std::min(bufs.size(), sizes.size());
        for (std::size_t k = 0; k < room; ++k) {
            if (bufs[k].size() <= offset) return fail("read tun: buffer has no room after the offset");
        }
        std::size_t count = 0;
        while (count < room) {
            DWORD size = 0;
            BYTE* packet = api_.receivePacket(session_, &size);
            if (packet != nullptr) {
                std::size_t n = std::min<std::size_t>(size, bufs[count].size() - offset);
                std::memcpy(bufs[count].data() + offset, packet, n);
                api_.releaseReceivePacket(session_, packet);
                sizes[count++] = static_cast<int>(n);
                continue;
            }
            DWORD err = GetLastError();
            if (count > 0 || err == ERROR_NO_MORE_ITEMS) return count;  // a failure is reported by the next call
            switch (err) {
                case ERROR_HANDLE_EOF:
                    return fail(closedText);
                case ERROR_INVALID_DATA:
                    return fail("Send ring corrupt");
                default:
                    return fail(windowsError("Read failed", err));
            }
        }
        return count;
    }

    Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
        if (closed_) return fail(closedText);
        for (auto buf : bufs) {
            if (buf.size() < offset) return fail("write tun: buffer shorter than the offset");
            DWORD size = static_cast<DWORD>(buf.size() - offset);
            BYTE* packet = api_.allocateSendPacket(session_, size);
            if (packet == nullptr) {
                DWORD err = GetLastError();
                if (err == ERROR_BUFFER_OVERFLOW) continue;  // the driver's queue is full: dropped, as on a link
                if (err == ERROR_HANDLE_EOF) return fail(closedText);
                return fail(windowsError("Write failed", err));
            }
            std::memcpy(packet, buf.data() + offset, size);
            api_.sendPacket(session_, packet);
        }
        return bufs.size();
    }

    void close() override {
        if (closed_) return;
        closed_ = true;
        api_.endSession(session_);
        api_.closeAdapter(adapter_);  // removes the adapter
    }

private:
    const wintunApi api_;
    const std::string name_;
    wintunAdapter* const adapter_;
    wintunSession* const session_;
    const HANDLE readEvent_;  // owned by the session
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<tunDevice>> createTun(std::string_view name, int /*mtu: the address set-up applies it*/) {
    auto api = loadWintun();
    if (!api) return fail(wrap("Error creating interface", api.error()));
    // The driver chooses the adapter's identifier.
    wintunAdapter* adapter = api->createAdapter(widen(name).c_str(), L"varux", nullptr);
    if (adapter == nullptr) return fail(windowsError("Error creating interface", GetLastError()));
    wintunSession* session = api->startSession(adapter, ringCapacity);
    if (session == nullptr) {
        DWORD err = GetLastError();
        api->closeAdapter(adapter);
        return fail(windowsError("Error starting session", err));
    }
    return std::make_unique<wintunDevice>(*api, std::string(name), adapter, session);
}

}  // namespace varux
