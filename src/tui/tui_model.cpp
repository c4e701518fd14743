/*
 * Drives the interactive view: newModel fills the three fields once from the state, Init starts a
 * half-second refresh, and Update routes each message. Command keys are handled here, and every
 * other key or message goes to the focused field. Connect, disconnect, quit and save wait in a
 * deque and run one at a time off the loop. Each one ends with a done message, which records any
 * error and starts the next queued operation. View builds the whole screen from the latest
 * snapshot, the field views, the error and the last log lines.
 */
#include "tui/tui_model.h"

#include "base/text.h"
#include "core/options.h"

namespace varux::tui {
namespace {

constexpr auto refreshEvery = std::chrono::milliseconds(500);

// All three fields show 70 columns and scroll sideways past that; the limits count characters, not
// bytes.
std::array<textInput, 3> makeFields() {
    return {
        textInput({.prompt = "Server URL: ", .placeholder = defaultServerURL, .charLimit = 200, .width = 70}),
        textInput({.prompt = "Token     : ",
                   .placeholder = "token",
                   .echo = echoMode::password,
                   .mask = "*",
                   .charLimit = 256,
                   .width = 70}),
        textInput({.prompt = "Interface : ", .placeholder = defaultInterfaceName, .charLimit = 64, .width = 70}),
    };
}

std::string lastLogLines(const std::vector<std::string>& logs) {
    // Starts at the last shownLogLines entries, or at 0 when there are fewer; with 20 logs and 18
    // shown, first is 2.
    size_t first = logs.size() > shownLogLines ? logs.size() - shownLogLines : 0;
    std::string out;
    for (size_t i = first; i < logs.size(); ++i) {
        // Newlines go only between lines, so the result has no trailing break.
        if (i > first) out += '\n';
        out += logs[i];
    }
    return out;
}

}  // namespace

std::string statusLine(const stateResponse& snap) {
    std::string line = "Status: ";
    // Connected wins over Connecting when both are set.
    line += snap.Connected ? "Connected" : snap.Connecting ? "Connecting..." : "Disconnected";
    // Both came from the server: shown as printable text, they cannot pass for one of our styles.
    if (!snap.AuthenticatedBy.empty()) {
        line += " | by " + printable(snap.AuthenticatedBy);
        // The address is shown only together with an identity; an address with no identity is left
        // out.
        if (!snap.ClientIP.empty()) line += " | ip " + printable(snap.ClientIP);
    }
    return line;
}

command tickCmd() {
    return timed(refreshEvery, [] { return message(tickMsg{}); });
}

tuiModel::tuiModel(appState& s) : state(s), inputs(makeFields()) {}

tuiModel newModel(appState& state) {
    tuiModel m(state);
    // Only the first field takes focus, matching the initial focus of 0.
    m.inputs[0].Focus();
    m.snap = state.snapshot();
    m.inputs[0].SetValue(m.snap.ServerURL);
    m.inputs[1].SetValue(state.storedToken());
    std::string ifName = state.storedIfName();
    // A blank stored name falls back to the default, so the field starts with a real value instead
    // of showing only the placeholder.
    m.inputs[2].SetValue(isBlank(ifName) ? std::string(defaultInterfaceName) : ifName);
    return m;
}

command tuiModel::Init() { return tickCmd(); }

command tuiModel::Update(const message& msg) {
    if (auto* key = std::any_cast<keyMsg>(&msg)) {
        // A command key is used up here and never reaches the field, so c, d and q cannot be typed
        // into any field.
        if (std::optional<command> cmd = handleCommandKey(key->name)) return *cmd;
    } else if (msg.type() == typeid(tickMsg)) {
        // Each tick refreshes the snapshot and schedules the next one, so a single tick chain runs
        // from Init onward.
        snap = state.snapshot();
        return tickCmd();
    } else if (auto* connected = std::any_cast<connectDoneMsg>(&msg)) {
        // A successful connect leaves lastErr empty, which also clears an earlier error.
        lastErr = connected->result ? "" : connected->result.error().message();
        return nextOperation();
    } else if (auto* saved = std::any_cast<saveDoneMsg>(&msg)) {
        lastErr = saved->result ? "" : "save config failed: " + saved->result.error().message();
        return nextOperation();
    } else if (msg.type() == typeid(disconnectDoneMsg)) {
        return nextOperation();
    }
    // Unmatched keys and every other message, including the field's own blink and paste messages,
    // go only to the focused field.
    return inputs[static_cast<size_t>(focus)].Update(msg);
}

void tuiModel::takeFieldValues() { state.updateConfig(inputs[0].Value(), inputs[1].Value(), inputs[2].Value()); }

// The field values reach the state at once; what can block (the save, a session's end)
// runs off the loop, and its result comes back as a message.
std::optional<command> tuiModel::handleCommandKey(const std::string& name) {
    // The lambdas capture the state, not the model, so they stay valid after newModel returns the
    // model by value; the state must outlive every queued operation.
    appState& s = state;
    if (name == "c") {
        takeFieldValues();
        return queueOperation([&s] { return message(connectDoneMsg{s.connect()}); });
    } else if (name == "d") {
        lastErr.clear();
        return queueOperation([&s] {
            (void)s.disconnect();
            return message(disconnectDoneMsg{});
        });
    } else if (name == "q" || name == "ctrl+c") {
        return queueOperation([&s] {
            (void)s.disconnect();
            // The quit message is sent only after disconnect has returned.
            return message(quitMsg{});
        });
    } else if (name == "ctrl+s") {
        takeFieldValues();
        return queueOperation([&s] {
            Result<void> saved = s.saveConfig();
            if (saved) s.addLog("config updated");
            return message(saveDoneMsg{std::move(saved)});
        });
    } else if (name == "tab") {
        // Tab cycles 0→1→2→0; shift+tab goes the other way and wraps from 0 to 2.
        focusField((focus + 1) % 3);
    } else if (name == "shift+tab") {
        focusField(focus == 0 ? 2 : focus - 1);
    } else {
        return std::nullopt;
    }
    // The focus keys return an empty command: the key is handled, but nothing runs.
    return command{};
}

// One operation at a time, in the order of the keys: c, d and q keep the meaning they have
// one after the other (a second c finds the first session; q's disconnect ends it).
command tuiModel::queueOperation(std::function<message()> operation) {
    operations.push_back(std::move(operation));
    // The operation starts only when the queue was empty; otherwise it waits for the running one's
    // done message.
    return operations.size() == 1 ? background(operations.front()) : command{};
}

command tuiModel::nextOperation() {
    // Pops the finished head, then starts whatever is now first.
    if (!operations.empty()) operations.pop_front();
    return operations.empty() ? command{} : background(operations.front());
}

void tuiModel::focusField(int index) {
    focus = index;
    // Blurs every other field so that only one field accepts input.
    for (int i = 0; i < 3; ++i) {
        if (i == focus) {
            inputs[static_cast<size_t>(i)].Focus();
        } else {
            inputs[static_cast<size_t>(i)].Blur();
        }
    }
}

std::string tuiModel::View() const {
    // The error line and its newline appear only when there is an error.
    std::string errLine = lastErr.empty() ? "" : "Error: " + lastErr + "\n";
    return snap.AppName + " [" + toUpperAscii(snap.BuildChannel) + "]\n\n" +  //
           inputs[0].View() + "\n" + inputs[1].View() + "\n" + inputs[2].View() + "\n\n" +
           statusLine(snap) + "\n" +  //
           errLine + "\n" +
           "Commands: Ctrl+S save | c connect | d disconnect | Tab switch field | q quit\n\n" +
           "Logs:\n" + lastLogLines(snap.Logs) + "\n";
}

}  // namespace varux::tui
