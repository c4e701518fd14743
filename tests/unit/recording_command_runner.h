// A CommandRunner for tests of command sequences: records every call's argument
// vector and answers from a table instead of starting anything.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netcfg/routes.h"

namespace varux::testing {

class RecordingCommandRunner final : public CommandRunner {
public:
    using Call = std::vector<std::string>;  // the program, then its arguments

    // The answer for the command line "program arg1 arg2 ..."; other commands exit 0 with no output.
    void answer(const std::string& commandLine, Result<CommandOutput> result) {
        answers_.insert_or_assign(commandLine, std::move(result));
    }
    void answerExit(const std::string& commandLine, int exitStatus, std::string output = {}) {
        answer(commandLine, CommandOutput{exitStatus, std::move(output)});
    }

    Result<CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        Call call{program};
        call.insert(call.end(), args.begin(), args.end());
        calls.push_back(call);
        std::string line = program;
        for (const auto& arg : args) line += " " + arg;
        auto it = answers_.find(line);
        return it == answers_.end() ? Result<CommandOutput>(CommandOutput{}) : it->second;
    }

    // Calls made since the last takeCalls().
    std::vector<Call> takeCalls() { return std::exchange(calls, {}); }

    std::vector<Call> calls;

private:
    std::map<std::string, Result<CommandOutput>> answers_;
};

// The lists of calls one after the other.
inline std::vector<RecordingCommandRunner::Call> concat(
    std::initializer_list<std::vector<RecordingCommandRunner::Call>> parts) {
    std::vector<RecordingCommandRunner::Call> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace varux::testing
