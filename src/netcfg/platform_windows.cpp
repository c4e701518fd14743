// Windows: addresses and routes through netsh and route, the physical gateway from
// PowerShell, and external commands through CreateProcessW.
#include "netcfg/platform_windows.h"

#include "base/text.h"
#include "netcfg/route_plan.h"

namespace varux {
namespace {

constexpr char gatewayQuery[] =
    "$r=Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1; "
    "Write-Output ($r.NextHop + '|' + $r.InterfaceIndex)";

std::vector<std::string_view> splitAtBars(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t bar = text.find('|');
        parts.push_back(text.substr(0, bar));
        if (bar == std::string_view::npos) return parts;
        text.remove_prefix(bar + 1);
    }
}

// route ADD PREFIX MASK 128.0.0.0 SERVER, reverted by route DELETE PREFIX MASK 128.0.0.0 SERVER
systemChange halfRoute(const std::string& prefix, const std::string& server) {
    Command add{"route", {"ADD", prefix, "MASK", "128.0.0.0", server}};
    Command del = add;
    del.args[0] = "DELETE";
    return {add, del};
}

// Reverted without its metric: route DELETE HOST MASK 255.255.255.255 NEXTHOP IF INDEX
systemChange hostRoute(std::string_view endpointIP, const WindowsGateway& gateway) {
    Command add{"route", {"ADD", std::string(endpointIP), "MASK", "255.255.255.255", gateway.nextHop, "IF",
                          gateway.interfaceIndex, "METRIC", "1"}};
    Command del = add;
    del.args[0] = "DELETE";
    del.args.resize(del.args.size() - 2);
    return {add, del, true};
}

std::vector<systemChange> windowsChanges(std::string_view ifName, std::string_view clientIP,
                                         std::string_view serverIP, int mtu, std::string_view endpointIP,
                                         const WindowsGateway& gateway) {
    std::string name(ifName), server(serverIP);
    // The address, MTU and up state go with the adapter when it closes.
    std::vector<systemChange> changes = {
        {{"netsh", {"interface", "ip", "set", "address", "name=" + name, "static", std::string(clientIP),
                    "255.255.255.0"}}},
        {{"netsh", {"interface", "ipv4", "set", "subinterface", name, "mtu=" + std::to_string(mtu), "store=active"}}},
        {{"netsh", {"interface", "set", "interface", "name=" + name, "admin=ENABLED"}}},
        halfRoute("0.0.0.0", server),
        halfRoute("128.0.0.0", server),
    };
    if (hostRouteApplies(endpointIP, gateway.nextHop, gateway.interfaceIndex)) {
        changes.push_back(hostRoute(endpointIP, gateway));
    }
    return changes;
}

// One argument as the Microsoft C runtime splits command lines: backslashes are
// literal except in front of a double quote, where they and the quote are escaped.
void appendQuoted(std::string& out, std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        out += arg;
        return;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');  // so that the closing quote stays a quote
    out += '"';
}

}  // namespace

Result<WindowsGateway> defaultGatewayWindows(CommandRunner& runner) {
    auto output = commandOutput(runner, {"powershell", {"-NoProfile", "-Command", gatewayQuery}});
    if (!output) return fail(output.error());
    std::string_view text = trimView(*output);
    auto parts = splitAtBars(text);
    if (parts.size() != 2) return fail("unexpected route output: " + std::string(text));
    return WindowsGateway{trim(parts[0]), trim(parts[1])};
}

Result<void> configureSystemRoutesWindows(undoList& list, CommandRunner& runner, std::string_view ifName,
                                          std::string_view clientIP, std::string_view serverIP, int mtu,
                                          std::string_view endpointIP) {
    // Asked before anything changes, so that the answer is the physical route.
    WindowsGateway gateway = defaultGatewayWindows(runner).value_or(WindowsGateway{});
    return applyChanges(list, windowsChanges(ifName, clientIP, serverIP, mtu, endpointIP, gateway));
}

std::string windowsCommandLine(std::string_view programPath, const std::vector<std::string>& args) {
    // The program path is parsed by other rules (no escapes); system paths hold no quotes.
    std::string line = "\"" + std::string(programPath) + "\"";
    for (const auto& arg : args) {
        line += ' ';
        appendQuoted(line, arg);
    }
    return line;
}

}  // namespace varux

#ifdef _WIN32
#include <windows.h>

#include "base/windows_text.h"

namespace varux {
namespace {

// The tools run by full path from the system folder, never found through the search
// path or the current directory.
Result<std::wstring> systemToolPath(const std::string& program) {
    const wchar_t* relative = nullptr;
    if (program == "netsh") {
        relative = L"\\netsh.exe";
    } else if (program == "route") {
        relative = L"\\route.exe";
    } else if (program == "powershell") {
        relative = L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    } else {
        return fail("exec: \"" + program + "\": not a system tool");
    }
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return fail("exec: system folder: " + windowsErrorText(GetLastError()));
    return std::wstring(folder, length) + relative;
}

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }
    HANDLE get() const { return h_; }
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;
};

// Limits what the child inherits to the handles given, so that a child started at the
// same time by another thread cannot hold our pipe open.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            list_ = nullptr;
        }
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    ~InheritList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsCommandRunner final : public CommandRunner {
public:
    Result<CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        auto startError = [&](std::string_view what) {
            return fail("exec: \"" + program + "\": " + std::string(what) + ": " + windowsErrorText(GetLastError()));
        };
        auto path = systemToolPath(program);
        if (!path) return fail(path.error());

        // Child: stdin from NUL, stdout and stderr into one pipe (`prog args <NUL 2>&1`).
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readRaw = nullptr, writeRaw = nullptr;
        if (!CreatePipe(&readRaw, &writeRaw, &inheritable, 0)) return startError("pipe");
        OwnedHandle readEnd(readRaw), writeEnd(writeRaw);
        SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        OwnedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
        if (nul.get() == nullptr) return startError("open NUL");
        InheritList inherit({nul.get(), writeEnd.get()});
        if (inherit.get() == nullptr) return startError("handle list");

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nul.get();
        startup.StartupInfo.hStdOutput = writeEnd.get();
        startup.StartupInfo.hStdError = writeEnd.get();
        startup.lpAttributeList = inherit.get();

        std::wstring commandLine = widen(windowsCommandLine(narrow(*path), args));
        PROCESS_INFORMATION child{};
        if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, &child)) {
            return fail("exec: \"" + program + "\": " + windowsErrorText(GetLastError()));
        }
        OwnedHandle process(child.hProcess), thread(child.hThread);
        writeEnd.reset();  // so that the read below ends when the child's copies close

        CommandOutput out;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
        WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        out.exitStatus = static_cast<int>(code);
        return out;
    }
};

}  // namespace

CommandRunner& systemCommandRunner() {
    static WindowsCommandRunner runner;
    return runner;
}

Result<void> configureSystemRoutes(undoList& list, CommandRunner& runner, std::string_view ifName,
                                   std::string_view clientIP, std::string_view serverIP, int mtu,
                                   std::string_view endpointIP) {
    return configureSystemRoutesWindows(list, runner, ifName, clientIP, serverIP, mtu, endpointIP);
}

}  // namespace varux
#endif
