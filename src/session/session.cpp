#include "session/session.h"

#include <algorithm>
#include <thread>

#include "base/text.h"
#include "base/threads.h"
#include "core/app_state.h"
#include "session/dialer.h"

namespace varux {

namespace {
constexpr char defaultIfName[] = "varux-vpn";
constexpr auto closeFrameLimit = std::chrono::seconds(1);
constexpr auto disconnectWait = std::chrono::seconds(2);
// disconnect's bound in every state, also when closing the connection takes longer than its limit.
constexpr auto disconnectLimit = closeFrameLimit + disconnectWait;
}  // namespace

void DoneSignal::raise() {
    {
        std::lock_guard lock(m);
        raised = true;
    }
    cv.notify_all();
}

bool DoneSignal::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [this] { return raised; });
}

std::string maskPrefix(const std::string& text) { return text.substr(0, 6); }

Result<void> appState::connect() {
    std::string url, tok, name;
    {
        std::lock_guard lock(mu);
        if (connected || connecting) return fail("already connected/connecting");
        url = trim(serverURL);
        tok = trim(token);
        name = trim(ifName);
    }
    if (name.empty()) name = defaultIfName;
    if (url.empty()) return fail("empty server url");
    if (tok.empty()) return fail("empty token");

    if (auto saved = saveConfig(); !saved) return fail(wrap("save config", saved.error()));

    auto sess = std::make_shared<vpnSession>();
    {
        std::lock_guard lock(mu);
        session = sess;
        connecting = true;
        connected = false;
        authenticatedBy.clear();
        clientIP.clear();
    }
    addLog("connecting...");

    // The session task owns its copies; it outlives no one but the process.
    auto task = startThread([this, sess, url = std::move(url), tok = std::move(tok), name = std::move(name)] {
        Result<void> result =
            catchingExceptions([&] { return runSession(sess->cancelSource.get_token(), sess, url, tok, name); });
        {
            std::lock_guard lock(mu);
            if (session == sess) session.reset();
            connecting = false;
            connected = false;
        }
        if (result || isCancelled(result.error())) {
            addLog("disconnected");
        } else {
            addLog("connection failed: " + result.error().message());
        }
        sess->done.raise();
    });
    if (!task) {
        std::lock_guard lock(mu);
        session.reset();
        connecting = false;
        return fail(task.error());
    }
    task->detach();
    return {};
}

Result<void> appState::disconnect() {
    std::shared_ptr<vpnSession> sess;
    {
        std::lock_guard lock(mu);
        sess = session;
    }
    if (!sess) return {};
    auto deadline = std::chrono::steady_clock::now() + disconnectLimit;
    sess->cancel();
    {
        std::lock_guard lock(sess->wsMu);
        if (sess->ws) {
            // A second disconnect finds the close sent and the link closed: both are no-ops.
            (void)sess->ws->writeClose(1000, "disconnect", closeFrameLimit);
            sess->ws->closeLink();
        }
    }
    // The close and the link's closing are bounded even when the connection's thread is stuck.
    using std::chrono::steady_clock;
    steady_clock::duration left = std::clamp<steady_clock::duration>(deadline - steady_clock::now(),
                                                                     steady_clock::duration::zero(), disconnectWait);
    sess->done.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    return {};
}

}  // namespace varux
