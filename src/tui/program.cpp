/*
 * Runs the model's update loop on the calling thread. Messages from input, commands and signal
 * handlers arrive through send into a locked inbox; run takes them one at a time, passes each to
 * Update, submits the returned command and writes the repainted view. interrupt and terminate post
 * private message types that only run acts on.
 */
#include "tui/program.h"

namespace varux::tui {
namespace {

struct interruptMsg {};
struct terminateMsg {};

// Stops the terminal's input thread on every way out of the loop, exceptions included.
struct inputRunning {
    terminal& term;
    ~inputRunning() { term.stopInput(); }
};

}  // namespace

program::program(model& model_, terminal& term_) : m(model_), term(term_) {}

void program::send(message msg) {
    {
        std::lock_guard lock(mu);
        inbox.push_back(std::move(msg));
    }
    arrived.notify_one();
}

void program::interrupt() { send(interruptMsg{}); }
void program::terminate() { send(terminateMsg{}); }

message program::next() {
    std::unique_lock lock(mu);
    arrived.wait(lock, [this] { return !inbox.empty(); });
    message msg = std::move(inbox.front());
    inbox.pop_front();
    return msg;
}

Result<void> program::run() {
    auto post = [this](message msg) { send(std::move(msg)); };
    commandPool commands(post);  // declared before the input guard: input stops first
    windowSize size = term.size();
    screenPainter painter;

    commands.submit(m.Init());
    term.write(painter.paint(m.View(), size));
    // Input starts only after the first frame is written.
    term.startInput(post);
    inputRunning input{term};
    send(windowSizeMsg{size});

    while (true) {
        message msg = next();
        // These return before Update; the guard then stops input and the pool drops pending
        // commands and joins its workers.
        if (msg.type() == typeid(quitMsg) || msg.type() == typeid(terminateMsg)) return {};
        if (msg.type() == typeid(interruptMsg)) return fail("program was interrupted");
        if (auto* failed = std::any_cast<inputFailedMsg>(&msg)) return fail(failed->err);
        if (auto* resized = std::any_cast<windowSizeMsg>(&msg)) size = resized->size;
        commands.submit(m.Update(msg));
        term.write(painter.paint(m.View(), size));
    }
}

}  // namespace varux::tui
