// Private files on Windows: what they hold, who may open them, and how they replace others.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <io.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/private_files.h"

namespace varux {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so any \r in the file shows up in the result rather than being translated
// away.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The name carries the process id, so parallel test processes use different folders. The
// constructor clears what an earlier run with the same id left behind.
struct scratchFolder {
    fs::path path = fs::temp_directory_path() / ("varux-private-" + std::to_string(GetCurrentProcessId()));
    scratchFolder() { fs::remove_all(path); }
    ~scratchFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing; a removal that fails is
        // ignored.
        fs::remove_all(path, ignored);
    }
};

// The first GetTokenInformation call has no buffer and only learns the size. The SID is copied
// into its own buffer because the token buffer is freed on return.
std::unique_ptr<BYTE[]> currentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto user = std::make_unique<BYTE[]>(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.get(), size, &size));
    CloseHandle(token);
    auto* sid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
    auto copy = std::make_unique<BYTE[]>(GetLengthSid(sid));
    CopySid(GetLengthSid(sid), copy.get(), sid);
    return copy;
}

// Wine keeps no access lists on files (it answers from the Unix mode bits), so the lists
// can be checked on a real Windows only.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The access list is protected from inheritance and grants the current user alone.
void expectOwnerOnly(const fs::path& path) {
    // Under Wine the function returns without checking anything, so these checks pass there by
    // default.
    if (underWine()) return;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // dacl points into descriptor, so it is only read while freeLater keeps the descriptor alive.
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    std::unique_ptr<void, decltype(&LocalFree)> freeLater(descriptor, &LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    // A protected list takes no inherited entries from the parent folder.
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << path;
    // A null list means no restriction at all, so it has to be ruled out before the entries are
    // counted.
    ASSERT_NE(dacl, nullptr) << "no access list: everyone may open " << path;
    auto user = currentUserSid();
    // Every entry must be an allow entry for the current user; a deny entry or another type fails
    // the assertion.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE) << path;
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_TRUE(EqualSid(&allowed->SidStart, user.get())) << path << ": entry " << i << " is for someone else";
    }
    // An empty list would pass the loop above while denying everyone, so at least one entry is
    // required.
    EXPECT_GE(dacl->AceCount, 1u);
}

TEST(WindowsPrivateFiles, FoldersAndFilesAreTheUsersAloneAndHoldTheBytesWritten) {
    scratchFolder scratch;
    auto folder = scratch.path / "a" / "b";
    ASSERT_TRUE(createPrivateFolders(folder));
    // createPrivateFolders creates intermediate folders too, so both "a" and "a/b" are checked for
    // their access lists.
    ASSERT_TRUE(createPrivateFolders(folder)) << "an existing folder is fine";
    expectOwnerOnly(scratch.path / "a");
    expectOwnerOnly(folder);

    auto file = folder / "main.json";
    ASSERT_TRUE(writePrivateFileSynced(file, "first\n"));
    // The second write is longer and must fully replace the first. The binary read in contentsOf
    // proves that no \r was inserted before each \n.
    ASSERT_TRUE(writePrivateFileSynced(file, "{\n  \"token\": \"t\"\n}\n"));
    EXPECT_EQ(contentsOf(file), "{\n  \"token\": \"t\"\n}\n") << "no \\r added, nothing of the old file left";
    expectOwnerOnly(file);
}

TEST(WindowsPrivateFiles, ReplaceTakesThePlaceOfAnExistingFile) {
    scratchFolder scratch;
    ASSERT_TRUE(createPrivateFolders(scratch.path));
    ASSERT_TRUE(writePrivateFileSynced(scratch.path / "main.json", "old"));
    ASSERT_TRUE(writePrivateFileSynced(scratch.path / "main.json.tmp", "new"));
    // The source must be gone afterwards and the target must hold the source's bytes.
    ASSERT_TRUE(replaceFileSynced(scratch.path / "main.json.tmp", scratch.path / "main.json"));
    EXPECT_EQ(contentsOf(scratch.path / "main.json"), "new");
    EXPECT_FALSE(fs::exists(scratch.path / "main.json.tmp"));

    // A missing source fails, and the message names the rename that failed.
    auto missing = replaceFileSynced(scratch.path / "gone", scratch.path / "main.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("rename "), std::string::npos) << missing.error().message();
}

TEST(WindowsPrivateFiles, AppendAddsAtTheEndAndRefusesAFolder) {
    scratchFolder scratch;
    ASSERT_TRUE(createPrivateFolders(scratch.path));
    auto log = scratch.path / "varux.log";
    // Each line is written through a fresh open and close, so the second open must add to the file
    // instead of truncating it.
    for (std::string_view line : {"one\n", "two\n"}) {
        auto fd = openPrivateAppend(log);
        ASSERT_TRUE(fd) << fd.error().message();
        ASSERT_TRUE(writeAll(*fd, line));
        // The descriptor is a C runtime one, so it is closed with _close.
        _close(*fd);
    }
    EXPECT_EQ(contentsOf(log), "one\ntwo\n");
    expectOwnerOnly(log);

    // Opening a folder for appending must fail with a message that mentions open.
    auto folder = openPrivateAppend(scratch.path);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message().find("open "), std::string::npos) << folder.error().message();
}

}  // namespace
}  // namespace varux
