// The Windows runner: its command lines against Windows' own parser, and the tools it
// may start. Runs under wine, which has no route.exe.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "base/windows_text.h"
#include "netcfg/route_plan_windows.h"

namespace varux {
namespace {

TEST(WindowsRun, CommandLineSplitsBackIntoTheSameArguments) {
    const std::vector<std::string> args = {
        "plain", "", "my tunnel", "tab\there", "a\"b", "\"", "C:\\dir\\", "C:\\my dir\\", "x\\\"y",
        "\\\\server\\share\\", "a & b | c", "name=Tunnel \xc3\xbc",
    };
    const std::string path = "C:\\Windows\\system32\\netsh.exe";
    int count = 0;
    wchar_t** parsed = CommandLineToArgvW(widen(windowsCommandLine(path, args)).c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) got.push_back(narrow(parsed[i]));
    LocalFree(parsed);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), path);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), args);
}

TEST(WindowsRun, RunsOnlySystemToolsFromTheSystemFolder) {
    auto refused = systemCommandRunner().exec("cmd", {"/c", "echo hi"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "exec: \"cmd\": not a system tool");

    // wine has no route.exe: a start failure, named with the command line.
    auto missing = run(systemCommandRunner(), "route", {"PRINT"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("route PRINT failed: exec: \"route\": "))
        << missing.error().message();
}

}  // namespace
}  // namespace varux
