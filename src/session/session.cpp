// The session's event loop. One io_context on one thread runs the sequence as one
// coroutine, then the relay: the WebSocket reader, the device's reader and the
// keepalive, all writing through the connection's one queue. Commands and file
// writes run on a small pool and are awaited. stop() posts to the loop and joins.
#include "session/session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ip_address.h"
#include "base/text.h"
#include "base/threads.h"
#include "discovery/coordinator.h"
#include "discovery/endpoint.h"
#include "netcfg/undo_list.h"
#include "session/control_channel.h"
#include "session/device_batch.h"
#include "session/device_wait.h"
#include "session/loop_event.h"
#include "session/secure_frame.h"
#include "session/ws_connection.h"

namespace varux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::int64_t defaultMTU = 1300;
constexpr std::uint16_t closeNormal = 1000;
constexpr auto closeFrameLimit = 1s;
// How long stop() waits for the loop's own teardown before it shuts the carrier socket
// down from its side, and how long after that before it stops the loop outright.
constexpr auto stopAnswerLimit = 2s;
constexpr auto stopShutDownLimit = 500ms;
// The authenticated-by value is shown by its first bytes only.
constexpr std::size_t maskedLength = 6;

// The node the session dials, and the key the coordinator pinned for it.
struct nodeChoice {
    std::string url;
    std::string pinnedKey;
};

Error exceptionError(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return Error(std::string("internal error: ") + e.what());
    } catch (...) {
        return Error("internal error: unknown exception");
    }
}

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

}  // namespace

sessionDeps systemSessionDeps() { return {createTun, &systemCommandRunner(), defaultStateFolder()}; }

struct vpnSession::impl {
    impl(sessionSettings settings, sessionDeps deps, sessionEvents& events)
        : settings(std::move(settings)), deps(std::move(deps)), events(events) {}

    const sessionSettings settings;
    const sessionDeps deps;
    sessionEvents& events;

    // First in, last out: the coroutines still pending when a stuck loop is stopped
    // are destroyed with it, and may refer to everything below.
    asio::io_context loop{1};
    asio::thread_pool pool{1};

    // The loop's own state: touched on the loop's thread only, or by stop() once that
    // thread is joined.
    asio::cancellation_signal stopSignal;
    bool stopping = false;
    std::unique_ptr<tunDevice> device;
    std::unique_ptr<undoList> undo;
    std::unique_ptr<secureWS> secure;
    int mtu = 0;  // the session's, once the node answered
    std::unique_ptr<deviceWait> deviceReady;
    keepalive ping{loop.get_executor()};
    loopEvent ending{loop.get_executor()};      // stop() or the relay's first failure
    std::optional<Error> relayFailure;
    int relaysRunning = 0;
    loopEvent relaysEnded{loop.get_executor()};
    bool closeStarted = false;
    loopEvent closeSent{loop.get_executor()};
    std::vector<std::span<const std::uint8_t>> packetsToDevice;  // reused for every read from the link

    // The connection; its pointer is also read by stop() for a shutdown from its side.
    std::mutex connMu;
    std::unique_ptr<wsConnection> conn;

    std::thread thread;
    std::once_flag stopOnce;
    std::atomic<bool> loopStopped{false};  // by stop(), when the loop did not finish in time
    std::mutex finishedMu;
    std::condition_variable finishedChanged;
    bool finished = false;  // the loop's thread has reported the end
    std::atomic<bool> endReported{false};

    // The thread body: the loop runs until the session has ended and torn down.
    void runLoop() {
        std::optional<Result<void>> outcome;
        asio::co_spawn(loop, runSession(),
                       asio::bind_cancellation_slot(stopSignal.slot(), [&](std::exception_ptr thrown, Result<void> r) {
                           outcome = thrown ? fail(exceptionError(thrown)) : std::move(r);
                       }));
        std::optional<Error> thrown;
        for (;;) {
            auto ran = catchingExceptions([this]() -> Result<void> {
                loop.run();
                return {};
            });
            if (ran) break;
            // A handler that threw ends the session with that error, through its teardown.
            if (!thrown) thrown = ran.error();
            requestStop();
        }
        // A loop stopped by stop() leaves the end to it, after the teardown it does itself.
        if (outcome) reportEnd(thrown ? fail(*thrown) : std::move(*outcome));
        pool.join();
        std::lock_guard lock(finishedMu);
        finished = true;
        finishedChanged.notify_all();
    }

    void reportEnd(const Result<void>& how) {
        if (!endReported.exchange(true)) events.onEnded(how);
    }

    bool waitFinished(std::chrono::milliseconds limit) {
        std::unique_lock lock(finishedMu);
        return finishedChanged.wait_for(lock, limit, [this] { return finished; });
    }

    // Runs on the loop. Before the dial a cancellation ends the step in progress (a
    // lookup, the dial); afterwards the close frame ends the authentication wait or
    // the relay, as the node answers it or its limit passes.
    void requestStop() {
        if (stopping) return;
        stopping = true;
        ending.set();
        if (conn) {
            asio::co_spawn(loop, closeForStop(), asio::detached);
        } else {
            stopSignal.emit(asio::cancellation_type::terminal);
        }
    }

    asio::awaitable<void> closeForStop() {
        if (closeStarted) co_return co_await closeSent.wait();
        closeStarted = true;
        std::string reason = "disconnect";  // named: g++ 12 destroys temporaries inside a co_await twice
        (void)co_await conn->close(closeNormal, reason, closeFrameLimit);
        conn->closeLink();
        closeSent.set();
    }

    // Blocking work, run on the pool and awaited. Callers name the work they pass:
    // g++ 12 destroys temporaries inside a co_await twice.
    template <class F>
    asio::awaitable<Result<void>> onPool(F work) {
        auto onPoolThread = [work = std::move(work)]() -> asio::awaitable<Result<void>> {
            co_return catchingExceptions(work);
        };
        co_return co_await asio::co_spawn(pool, std::move(onPoolThread), asio::use_awaitable);
    }

    // Process-log lines from the pool's commands go through the loop, as every event does;
    // once stop() has stopped a stuck loop, straight to the owner.
    logSink processLogSink() {
        return [this](std::string_view line) {
            if (loopStopped) {
                events.onProcessLog(line);
                return;
            }
            asio::post(loop, [this, text = std::string(line)] { events.onProcessLog(text); });
        };
    }

    asio::awaitable<Result<void>> runSession() {
        // A cancellation ends the step it reaches; the sequence decides what follows.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto result = co_await connectAndRelay();
        co_await teardown();
        co_return result;
    }

    asio::awaitable<Result<void>> connectAndRelay() {
        const Result<void> cancelled = fail(Error::cancelled());
        if (stopping) co_return cancelled;

        // The coordinator names the node; any failure falls back to the configured URL, silently.
        nodeChoice target{settings.serverURL, ""};
        auto node = co_await asyncResolveDirectWSURL(settings.serverURL, settings.token);
        if (stopping) co_return cancelled;
        if (node && !isBlank(node->wsURL)) {
            target = {trim(node->wsURL), node->nodePubKey};
            if (!node->nodeID.empty()) events.onActivity("coordinator selected node: " + node->nodeID);
        }

        // The endpoint's address, for the log.
        auto endpointIP = co_await asyncResolveEndpointIP(target.url);
        if (stopping) co_return cancelled;
        if (!endpointIP) co_return fail(wrap("resolve endpoint", endpointIP.error()));
        events.onActivity("endpoint: " + *endpointIP);

        // The dial; from here on stop() sends the close frame.
        auto dialed = co_await wsConnection::dial(target.url);
        if (dialed) {
            std::lock_guard lock(connMu);
            conn = std::move(*dialed);
        }
        if (stopping) co_return cancelled;
        if (!dialed) co_return fail(wrap("dial ws", dialed.error()));

        auto authCfg = co_await authenticate(target.pinnedKey);
        // stop() closes the link under the wait: then the wait's failure is the outcome.
        if (!authCfg) co_return fail(authCfg.error());
        if (stopping) co_return cancelled;
        events.onActivity(secure ? "ws e2ee: enabled" : "ws e2ee: disabled");

        mtu = static_cast<int>(authCfg->MTU <= 0 ? defaultMTU : std::min<std::int64_t>(authCfg->MTU, INT_MAX));
        // Both go into route commands as arguments: anything but an address (an option such
        // as "-f", a prefix, a blank) is refused before the device or any command exists.
        if (!parseIpv4Address(authCfg->ClientIP) || !parseIpv4Address(authCfg->ServerIP))
            co_return fail("invalid auth response");

        // The device, its name, addresses and routes.
        auto made = deps.makeTun(settings.ifName, mtu);
        if (!made) co_return fail(wrap("create tun", made.error()));
        device = std::move(*made);
        auto actualName = device->name();
        if (!actualName) co_return fail(wrap("get tun name", actualName.error()));
        // The host route pins the carrier's own peer (a proxy, or the one address of several
        // that the dial reached), so that the carrier never enters the tunnel it carries.
        auto setUpRoutes = [this, name = *actualName, client = authCfg->ClientIP, server = authCfg->ServerIP, mtu = mtu,
                            pinned = conn->remoteAddress()]() -> Result<void> {
            auto list = undoList::open(*deps.runner, name, deps.stateFolder, processLogSink());
            if (!list) return fail(list.error());
            undo = std::move(*list);
            return configureSystemRoutes(*undo, *deps.runner, name, client, server, mtu, pinned);
        };
        auto routed = co_await onPool(std::move(setUpRoutes));
        if (stopping) co_return cancelled;
        if (!routed) co_return fail(routed.error());

        events.onConnected({authCfg->AuthenticatedBy.substr(0, maskedLength), authCfg->ClientIP});
        co_return co_await relay();
    }

    // Key pair, auth message, the server's answer and the encryption decision.
    asio::awaitable<Result<authOK>> authenticate(std::string pinnedKey) {
        // The private key lives only in this frame; the key pair wipes it when it ends.
        auto keys = generateClientKeyPair();
        if (!keys) co_return fail(keys.error());
        controlMessage auth;
        auth.Type = "auth";
        auth.Token = settings.token;
        auth.Enc = e2eeScheme;
        auth.ClientPub = keys->clientPub;
        std::string authText = encodeControlMessage(auth);
        if (auto sent = co_await conn->write(MessageType::Text, asBytes(authText)); !sent)
            co_return fail(wrap("send auth", sent.error()));
        auto authCfg = co_await waitAuth(*conn);
        if (!authCfg) co_return fail(authCfg.error());
        auto decided = decideEncryption(*keys, authCfg->ServerPub, pinnedKey);
        if (!decided) co_return fail(decided.error());
        secure = std::move(*decided);
        co_return authCfg;
    }

    // Until stop() or the first failure of the relay's parts.
    asio::awaitable<Result<void>> relay() {
        auto watched = deviceWait::watch(loop.get_executor(), device->readWaitHandle());
        if (!watched) co_return fail(wrap("tun read", watched.error()));
        deviceReady = std::move(*watched);
        startRelayPart(linkToDevice());
        startRelayPart(deviceToLink());
        startRelayPart(ping.run(*conn));
        co_await ending.wait();
        if (stopping) co_return fail(Error::cancelled());
        co_return fail(*relayFailure);
    }

    void startRelayPart(asio::awaitable<Result<void>> part) {
        ++relaysRunning;
        asio::co_spawn(loop, std::move(part), [this](std::exception_ptr thrown, Result<void> ended) {
            if (thrown) ended = fail(exceptionError(thrown));
            if (!ended && !relayFailure) relayFailure = ended.error();
            ending.set();
            if (--relaysRunning == 0) relaysEnded.set();
        });
    }

    // Binary messages in to the device, opened when encrypted; control messages acted on.
    // All packets of one read from the link go to the device in one call, so that the
    // device can join segments of one flow.
    asio::awaitable<Result<void>> linkToDevice() {
        for (;;) {
            auto messages = co_await conn->readBatch();
            if (!messages) co_return fail(wrap("ws read", messages.error()));
            packetsToDevice.clear();
            for (const auto& msg : *messages) {
                if (msg.type == MessageType::Text) {
                    // Packets before a control message reach the device before it is acted on.
                    if (auto written = writeToDevice(); !written) co_return written;
                    std::string_view text = asText(msg.payload);
                    if (auto handled = handleControlMessage(text); !handled) co_return handled;
                    continue;
                }
                auto packet = msg.payload;
                if (secure) {
                    auto opened = secure->openInPlace(msg.payload);
                    if (!opened) co_return fail(wrap("decrypt frame", opened.error()));
                    packet = *opened;
                }
                // An empty packet is skipped, as the other direction skips empty entries.
                if (!packet.empty()) packetsToDevice.push_back(packet);
            }
            if (auto written = writeToDevice(); !written) co_return written;
        }
    }

    // An "error" from the server ends the session; a broadcast goes to the process log only.
    Result<void> handleControlMessage(std::string_view text) {
        auto msg = decodeControlMessage(text);
        if (!msg) return {};
        if (msg->Type == "error") return fail(msg->Message);
        if (msg->Type == "admin_broadcast") {
            events.onProcessLog("broadcast#" + std::to_string(msg->ID) + " [" + msg->Title + "]: " + msg->Message);
        }
        return {};
    }

    Result<void> writeToDevice() {
        if (packetsToDevice.empty()) return {};
        auto written = device->write(packetsToDevice, 0);
        packetsToDevice.clear();
        if (!written) return fail(wrap("tun write", written.error()));
        return {};
    }

    // Device packets out as binary messages, sealed where they lie when encrypted; all
    // of one read from the device in one write to the link, and the device is read again
    // once the link took them. The loop waits for the device only after a read found
    // nothing: packets that came while it was writing gave their signal already.
    asio::awaitable<Result<void>> deviceToLink() {
        auto batch = std::make_unique<deviceBatch>(static_cast<std::size_t>(mtu));
        bool drained = true;
        for (;;) {
            if (drained) {
                if (auto ready = co_await deviceReady->readable(); !ready) co_return fail(wrap("tun read", ready.error()));
            }
            auto count = device->read(batch->bufs, batch->sizes, tunPacketOffset);
            if (!count) co_return fail(wrap("tun read", count.error()));
            drained = *count == 0;
            std::size_t n = 0;
            for (std::size_t i = 0; i < std::min(*count, tunBatchSize); ++i) {
                auto packet = batch->packet(i);
                if (packet.empty()) continue;
                if (secure) {
                    auto frame = secure->sealInPlace(batch->slot(i), tunPacketOffset, packet.size());
                    if (!frame) co_return fail(wrap("encrypt frame", frame.error()));
                    packet = *frame;
                }
                batch->outgoing[n++] = packet;
            }
            if (n == 0) continue;
            auto frames = std::span(batch->outgoing).first(n);
            if (auto sent = co_await conn->write(MessageType::Binary, frames); !sent) {
                co_return fail(wrap("ws write", sent.error()));
            }
        }
    }

    // Undoes what the sequence built, in reverse, on every way out.
    asio::awaitable<void> teardown() {
        // The relay stops: the device's reader and the keepalive at once, the link's
        // reader once the link closes, after the close frame when stop() asked for one.
        if (deviceReady) deviceReady->stop();
        ping.stop();
        if (conn) {
            if (stopping) co_await closeForStop();
            conn->closeLink();
        }
        if (relaysRunning > 0) co_await relaysEnded.wait();
        // The system changes, newest first, then the state file and its lock.
        if (undo) {
            auto revert = [this]() -> Result<void> {
                undo->revertAll();
                undo.reset();
                return {};
            };
            (void)co_await onPool(std::move(revert));
        }
        deviceReady.reset();  // its copy of the descriptor would keep the interface
        if (device) device->close();
        if (closeStarted) co_await closeSent.wait();  // a stop() that came during the teardown
        std::lock_guard lock(connMu);
        conn.reset();
    }

    // stop() after a loop that did not answer: the loop is stopped and its thread joined,
    // so what the teardown did not reach is done here.
    void tearDownFromCaller() {
        pool.join();  // a command already started finishes
        if (undo) {
            undo->revertAll();
            undo.reset();
        }
        if (device) device->close();
        if (conn) conn->closeLink();
        reportEnd(fail(Error::cancelled()));
    }

    void shutDownLink() {
        std::lock_guard lock(connMu);
        if (conn) conn->shutDownFromAnyThread();
    }
};

vpnSession::vpnSession(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

Result<std::unique_ptr<vpnSession>> vpnSession::start(sessionSettings settings, sessionDeps deps,
                                                       sessionEvents& events) {
    std::unique_ptr<impl> state;
    try {
        state = std::make_unique<impl>(std::move(settings), std::move(deps), events);
    } catch (const std::system_error& e) {
        return fail(std::string("start session: ") + e.what());
    }
    impl* s = state.get();
    auto thread = startThread([s] { s->runLoop(); });
    if (!thread) return fail(thread.error());
    s->thread = std::move(*thread);
    return std::unique_ptr<vpnSession>(new vpnSession(std::move(state)));
}

void vpnSession::stop() {
    // A second caller waits for the first one's stop to finish.
    std::call_once(impl_->stopOnce, [this] { stopOnce(); });
}

void vpnSession::stopOnce() {
    asio::post(impl_->loop, [s = impl_.get()] { s->requestStop(); });
    if (!impl_->waitFinished(stopAnswerLimit)) {
        // The loop is stuck (in a handler, or on a node that takes no close): the
        // socket shut down from here fails what waits on it.
        impl_->shutDownLink();
        if (!impl_->waitFinished(stopShutDownLimit)) {
            impl_->loopStopped = true;
            impl_->loop.stop();
        }
    }
    impl_->thread.join();
    if (!impl_->endReported) impl_->tearDownFromCaller();
}

vpnSession::~vpnSession() { stop(); }

}  // namespace varux
