// `run` and the system's command runner against real programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "netcfg/process_runner.h"

namespace varux {
namespace {

std::string runError(const std::string& program, const std::vector<std::string>& args) {
    auto result = run(systemCommandRunner(), program, args);
    return result ? "<no error>" : result.error().message();
}

TEST(Run, SucceedsOnExitStatusZero) {
    EXPECT_TRUE(run(systemCommandRunner(), "true", {}));
    EXPECT_TRUE(run(systemCommandRunner(), "sh", {"-c", "echo ignored; exit 0"}));
}

TEST(Run, FailureNamesTheCommandLineTheExitAndTheTrimmedOutput) {
    EXPECT_EQ(runError("false", {}), "false  failed: exit status 1 ()");
    // Both streams land in one buffer, in the order written.
    EXPECT_EQ(runError("sh", {"-c", "echo out; echo err >&2; exit 3"}),
              "sh -c echo out; echo err >&2; exit 3 failed: exit status 3 (out\nerr)");
    EXPECT_EQ(runError("sh", {"-c", "kill -9 $$"}), "sh -c kill -9 $$ failed: exit status 137 ()");
}

TEST(Run, ArgumentsReachTheProgramUnsplitAndUninterpreted) {
    // No shell: spaces, quotes and $ arrive as they are, one argument each.
    EXPECT_EQ(runError("sh", {"-c", "printf '[%s]' \"$@\"; exit 1", "sh", "a b", "$HOME", "'q'"}),
              "sh -c printf '[%s]' \"$@\"; exit 1 sh a b $HOME 'q' failed: exit status 1 ([a b][$HOME]['q'])");
}

TEST(Run, MissingProgramIsAStartFailure) {
    std::string program = "varux-no-such-program-" + std::to_string(getpid());
    auto direct = systemCommandRunner().exec(program, {"x"});
    ASSERT_FALSE(direct);
    EXPECT_EQ(runError(program, {"x"}), program + " x failed: " + direct.error().message() + " ()");
    EXPECT_NE(direct.error().message().find(program), std::string::npos);
}

TEST(Run, LongOutputIsCapturedWhole) {
    // More than a pipe holds, so that the child would block if it were not read while running.
    auto result = systemCommandRunner().exec("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 4"});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitStatus, 4);
    EXPECT_EQ(result->output, std::string(300000, 'x'));
}

TEST(Run, ChildReadsNothingFromOurStandardInput) {
    auto result = systemCommandRunner().exec("cat", {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitStatus, 0);
    EXPECT_EQ(result->output, "");
}

}  // namespace
}  // namespace varux
