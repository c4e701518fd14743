// varux-vpn: parses the options, sets up the process log, builds the shared state from
// options and saved configuration, then runs headless or interactive. Every way out
// returns through main, after the session's teardown.
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/headless.h"
#include "app/interactive.h"
#include "app/stop_wait.h"
#include "base/private_files.h"
#include "base/text.h"
#include "base/threads.h"
#include "core/app_state.h"
#include "core/command_line.h"
#include "core/options.h"
#include "core/process_log.h"
#include "core/signals.h"

namespace varux {
namespace {

// The options, or the exit status once the parser's output is written.
std::expected<commandLineOptions, int> parseCommandLine(int argc, char** argv) {
    std::vector<std::string> args = commandLineArguments(argc, argv);
    std::string programName = args.empty() ? "" : args.front();
    if (!args.empty()) args.erase(args.begin());
    auto parsed = parseOptions(programName, args);
    if (parsed) return *parsed;
    (void)writeAll(STDERR_FILENO, parsed.error().output);
    return std::unexpected(parsed.error().status);
}

// A log file that cannot be set up leaves the process log on standard error, silently.
void setUpLogFile(std::string_view option) {
    std::filesystem::path path = trim(option);
    if (path.empty() || !createPrivateFolders(path.parent_path())) return;
    if (auto fd = openPrivateAppend(path)) sendProcessLogTo(*fd);
}

// The signal watcher: once the run is stopped (by the first signal, or by the end of the
// run) it disconnects. Every way out of the run thus waits for the session's teardown,
// bounded by disconnect's own limit, in one disconnect: a signal's is already under way
// when the run ends.
Result<std::jthread> startSignalWatcher(appState& state) {
    try {
        return std::jthread([&state](std::stop_token stop) {
            waitUntilStopped(stop);
            if (auto ended = catchingExceptions([&] { return state.disconnect(); }); !ended) {
                processLog("disconnect failed: " + ended.error().message());
            }
        });
    } catch (const std::system_error& e) {
        return fail(std::string("start signal watcher: ") + e.what());
    }
}

int runInteractiveMode(appState& state) {
    if (auto ran = runInteractive(state); !ran) {
        processLog("ui error: " + ran.error().message());
        return 1;
    }
    return 0;
}

// Declaration order is teardown order, reversed: the subscription ends first, then the
// watcher is stopped and joined (the disconnect), then the signal delivery; the log writer
// flushes last.
int run(const commandLineOptions& options) {
    processLogWriter logWriter;
    const effectiveSettings settings = mergeSettings(options, loadPersistedConfig());
    appState state(settings.serverURL, settings.token, settings.ifName);
    state.addLog(std::string("ready (") + buildChannel + ")");

    auto delivery = signalDelivery::start();
    if (!delivery) {
        processLog(delivery.error().message());
        return 1;
    }
    auto watcher = startSignalWatcher(state);
    if (!watcher) {
        processLog(watcher.error().message());
        return 1;
    }
    signalSubscription stopOnSignal([&watcher](processSignal) { watcher->request_stop(); });

    return options.noUI ? runHeadless(state, options.autoconnect, watcher->get_stop_token())
                        : runInteractiveMode(state);
}

}  // namespace
}  // namespace varux

int main(int argc, char** argv) {
    using namespace varux;
    // A log reader that goes away (a closed pipe on standard error) must not end the process.
    ignoreBrokenPipes();
    const auto options = parseCommandLine(argc, argv);
    if (!options) return options.error();
    setUpLogFile(options->logFile);
    return run(*options);
}
