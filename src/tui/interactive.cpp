#include "tui/interactive.h"

#include "core/signals.h"
#include "tui/program.h"
#include "tui/terminal.h"
#include "tui/tui_model.h"

namespace varux {

Result<void> runInteractive(appState& state) {
    tui::tuiModel model = tui::newModel(state);
    auto term = tui::openTerminal({.altScreen = true});
    if (!term) return fail(term.error());
    tui::program program(model, **term);
    // Start-up's watcher disconnects on these signals; the interface only ends its run.
    SignalSubscription signals([&program](ProcessSignal sig) {
        if (sig == ProcessSignal::interrupt) {
            program.interrupt();
        } else {
            program.terminate();
        }
    });
    return program.run();
}

}  // namespace varux
