// A CommandRunner for tests of command sequences: records every call's argument
// vector and answers from a table instead of starting anything. Safe to call from
// the thread that runs a session's commands while the test reads the calls.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "netcfg/process_runner.h"

namespace varux::testing {

class RecordingCommandRunner final : public CommandRunner {
public:
    using Call = std::vector<std::string>;  // the program, then its arguments

    // The answer for the command line "program arg1 arg2 ..."; other commands exit 0 with no output.
    void answer(const std::string& commandLine, Result<commandOutput> result) {
        std::lock_guard lock(mu_);
        answers_.insert_or_assign(commandLine, std::move(result));
    }
    void answerExit(const std::string& commandLine, int exitStatus, std::string output = {}) {
        answer(commandLine, commandOutput{exitStatus, std::move(output)});
    }

    Result<commandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        Call call{program};
        call.insert(call.end(), args.begin(), args.end());
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        auto it = answers_.find(commandLine(call));
        return it == answers_.end() ? Result<commandOutput>(commandOutput{}) : it->second;
    }

    // Calls made since the last takeCalls().
    std::vector<Call> takeCalls() {
        std::lock_guard lock(mu_);
        return std::exchange(calls_, {});
    }
    // The same, left in place.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

    static std::string commandLine(const Call& call) {
        std::string line;
        for (const auto& word : call) line += (line.empty() ? "" : " ") + word;
        return line;
    }

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::map<std::string, Result<commandOutput>> answers_;
};

// The lists of calls one after the other.
inline std::vector<RecordingCommandRunner::Call> concat(
    std::initializer_list<std::vector<RecordingCommandRunner::Call>> parts) {
    std::vector<RecordingCommandRunner::Call> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace varux::testing
