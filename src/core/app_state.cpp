#include "core/app_state.h"

#include <ctime>

#include "base/text.h"
#include "core/config_store.h"
#include "core/process_log.h"

namespace varux {

appState::appState(std::string serverURL, std::string token, std::string ifName)
    : serverURL(std::move(serverURL)), token(std::move(token)), ifName(std::move(ifName)) {}

void appState::addLog(std::string_view line) {
    // Lines carry server texts: shown raw, they could forge log records or drive the terminal.
    std::string shown = printable(line);
    std::lock_guard lock(mu);
    logs.push_back("[" + localTimeOfDay(std::time(nullptr)) + "] " + shown);
    if (logs.size() > maxLogEntries) logs.erase(logs.begin(), logs.end() - maxLogEntries);
    // Still under mu, so the process log keeps the activity log's order.
    processLog(shown);
}

stateResponse appState::snapshot() const {
    std::lock_guard lock(mu);
    return stateResponse{
        .AppName = appName,
        .BuildChannel = buildChannel,
        .ServerURL = serverURL,
        .TokenSet = !isBlank(token),
        .Connecting = connecting,
        .Connected = connected,
        .AuthenticatedBy = authenticatedBy,
        .ClientIP = clientIP,
        .Logs = logs,
    };
}

void appState::updateConfig(std::string_view newServerURL, std::string_view newToken, std::string_view newIfName) {
    std::lock_guard lock(mu);
    if (!isBlank(newServerURL)) serverURL = trim(newServerURL);
    // An empty token leaves the stored one; a token of white space clears it.
    if (!newToken.empty()) token = trim(newToken);
    if (!isBlank(newIfName)) ifName = trim(newIfName);
}

Result<void> appState::saveConfig() {
    persistedConfig cfg;
    {
        std::lock_guard lock(mu);
        cfg = {trim(serverURL), trim(token), trim(ifName)};
    }
    return savePersistedConfig(cfg);
}

std::string appState::storedToken() const {
    std::lock_guard lock(mu);
    return token;
}

std::string appState::storedIfName() const {
    std::lock_guard lock(mu);
    return ifName;
}

}  // namespace varux
