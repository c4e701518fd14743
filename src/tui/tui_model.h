// The interactive view: three fields (server URL, token, interface name), single-key
// commands, the status line, the error line and the last lines of the activity log.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "tui/program.h"
#include "tui/text_input.h"

namespace varux::tui {

// The refresh message: take a new snapshot.
struct tickMsg {};

// The results of the operations on the state that run off the loop.
struct connectDoneMsg {
    Result<void> result;
};
struct saveDoneMsg {
    Result<void> result;
};
struct disconnectDoneMsg {};

// Delivers one tickMsg 500 ms after this call.
command tickCmd();

inline constexpr size_t shownLogLines = 18;

// "Status: " and the connection state, then the last confirmed identity and address.
std::string statusLine(const stateResponse& snap);

class tuiModel : public model {
public:
    command Init() override;
    command Update(const message& msg) override;
    std::string View() const override;

private:
    friend tuiModel newModel(appState& state);
    explicit tuiModel(appState& state);

    // The command keys; nullopt for every other key, which goes to the focused field.
    std::optional<command> handleCommandKey(const std::string& name);
    void focusField(int index);
    void takeFieldValues();
    command queueOperation(std::function<message()> operation);
    command nextOperation();

    appState& state;
    std::array<textInput, 3> inputs;
    int focus = 0;
    std::string lastErr;
    stateResponse snap;
    std::deque<std::function<message()>> operations;  // the first one is running
};

// Builds the model from the state: the fields are filled here once and never refilled.
tuiModel newModel(appState& state);

}  // namespace varux::tui
