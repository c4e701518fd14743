// Address and route set-up around a session, through the system's own
// command-line tools, and its undo action.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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

using UndoAction = std::function<void()>;

// Gives the interface its address (/24), MTU and up state, routes 0.0.0.0/1 and
// 128.0.0.0/1 via serverIP, and a host route for endpointIP via the physical gateway.
// The undo action removes the routes; runner must outlive it.
Result<UndoAction> configureSystemRoutes(CommandRunner& runner, std::string_view ifName,
                                         std::string_view clientIP, std::string_view serverIP, int mtu,
                                         std::string_view endpointIP);

}  // namespace varux
