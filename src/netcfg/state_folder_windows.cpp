// Windows: the state folder under %ProgramData%, and a lock file opened for this process
// alone and locked with LockFileEx; the system releases both, and deletes the file,
// when the process ends.
#include "netcfg/state_folder.h"

#include <windows.h>

#include <cstdlib>
#include <utility>

#include "base/windows_text.h"
#include "netcfg/undo_list.h"

namespace varux {

std::filesystem::path defaultStateFolder() {
    const wchar_t* programData = _wgetenv(L"ProgramData");
    std::filesystem::path base = programData != nullptr && *programData != L'\0' ? programData : L"C:\\ProgramData";
    return base / L"varux-vpn";
}

std::string stateKey(std::string_view ifName) { return std::string(ifName); }

Result<std::optional<interfaceLock>> interfaceLock::take(const std::filesystem::path& lockFile) {
    // Opened for this process alone, and gone with its last handle.
    HANDLE file = CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION) return std::nullopt;
        return fail("open " + narrow(lockFile.wstring()) + ": " + windowsErrorText(err));
    }
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        return interfaceLock(reinterpret_cast<std::intptr_t>(file), lockFile);
    }
    DWORD err = GetLastError();
    CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION) return std::nullopt;
    return fail("lock " + narrow(lockFile.wstring()) + ": " + windowsErrorText(err));
}

interfaceLock::interfaceLock(interfaceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), file_(std::move(other.file_)) {}

interfaceLock::~interfaceLock() {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace varux
