// External commands: the system's own command-line tools that set up addresses and routes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace varux {

struct CommandOutput {
    int exitStatus = 0;  // after death by a signal: 128 + the signal number, as shells report it
    std::string output;  // standard output and standard error together
};

// Runs external programs: one argument vector, no shell.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Starts program with args and waits; an error only when it could not be started.
    virtual Result<CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The platform's runner (Linux: posix_spawnp; Windows: CreateProcessW from the system folder).
CommandRunner& systemCommandRunner();

// Runs program; a start failure or non-zero exit gives "%s %s failed: %v (%s)".
Result<void> run(CommandRunner& runner, const std::string& program, const std::vector<std::string>& args);

}  // namespace varux
