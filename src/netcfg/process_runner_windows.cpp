// Windows: external commands through CreateProcessW, by full path from the system folder.
#include <windows.h>

#include "base/windows_text.h"
#include "netcfg/process_runner.h"

namespace varux {
namespace {

// The tools run by full path from the system folder, never found through the search
// path or the current directory.
Result<std::wstring> systemToolPath(const std::string& program) {
    // Only these three program names map to a tool; any other name fails before any handle is
    // made, so nothing from a caller's string reaches the path.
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
    // GetSystemDirectoryW returns 0 on failure, or the size it needs when the buffer is too small,
    // so either case ends here.
    if (length == 0 || length >= MAX_PATH) return fail("exec: system folder: " + windowsErrorText(GetLastError()));
    // The result is the system folder followed by the tool's relative part, for example the folder
    // plus "\netsh.exe".
    return std::wstring(folder, length) + relative;
}

class ownedHandle {
public:
    // INVALID_HANDLE_VALUE becomes nullptr, so a single null check covers both failure values, as
    // the NUL check after CreateFileW relies on.
    explicit ownedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ownedHandle(const ownedHandle&) = delete;
    ownedHandle& operator=(const ownedHandle&) = delete;
    ~ownedHandle() { reset(); }
    HANDLE get() const { return h_; }
    // Closes at most once and leaves the handle empty, so the destructor does nothing after an
    // explicit reset.
    void reset() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;
};

// Limits what the child inherits to the handles given, so that a child started at the
// same time by another thread cannot hold our pipe open.
class inheritList {
public:
    // handles_ is kept as a member because the attribute list refers to this array rather than
    // copying it, so the array must outlive the list.
    explicit inheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        // This sizing call is expected to fail; it only fills size with the bytes the list needs.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        // On failure list_ stays null, which the caller treats as an error.
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            list_ = nullptr;
        }
    }
    inheritList(const inheritList&) = delete;
    inheritList& operator=(const inheritList&) = delete;
    ~inheritList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class windowsCommandRunner final : public CommandRunner {
public:
    Result<commandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        auto startError = [&](std::string_view what) {
            return fail("exec: \"" + program + "\": " + std::string(what) + ": " + windowsErrorText(GetLastError()));
        };
        auto path = systemToolPath(program);
        if (!path) return fail(path.error());

        // Child: stdin from NUL, stdout and stderr into one pipe (`prog args <NUL 2>&1`).
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE readRaw = nullptr, writeRaw = nullptr;
        if (!CreatePipe(&readRaw, &writeRaw, &inheritable, 0)) return startError("pipe");
        ownedHandle readEnd(readRaw), writeEnd(writeRaw);
        // The read end stays in this process only, so no child can keep the pipe open after the
        // real child exits.
        SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        ownedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
        if (nul.get() == nullptr) return startError("open NUL");
        inheritList inherit({nul.get(), writeEnd.get()});
        if (inherit.get() == nullptr) return startError("handle list");

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nul.get();
        startup.StartupInfo.hStdOutput = writeEnd.get();
        startup.StartupInfo.hStdError = writeEnd.get();
        startup.lpAttributeList = inherit.get();

        // The full path is also the child's first argument, quoted along with args by
        // windowsCommandLine.
        std::wstring commandLine = widen(windowsCommandLine(narrow(*path), args));
        PROCESS_INFORMATION child{};
        // Inheritance must be switched on for the handle list to apply; the list then limits it to
        // NUL and the write end.
        if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, &child)) {
            return fail("exec: \"" + program + "\": " + windowsErrorText(GetLastError()));
        }
        ownedHandle process(child.hProcess), thread(child.hThread);
        writeEnd.reset();  // so that the read below ends when the child's copies close

        commandOutput out;
        // Reading until ReadFile fails or returns 0 drains the pipe before waiting, so a child
        // that fills the pipe buffer cannot block forever.
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.output.append(buf, n);
        // The wait comes after the pipe closes, because output can end before the process itself
        // has exited.
        WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        out.exitStatus = static_cast<int>(code);
        return out;
    }
};

}  // namespace

CommandRunner& systemCommandRunner() {
    // A single runner is made on first use and shared, since exec keeps no state between calls.
    static windowsCommandRunner runner;
    return runner;
}

}  // namespace varux
