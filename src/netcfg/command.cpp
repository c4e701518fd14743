/*
 * Runs external commands through a CommandRunner and turns every outcome other than a started
 * command exiting with status 0 into an error. run reports only success or failure, while
 * commandOutput also returns the output.
 */
#include "netcfg/command.h"

#include "base/text.h"

namespace varux {
namespace {

std::string exitStatusText(int status) { return "exit status " + std::to_string(status); }

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

}  // namespace

// The error names the whole command line, for example "tool a b failed: exit status 2 (no such
// device)". When the runner itself failed, the reason is its error and the parentheses stay empty.
Result<void> run(CommandRunner& runner, const std::string& program, const std::vector<std::string>& args) {
    auto result = runner.exec(program, args);
    if (result && result->exitStatus == 0) return {};
    // A fresh error: the command line and the tool's own words say everything.
    std::string reason = result ? exitStatusText(result->exitStatus) : result.error().message();
    std::string output = result ? trim(result->output) : std::string();
    return fail(program + " " + joined(args) + " failed: " + reason + " (" + output + ")");
}

Result<std::string> commandOutput(CommandRunner& runner, const Command& command) {
    auto result = runner.exec(command.program, command.args);
    if (!result) return fail(result.error());
    if (result->exitStatus != 0) return fail(exitStatusText(result->exitStatus));
    return std::move(result->output);
}

}  // namespace varux
