#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/signals.h"

namespace varux {
namespace {

// Collects what a subscriber receives.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ProcessSignal> signals;

    void add(ProcessSignal s) {
        std::lock_guard lock(mu);
        signals.push_back(s);
        cv.notify_all();
    }
    bool waitForCount(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return signals.size() >= n; });
    }
};

TEST(ProcessSignals, EverySubscriberSeesEverySignalAndTheProcessLives) {
    ASSERT_TRUE(handleProcessSignals().has_value());
    Received first, second;
    {
        SignalSubscription a([&](ProcessSignal s) { first.add(s); });
        SignalSubscription b([&](ProcessSignal s) { second.add(s); });
        ASSERT_EQ(raise(SIGINT), 0);
        ASSERT_TRUE(first.waitForCount(1));
        ASSERT_EQ(raise(SIGTERM), 0);
        ASSERT_TRUE(first.waitForCount(2));
        ASSERT_TRUE(second.waitForCount(2));
    }
    EXPECT_EQ(first.signals, (std::vector{ProcessSignal::interrupt, ProcessSignal::terminate}));
    EXPECT_EQ(second.signals, first.signals);

    // After the subscriptions end, a signal reaches a new subscriber only.
    Received third;
    SignalSubscription c([&](ProcessSignal s) { third.add(s); });
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(third.waitForCount(1));
    EXPECT_EQ(first.signals.size(), 2u);
}

}  // namespace
}  // namespace varux
