// Windows: "only the owner" is a protected access list that grants the current user alone;
// descriptors are C runtime descriptors over Windows handles.
#include "base/private_files.h"

#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <sddl.h>

#include <algorithm>
#include <memory>

#include "base/windows_text.h"

namespace varux {
namespace {

Error systemError(std::string_view operation, const std::filesystem::path& path, DWORD err) {
    return Error(std::string(operation) + " " + narrow(path.wstring()) + ": " + windowsErrorText(err));
}

struct localFreer {
    void operator()(void* p) const { LocalFree(p); }
};

// The security descriptor given to every folder and file we create: full access for the
// user running us, inherited by what the folder will hold, nothing inherited from above.
Result<PSECURITY_DESCRIPTOR> ownerOnlyDescriptor() {
    static const Result<PSECURITY_DESCRIPTOR> descriptor = []() -> Result<PSECURITY_DESCRIPTOR> {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return fail("open process token: " + windowsErrorText(GetLastError()));
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::unique_ptr<BYTE[]> user(new BYTE[size]);
        BOOL got = GetTokenInformation(token, TokenUser, user.get(), size, &size);
        DWORD err = GetLastError();
        CloseHandle(token);
        if (!got) return fail("read process token: " + windowsErrorText(err));
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, &sid)) {
            return fail("user SID: " + windowsErrorText(GetLastError()));
        }
        std::unique_ptr<wchar_t, localFreer> sidText(sid);
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr)) {
            return fail("security descriptor: " + windowsErrorText(GetLastError()));
        }
        return made;  // kept for the life of the process
    }();
    return descriptor;
}

Result<SECURITY_ATTRIBUTES> ownerOnlyAttributes() {
    auto descriptor = ownerOnlyDescriptor();
    if (!descriptor) return fail(descriptor.error());
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), *descriptor, FALSE};
}

// Hands the handle to the C runtime, which closes it with the descriptor.
Result<int> descriptorFor(HANDLE handle, const std::filesystem::path& file, int flags) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return fail(systemError("open", file, ERROR_TOO_MANY_OPEN_FILES));
    }
    return fd;
}

}  // namespace

Result<void> createPrivateFolders(const std::filesystem::path& folder) {
    auto attributes = ownerOnlyAttributes();
    if (!attributes) return fail(attributes.error());
    std::filesystem::path partial;
    for (const auto& element : folder) {
        partial /= element;
        // A drive or share root ("C:", "C:\", "\\server\share") is never created.
        if (partial == partial.root_path() || partial == partial.root_name()) continue;
        if (CreateDirectoryW(partial.c_str(), &*attributes)) continue;
        DWORD err = GetLastError();
        DWORD found = GetFileAttributesW(partial.c_str());
        if (err == ERROR_ALREADY_EXISTS && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY)) {
            continue;
        }
        return fail(systemError("mkdir", partial, err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err));
    }
    return {};
}

Result<int> openPrivateAppend(const std::filesystem::path& file) {
    auto attributes = ownerOnlyAttributes();
    if (!attributes) return fail(attributes.error());
    // Appending only: every write lands at the end, also with other writers. A link is
    // opened as itself, so that it is refused below instead of followed.
    HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &*attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(systemError("open", file, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || GetFileType(handle) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        return fail(Error("open " + narrow(file.wstring()) + ": not a regular file"));
    }
    return descriptorFor(handle, file, _O_APPEND);
}

Result<void> writePrivateFileSynced(const std::filesystem::path& file, std::string_view bytes) {
    auto attributes = ownerOnlyAttributes();
    if (!attributes) return fail(attributes.error());
    // Created anew, so that the access list is ours and no planted file or link is written through.
    if (!DeleteFileW(file.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return fail(systemError("remove", file, GetLastError()));
    }
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &*attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(systemError("open", file, GetLastError()));
    auto fd = descriptorFor(handle, file, 0);
    if (!fd) return fail(fd.error());
    auto written = writeAll(*fd, bytes);
    bool synced = FlushFileBuffers(handle);
    DWORD syncErr = GetLastError();
    _close(*fd);
    if (!written) return fail(wrap("write " + narrow(file.wstring()), written.error()));
    if (!synced) return fail(systemError("sync", file, syncErr));
    return {};
}

Result<void> replaceFileSynced(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through: the call returns once the rename is on the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail(Error("rename " + narrow(from.wstring()) + " " + narrow(to.wstring()) + ": " +
                          windowsErrorText(GetLastError())));
    }
    return {};
}

Result<void> writeAll(int fd, std::string_view bytes) {
    // Straight to the handle: the C runtime's text mode would turn "\n" into "\r\n".
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return fail(windowsErrorText(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
        DWORD n = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &n, nullptr)) return fail(windowsErrorText(GetLastError()));
        if (n == 0) return fail("nothing written");
        bytes.remove_prefix(n);
    }
    return {};
}

}  // namespace varux
