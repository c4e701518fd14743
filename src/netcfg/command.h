// Helpers over CommandRunner shared by the platforms' address and route set-ups.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netcfg/routes.h"

namespace varux {

// One external command: a program found by name and its arguments.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

// Runs a query and gives its output. A start failure is the error as the runner gave
// it; a non-zero exit gives "exit status N" and the output is dropped.
Result<std::string> commandOutput(CommandRunner& runner, const Command& command);

}  // namespace varux
