// The operating-system changes of one session, each built together with its
// revert, so that no way out of the session (or of the process) can forget one.
// The session owns the list; reverts run in reverse order. While changes are in
// force their reverts are also kept in a state file beside a lock that the live
// process holds, so a start after a crash or kill -9 can take them back first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netcfg/process_runner.h"
#include "netcfg/process_runner.h"

namespace varux {

// One change and the command that takes it back; no revert when closing the device
// takes the change with it (its address, MTU and up state).
struct systemChange {
    externalCommand apply;
    std::optional<externalCommand> revert = std::nullopt;
    // A failure is ignored (the endpoint host route). Its revert is still recorded: the
    // route may be there all the same, and removing one that is gone costs a log line.
    bool mayFail = false;
};

// Receives process-log lines (failed reverts, the replay of a dead process's leftovers).
using logSink = std::function<void(std::string_view line)>;

// Where state files live: /run/varux-vpn on Linux, %ProgramData%\varux-vpn on Windows.
std::filesystem::path defaultStateFolder();

class undoList {
public:
    // Takes the interface's state file in folder (created 0700; on Linux the file's name
    // also names the network namespace, see stateKey): when a process that no
    // longer runs left one, its route removals run first (one log line says so). The lock
    // is held until the list is destroyed; a live holder, or an interface name that is
    // not [A-Za-z0-9_.-]{1,64}, is an error. Blocks (it may run commands): call it off
    // the event loop. runner must outlive the list.
    static Result<std::unique_ptr<undoList>> open(CommandRunner& runner, std::string_view ifName,
                                                  const std::filesystem::path& folder, logSink log);
    ~undoList();  // revertAll(), then the lock goes
    undoList(const undoList&) = delete;
    undoList& operator=(const undoList&) = delete;

    // Runs the change; its revert is recorded, in memory and in the state file (written
    // atomically), before the change runs, so that a crash in between leaves nothing
    // unrecorded. A failure of a change that may not fail takes the record back and is
    // the error; so is any change after revertAll.
    Result<void> apply(const systemChange& change);
    // Runs the recorded reverts newest first; a failed one is logged with its command line
    // and output, and the rest still run. The state file goes. Only the first call acts.
    void revertAll();

    struct impl;

private:
    explicit undoList(std::unique_ptr<impl> state);
    std::unique_ptr<impl> state_;
};

// Applies the session's address, MTU, link and route changes for the platform into list,
// with the failure rules of each step.
Result<void> configureSystemRoutes(undoList& list, CommandRunner& runner, std::string_view ifName,
                                   std::string_view clientIP, std::string_view serverIP, int mtu,
                                   std::string_view endpointIP);

}  // namespace varux
