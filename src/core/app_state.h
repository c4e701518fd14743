// The one shared record of the process: settings in force, connection status,
// the last confirmed identity, the activity log and the running session.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varux {

inline constexpr char appName[] = "varux VPN Desktop";
inline constexpr char buildChannel[] = "main";
inline constexpr size_t maxLogEntries = 300;

struct vpnSession;  // session/session.h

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

class appState {
public:
    appState(std::string serverURL, std::string token, std::string ifName);
    appState(const appState&) = delete;
    appState& operator=(const appState&) = delete;

    // Appends "[hh:mm:ss] line" (at most 300 entries kept) and mirrors line to the process log.
    void addLog(std::string_view line);
    stateResponse snapshot() const;
    // Takes edited settings: a blank URL or interface name and an empty token leave the stored value.
    void updateConfig(std::string_view serverURL, std::string_view token, std::string_view ifName);
    // Writes the trimmed settings in force to the configuration file (core/config_store).
    Result<void> saveConfig();

    // Session control (session/session.cpp).
    Result<void> connect();
    Result<void> disconnect();
    Result<void> runSession(std::stop_token cancel, const std::shared_ptr<vpnSession>& session,
                            const std::string& serverURL, const std::string& token,
                            const std::string& ifName);

    // Stored values, for the terminal interface's initial field contents.
    std::string storedToken() const;
    std::string storedIfName() const;

private:
    mutable std::mutex mu;
    std::string serverURL;
    std::string token;
    std::string ifName;
    bool connecting = false;
    bool connected = false;
    std::string authenticatedBy;
    std::string clientIP;
    std::vector<std::string> logs;
    std::shared_ptr<vpnSession> session;
};

}  // namespace varux
