// The interrupt and termination signals, delivered to whoever subscribed instead
// of ending the process. Start-up and the terminal interface both watch them.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"

namespace varux {

enum class ProcessSignal { interrupt, terminate };

// A write to a pipe or socket whose reader has gone fails with an error instead of
// ending the process. Called first thing, before any thread starts.
void ignoreBrokenPipes();

// From now on the two signals no longer end the process; each one reaches every
// subscriber. Later calls do nothing.
Result<void> handleProcessSignals();

// Calls handler, on the signal thread, for every signal while the subscription lives.
// Handlers must return quickly and must not create or end subscriptions.
class SignalSubscription {
public:
    explicit SignalSubscription(std::function<void(ProcessSignal)> handler);
    // Once this returns, the handler is not running and will not be called again.
    ~SignalSubscription();
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace varux
