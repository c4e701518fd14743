// The one shared record of the process: settings in force, connection status,
// the last confirmed identity, the activity log and the running session.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/session.h"

namespace varux {

inline constexpr char appName[] = "varux VPN Desktop";
inline constexpr char buildChannel[] = "main";
inline constexpr size_t maxLogEntries = 300;

// The display copy made by snapshot(); carries neither the token nor the interface name.
struct stateResponse {
    std::string AppName;
    std::string BuildChannel;
    std::string ServerURL;
    bool TokenSet = false;
    bool Connecting = false;
    bool Connected = false;
    std::string AuthenticatedBy;
    std::string ClientIP;
    std::vector<std::string> Logs;
};

// Owns the running session and shows what it reports.
class appState : private sessionEvents {
public:
    // deps: what sessions are built from; tests pass an in-memory device and runner.
    appState(std::string serverURL, std::string token, std::string ifName, sessionDeps deps = systemSessionDeps());
    ~appState() override;  // stops the session
    appState(const appState&) = delete;
    appState& operator=(const appState&) = delete;

    // Appends "[hh:mm:ss] line" (at most 300 entries kept) and mirrors line to the process log.
    void addLog(std::string_view line);
    stateResponse snapshot() const;
    // Takes edited settings: a blank URL or interface name and an empty token leave the stored value.
    void updateConfig(std::string_view serverURL, std::string_view token, std::string_view ifName);
    // Writes the trimmed settings in force to the configuration file (core/config_store).
    Result<void> saveConfig();

    // Validates and saves the settings, then starts a session; its progress shows in the log.
    Result<void> connect();
    // Stops the running session and waits for its teardown (about 3 seconds at most).
    Result<void> disconnect();

    // Stored values, for the terminal interface's initial field contents.
    std::string storedToken() const;
    std::string storedIfName() const;

private:
    void onConnected(const sessionConnected& info) override;
    void onActivity(std::string_view line) override;
    void onProcessLog(std::string_view line) override;
    void onEnded(const Result<void>& how) override;

    const sessionDeps deps;
    mutable std::mutex mu;
    std::string serverURL;
    std::string token;
    std::string ifName;
    bool connecting = false;
    bool connected = false;
    std::string authenticatedBy;
    std::string clientIP;
    std::vector<std::string> logs;
    // Kept after it ended, until the next connect, so that every disconnect waits for its stop.
    std::shared_ptr<vpnSession> session;
};

}  // namespace varux
