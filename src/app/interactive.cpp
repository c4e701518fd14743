#include "app/interactive.h"

#include <exception>

#include "core/signals.h"
#include "tui/program.h"
#include "tui/terminal.h"
#include "tui/tui_model.h"

namespace varux {
namespace {

Result<void> runProgram(appState& state) {
    tui::tuiModel model = tui::newModel(state);
    auto term = tui::openTerminal({.altScreen = true});
    if (!term) return fail(term.error());
    tui::program program(model, **term);
    // Start-up's watcher disconnects on these signals; the interface only ends its run.
    signalSubscription signals([&program](processSignal sig) {
        if (sig == processSignal::interrupt) {
            program.interrupt();
        } else {
            program.terminate();
        }
    });
    return program.run();
}

}  // namespace

Result<void> runInteractive(appState& state) {
    try {
        return runProgram(state);
    } catch (const std::exception& e) {
        // By now the terminal has been given back: the error can be reported normally.
        return fail(std::string("interface failed: ") + e.what());
    }
}

}  // namespace varux
