/*
 * Keeps settings, connection status and the activity log behind the single mutex mu, and drives a
 * vpnSession through connect and disconnect. The session reports back through the sessionEvents
 * callbacks. Each callback takes mu to update the status and then logs through addLog, which
 * escapes the text with printable before storing it.
 */
#include "core/app_state.h"

#include <ctime>

#include "base/text.h"
#include "core/config_store.h"
#include "core/process_log.h"

namespace varux {

appState::appState(std::string serverURL, std::string token, std::string ifName, sessionDeps deps)
    : deps(std::move(deps)), serverURL(std::move(serverURL)), token(std::move(token)), ifName(std::move(ifName)) {}

appState::~appState() { (void)disconnect(); }

Result<void> appState::connect() {
    sessionSettings settings;
    {
        std::lock_guard lock(mu);
        // Checked before the config file is written, so a second connect fails without touching
        // it. mu is then released for the write, which is why the check repeats below.
        if (connected || connecting) return fail("already connected/connecting");
        settings = {trim(serverURL), trim(token), trim(ifName)};
    }
    // The default applies after trimming, so an interface name made only of spaces also gets
    // defaultInterfaceName.
    if (settings.ifName.empty()) settings.ifName = defaultInterfaceName;
    if (settings.serverURL.empty()) return fail("empty server url");
    if (settings.token.empty()) return fail("empty token");

    if (auto saved = saveConfig(); !saved) return fail(wrap("save config", saved.error()));

    std::shared_ptr<vpnSession> ended;
    {
        std::lock_guard lock(mu);
        if (connected || connecting) return fail("already connected/connecting");
        connecting = true;
        authenticatedBy.clear();
        clientIP.clear();
        // The previous session, kept until now so that disconnect could wait for it, leaves the
        // member here and is destroyed outside mu.
        ended = std::move(session);
    }
    ended.reset();  // its thread has ended; this joins it
    addLog("connecting...");
    // Under mu, so a disconnect finds the session; its events wait for mu, and none comes
    // from start() itself.
    std::lock_guard lock(mu);
    auto started = vpnSession::start(settings, deps, *this);
    if (!started) {
        connecting = false;
        return fail(started.error());
    }
    session = std::move(*started);
    return {};
}

Result<void> appState::disconnect() {
    std::shared_ptr<vpnSession> running;
    {
        std::lock_guard lock(mu);
        // Only the pointer is copied under mu. stop runs unlocked, so the session's callbacks,
        // which take mu, are not shut out while it tears down.
        running = session;
    }
    if (running) running->stop();
    return {};
}

void appState::onConnected(const sessionConnected& info) {
    {
        std::lock_guard lock(mu);
        connecting = false;
        connected = true;
        authenticatedBy = info.authenticatedBy;
        clientIP = info.clientIP;
    }
    addLog("connected as " + info.authenticatedBy + " (" + info.clientIP + ")");
}

void appState::onActivity(std::string_view line) { addLog(line); }

// Process-log lines from the session skip the activity log but are escaped in the same way.
void appState::onProcessLog(std::string_view line) { processLog(printable(line)); }

void appState::onEnded(const Result<void>& how) {
    {
        std::lock_guard lock(mu);
        connecting = false;
        connected = false;
    }
    // A result that isCancelled accepts is logged as a plain disconnect, not as a failure.
    if (how || isCancelled(how.error())) {
        addLog("disconnected");
    } else {
        addLog("connection failed: " + how.error().message());
    }
}

void appState::addLog(std::string_view line) {
    // Lines carry server texts: shown raw, they could forge log records or drive the terminal.
    std::string shown = printable(line);
    std::lock_guard lock(mu);
    logs.push_back("[" + localTimeOfDay(std::time(nullptr)) + "] " + shown);
    // Keeps only the newest maxLogEntries: at 301 entries, the oldest one is erased.
    if (logs.size() > maxLogEntries) logs.erase(logs.begin(), logs.end() - maxLogEntries);
    // Still under mu, so the process log keeps the activity log's order.
    processLog(shown);
}

stateResponse appState::snapshot() const {
    // TokenSet uses isBlank, so a token made only of white space reports as unset; the token
    // itself is not copied into the response.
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
        // Copied under mu and written after mu is released, so the file I/O never holds the lock
        // the callbacks need.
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
