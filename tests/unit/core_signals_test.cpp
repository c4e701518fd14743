#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <mutex>
#include <vector>

#include "core/signals.h"

namespace varux {
namespace {

// Collects what a subscriber receives.
struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<processSignal> signals;

    void add(processSignal s) {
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
    auto delivery = signalDelivery::start();
    ASSERT_TRUE(delivery.has_value());
    Received first, second;
    {
        signalSubscription a([&](processSignal s) { first.add(s); });
        signalSubscription b([&](processSignal s) { second.add(s); });
        ASSERT_EQ(raise(SIGINT), 0);
        ASSERT_TRUE(first.waitForCount(1));
        ASSERT_EQ(raise(SIGTERM), 0);
        ASSERT_TRUE(first.waitForCount(2));
        ASSERT_TRUE(second.waitForCount(2));
    }
    EXPECT_EQ(first.signals, (std::vector{processSignal::interrupt, processSignal::terminate}));
    EXPECT_EQ(second.signals, first.signals);

    // After the subscriptions end, a signal reaches a new subscriber only.
    Received third;
    signalSubscription c([&](processSignal s) { third.add(s); });
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(third.waitForCount(1));
    EXPECT_EQ(first.signals.size(), 2u);
}

size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

TEST(ProcessSignals, AnEndedDeliveryIsJoinedAndLaterSignalsAreDroppedNotFatal) {
    size_t before = threadCount();
    Received got;
    {
        auto delivery = signalDelivery::start();
        ASSERT_TRUE(delivery.has_value());
        EXPECT_FALSE(signalDelivery::start().has_value()) << "one delivery at a time";
        EXPECT_EQ(threadCount(), before + 1);
        signalSubscription s([&](processSignal sig) { got.add(sig); });
        delivery->reset();
        EXPECT_EQ(threadCount(), before) << "the delivery thread was joined";
        ASSERT_EQ(raise(SIGTERM), 0);  // still handled: the process lives
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(got.signals.empty());

    // A new delivery does not hand on what came while there was none.
    auto again = signalDelivery::start();
    ASSERT_TRUE(again.has_value());
    Received fresh;
    signalSubscription s([&](processSignal sig) { fresh.add(sig); });
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(fresh.waitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fresh.signals, std::vector{processSignal::interrupt});
}

}  // namespace
}  // namespace varux
