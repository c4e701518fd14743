// The session sequence: node lookup, endpoint, dial, authentication, encryption,
// tunnel device, routes, then the relay until the session has to end; on every
// way out the teardown undoes the routes, closes the device and closes the link.
#include <climits>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/ip_address.h"
#include "base/text.h"
#include "base/threads.h"
#include "core/app_state.h"
#include "discovery/coordinator.h"
#include "discovery/endpoint.h"
#include "core/process_log.h"
#include "netcfg/undo_list.h"
#include "netcfg/tun_device.h"
#include "session/control_channel.h"
#include "session/dialer.h"
#include "session/queued_log.h"
#include "session/relay.h"
#include "session/secure_frame.h"
#include "session/session.h"

namespace varux {
namespace {

constexpr std::int64_t defaultMTU = 1300;

// Releases what the sequence built, in reverse order, whatever way it leaves.
struct Teardown {
    std::stop_source workers;  // stopped first, also when the session ends on a worker's error
    std::unique_ptr<undoList> changes;
    std::shared_ptr<TunDevice> device;
    std::shared_ptr<WsConnection> conn;
    std::shared_ptr<QueuedLog> log;

    ~Teardown() {
        workers.request_stop();
        changes.reset();
        if (device) device->close();
        if (conn) conn->closeLink();
        if (log) log->stop();
    }
};

// The workers' results; room for one per worker, so no worker ever waits to deliver.
class ErrorQueue {
public:
    void put(Error err) {
        {
            std::lock_guard lock(m);
            errors.push_back(std::move(err));
        }
        cv.notify_all();
    }

    // The first worker error, or the cancellation error once the session is cancelled.
    Error waitFirst(std::stop_token cancel) {
        // The callback may run at once, on this thread: register it before taking the lock.
        std::stop_callback wake(cancel, [this] {
            std::lock_guard inner(m);
            cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !errors.empty() || cancel.stop_requested(); });
        // disconnect cancels before it closes the link, so a worker failing on the
        // closed link is a consequence of the cancellation, not a failure of its own.
        if (cancel.stop_requested()) return Error::cancelled();
        return errors.front();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<Error> errors;
};

// Decides on frame encryption. A node key pinned by the coordinator must be the
// one the node presents; a node that then presents none is refused, so a
// man in the middle cannot strip the encryption.
Result<std::unique_ptr<secureWS>> decideEncryption(const clientKeyPair& keys, std::string_view serverPub,
                                                   std::string_view pinnedKey) {
    std::string_view offered = trimView(serverPub);
    std::string_view pinned = trimView(pinnedKey);
    if (offered.empty()) {
        if (e2eeRequired() || !pinned.empty()) return fail("server did not provide ws e2ee key");
        return std::unique_ptr<secureWS>();
    }
    if (!pinned.empty() && pinned != offered) return fail("node public key mismatch");
    auto secure = buildSecureWS(keys.privateKey, serverPub);
    if (!secure) return fail(wrap("setup ws e2ee", secure.error()));
    return std::move(*secure);
}

struct DialTarget {
    std::string url;
    std::string pinnedKey;
};

}  // namespace

Result<void> appState::runSession(std::stop_token cancel, const std::shared_ptr<vpnSession>& sess,
                                  const std::string& serverURL, const std::string& token,
                                  const std::string& ifName) {
    // 1. The coordinator names the node; any failure falls back to the configured URL, silently.
    DialTarget target{serverURL, ""};
    if (auto node = resolveDirectWSURL(serverURL, token); node && !isBlank(node->wsURL)) {
        target = {trim(node->wsURL), node->nodePubKey};
        if (!node->nodeID.empty()) addLog("coordinator selected node: " + node->nodeID);
    }

    // 2. Endpoint address, for the log.
    auto endpointIP = resolveEndpointIP(target.url);
    if (!endpointIP) return fail(wrap("resolve endpoint", endpointIP.error()));
    addLog("endpoint: " + *endpointIP);

    // 3-4. Dial; from here on disconnect closes the connection too.
    auto conn = WsConnection::dial(target.url);
    if (!conn) return fail(wrap("dial ws", conn.error()));
    Teardown teardown;
    teardown.conn = *conn;
    {
        std::lock_guard lock(sess->wsMu);
        sess->ws = *conn;
    }

    // 5-8. Key pair, auth message, the server's answer.
    auto writer = std::make_shared<wsWriter>(*conn);
    Result<authOK> authCfg;
    std::shared_ptr<secureWS> secure;
    {
        // The private key lives only in this scope; the key pair wipes it when it ends.
        auto keys = generateClientKeyPair();
        if (!keys) return fail(keys.error());
        controlMessage auth;
        auth.Type = "auth";
        auth.Token = token;
        auth.Enc = e2eeScheme;
        auth.ClientPub = keys->clientPub;
        if (auto sent = writer->WriteJSON(auth); !sent) return fail(wrap("send auth", sent.error()));
        authCfg = waitAuth(**conn);
        if (!authCfg) return fail(authCfg.error());

        // 9. Encryption.
        auto secureResult = decideEncryption(*keys, authCfg->ServerPub, target.pinnedKey);
        if (!secureResult) return fail(secureResult.error());
        secure = std::move(*secureResult);
    }
    addLog(secure ? "ws e2ee: enabled" : "ws e2ee: disabled");

    // 10-11. MTU and addresses.
    int mtu = static_cast<int>(authCfg->MTU <= 0 ? defaultMTU : std::min<std::int64_t>(authCfg->MTU, INT_MAX));
    // Both go into route commands as arguments: anything but an address (an option such
    // as "-f", a prefix, a blank) is refused before the device or any command exists.
    if (!parseIpv4Address(authCfg->ClientIP) || !parseIpv4Address(authCfg->ServerIP))
        return fail("invalid auth response");

    // 12-14. Device, its name, addresses and routes.
    auto dev = createTun(ifName, mtu);
    if (!dev) return fail(wrap("create tun", dev.error()));
    std::shared_ptr<TunDevice> device = std::move(*dev);
    teardown.device = device;
    auto actualName = device->name();
    if (!actualName) return fail(wrap("get tun name", actualName.error()));
    // The host route pins the carrier's own peer (a proxy, or the one address of several
    // that the dial reached), so that the carrier never enters the tunnel it carries.
    auto changes = undoList::open(systemCommandRunner(), *actualName, defaultStateFolder(), processLog);
    if (!changes) return fail(changes.error());
    teardown.changes = std::move(*changes);
    auto configured = configureSystemRoutes(*teardown.changes, systemCommandRunner(), *actualName, authCfg->ClientIP,
                                            authCfg->ServerIP, mtu, (*conn)->remoteAddress());
    if (!configured) return fail(configured.error());

    // 15-16. Connected.
    std::string by = maskPrefix(authCfg->AuthenticatedBy);
    {
        std::lock_guard lock(mu);
        connecting = false;
        connected = true;
        authenticatedBy = by;
        clientIP = authCfg->ClientIP;
    }
    addLog("connected as " + by + " (" + authCfg->ClientIP + ")");

    // 17. Workers; they hold what they use and stop with the session, whatever ends it.
    auto errCh = std::make_shared<ErrorQueue>();
    auto startWorker = [&errCh](auto work) -> Result<void> {
        auto started = startThread([errCh, work = std::move(work)] {
            auto ended = catchingExceptions(work);
            errCh->put(ended ? Error::cancelled() : ended.error());
        });
        if (!started) return fail(started.error());
        started->detach();
        return {};
    };
    auto log = QueuedLog::start();
    if (!log) return fail(log.error());
    teardown.log = *log;
    std::shared_ptr<WsConnection> link = *conn;
    std::stop_callback stopWorkersOnCancel(cancel, [&teardown] { teardown.workers.request_stop(); });
    std::stop_token stop = teardown.workers.get_token();
    auto tunToWS = startWorker([stop, device, writer, secure]() -> Result<void> {
        return fail(forwardTunToWS(stop, *device, *writer, secure.get()));
    });
    if (!tunToWS) return fail(tunToWS.error());
    auto wsToTun = startWorker([stop, device, link, secure, log = *log]() -> Result<void> {
        return fail(forwardWSToTun(stop, *device, *link, secure.get(), *log));
    });
    if (!wsToTun) return fail(wsToTun.error());
    auto keepalive = startWorker([stop, writer] { return pingLoop(stop, *writer); });
    if (!keepalive) return fail(keepalive.error());

    // 18. Until disconnect or the first worker error.
    return fail(errCh->waitFirst(cancel));
}

}  // namespace varux
