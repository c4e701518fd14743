// One VPN session: the coordinator lookup, the endpoint, the dial, the
// authentication, the encryption decision, the tunnel device and the routes,
// then the relay until the session ends; on every way out its teardown undoes
// what it built. It runs on one event loop on a thread of its own and reports
// to its owner through sessionEvents.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netcfg/process_runner.h"
#include "netcfg/tun_device.h"

namespace varux {

struct sessionSettings {
    std::string serverURL;  // trimmed
    std::string token;      // trimmed
    std::string ifName;     // trimmed, not empty
};

struct sessionConnected {
    std::string authenticatedBy;  // masked to its first 6 bytes
    std::string clientIP;
};

// What the session tells its owner; called on the session's thread, never blocking.
class sessionEvents {
public:
    virtual ~sessionEvents() = default;
    // Routes are in place and the relay runs.
    virtual void onConnected(const sessionConnected& info) = 0;
    // A line for the activity log ("endpoint: …", "ws e2ee: enabled" …).
    virtual void onActivity(std::string_view line) = 0;
    // A line for the process log only (broadcasts, a failed revert, the replay of leftovers).
    virtual void onProcessLog(std::string_view line) = 0;
    // Exactly once, last: how the session ended; Error::cancelled() after stop().
    virtual void onEnded(const Result<void>& how) = 0;
};

// What a session is built from.
struct sessionDeps {
    tunFactory makeTun;                 // the platform's createTun, or an in-memory device in tests
    CommandRunner* runner = nullptr;    // address and route commands
    std::filesystem::path stateFolder;  // where the pending reverts are kept while changes are in force
};

// The real device, command runner and state folder.
sessionDeps systemSessionDeps();

class vpnSession {
public:
    // Starts the session's thread; events follow on it. Fails only when a thread cannot start.
    static Result<std::unique_ptr<vpnSession>> start(sessionSettings settings, sessionDeps deps,
                                                     sessionEvents& events);
    // Sends the close frame (1000 "disconnect", within a second) when a connection exists,
    // ends the session, undoes its system changes and joins its thread: returns within
    // about 3 seconds in every state. Later calls do nothing but wait for the first.
    void stop();
    ~vpnSession();  // stop()
    vpnSession(const vpnSession&) = delete;
    vpnSession& operator=(const vpnSession&) = delete;

    struct impl;

private:
    explicit vpnSession(std::unique_ptr<impl> state);
    void stopOnce();
    std::unique_ptr<impl> impl_;
};

}  // namespace varux
