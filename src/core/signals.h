// The interrupt and termination signals, delivered to whoever subscribed instead
// of ending the process. Start-up and the terminal interface both watch them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace varux {

enum class processSignal { interrupt, terminate };

// A write to a pipe or socket whose reader has gone fails with an error instead of
// ending the process. Called first thing, before any thread starts.
void ignoreBrokenPipes();

// Owns the delivery of the signals to the subscribers.
class signalDelivery {
public:
    // From now on the signals no longer end the process: each one reaches every subscriber
    // while the result lives, and is dropped once it is gone. One at a time.
    static Result<std::unique_ptr<signalDelivery>> start();
    // Ends the delivery; its thread, where the platform needs one, is joined.
    ~signalDelivery();
    signalDelivery(const signalDelivery&) = delete;
    signalDelivery& operator=(const signalDelivery&) = delete;

private:
    signalDelivery() = default;
    std::thread thread;  // empty where the system calls the handler on a thread of its own
    int stopWrite = -1;  // the thread's wake-up, where there is a thread
};

// Calls handler, on the delivery thread, for every signal while the subscription lives.
// Handlers must return quickly and must not create or end subscriptions.
class signalSubscription {
public:
    explicit signalSubscription(std::function<void(processSignal)> handler);
    // Once this returns, the handler is not running and will not be called again.
    ~signalSubscription();
    signalSubscription(const signalSubscription&) = delete;
    signalSubscription& operator=(const signalSubscription&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace varux
