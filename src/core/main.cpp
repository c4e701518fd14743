// varux-vpn: parses the options, sets up the process log, builds the shared
// state from options and saved configuration, then runs headless or interactive.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/app_state.h"
#include "core/command_line.h"
#include "core/options.h"
#include "core/private_files.h"
#include "core/process_log.h"
#include "core/signals.h"
#include "tui/interactive.h"

namespace varux {
namespace {

// The run's context: cancelled by the first interrupt or termination signal, or when the run ends.
class RunContext {
public:
    void cancel() {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return cancelled_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

// Ends the process without running destructors: a session that outlived disconnect's
// bound may still be using the state, and nothing else needs cleaning up.
[[noreturn]] void exitNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

Options parseCommandLine(int argc, char** argv) {
    std::vector<std::string> args = commandLineArguments(argc, argv);
    std::string programName = args.empty() ? "" : args.front();
    if (!args.empty()) args.erase(args.begin());
    auto parsed = parseOptions(programName, args);
    if (parsed) return *parsed;
    (void)writeAll(STDERR_FILENO, parsed.error().output);
    exitNow(parsed.error().status);
}

// A log file that cannot be set up leaves the process log on standard error, silently.
void setUpLogFile(std::string_view option) {
    std::filesystem::path path = trim(option);
    if (path.empty() || !createPrivateFolders(path.parent_path())) return;
    if (auto fd = openPrivateAppend(path)) sendProcessLogTo(*fd);
}

std::thread startSignalWatcher(appState& state, RunContext& ctx) {
    return std::thread([&state, &ctx] {
        ctx.wait();
        try {
            (void)state.disconnect();
        } catch (const std::exception& e) {
            processLog(std::string("disconnect failed: ") + e.what());
        }
    });
}

// Every way out of a run waits for the session's teardown (bounded by disconnect's own
// limit), so no route or interface outlives the process. The watcher's disconnect covers
// them all: a signal's is already under way, and when the run ended otherwise (the
// interface quit, or its terminal failed) the watcher starts one now. One disconnect, not
// two in turn, so the wait stays within one bound.
void awaitTeardown(RunContext& ctx, std::thread& watcher) {
    ctx.cancel();
    watcher.join();
}

int runHeadless(appState& state, bool autoconnect, RunContext& ctx) {
    state.addLog("headless mode enabled");
    if (autoconnect) {
        if (auto started = state.connect(); !started) {
            processLog("connect failed: " + started.error().message());
            return 1;
        }
    }
    ctx.wait();  // the disconnect follows on the way out
    return 0;
}

int runInteractiveMode(appState& state) {
    if (auto ran = runInteractive(state); !ran) {
        processLog("ui error: " + ran.error().message());
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace varux

// main never returns (exitNow), so its locals live as long as the process.
int main(int argc, char** argv) {
    using namespace varux;
    // A log reader that goes away (a closed pipe on standard error) must not end the process.
    ignoreBrokenPipes();
    const Options options = parseCommandLine(argc, argv);
    setUpLogFile(options.logFile);
    const Settings settings = mergeSettings(options, loadPersistedConfig());
    appState state(settings.serverURL, settings.token, settings.ifName);
    state.addLog(std::string("ready (") + buildChannel + ")");

    RunContext ctx;
    SignalSubscription cancelOnSignal([&ctx](ProcessSignal) { ctx.cancel(); });
    if (auto handled = handleProcessSignals(); !handled) {
        processLog(handled.error().message());
        exitNow(1);
    }
    std::thread watcher = startSignalWatcher(state, ctx);

    int status = options.noUI ? runHeadless(state, options.autoconnect, ctx) : runInteractiveMode(state);
    awaitTeardown(ctx, watcher);
    exitNow(status);
}
