// External programs: the system's own command-line tools that set up addresses and
// routes, started with one argument vector and no shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

struct commandOutput {
    int exitStatus = 0;  // after death by a signal: 128 + the signal number, as shells report it
    std::string output;  // standard output and standard error together
};

// One external command: a program found by name and its arguments.
struct externalCommand {
    std::string program;
    std::vector<std::string> args;
};

// Runs external programs: one argument vector, no shell.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts program with args and waits; an error only when it could not be started.
    virtual Result<commandOutput> exec(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The platform's runner (Linux: posix_spawnp; Windows: CreateProcessW from the system folder).
CommandRunner& systemCommandRunner();

// Runs program; a start failure or non-zero exit gives "%s %s failed: %v (%s)".
Result<void> run(CommandRunner& runner, const std::string& program, const std::vector<std::string>& args);

// Runs a query and gives its output. A start failure is the error as the runner gave
// it; a non-zero exit gives "exit status N" and the output is dropped.
Result<std::string> queryOutput(CommandRunner& runner, const externalCommand& query);

// The command line that CreateProcessW gets: the program path in quotes, then each
// argument quoted so that the child's argument parser yields exactly the given list.
// Plain text work, built on every platform so that it is tested everywhere.
std::string windowsCommandLine(std::string_view programPath, const std::vector<std::string>& args);

}  // namespace varux
