// A resolver that never answers must not hold a session: the dial keeps its
// 45-second limit, the coordinator request its 15 seconds, and the endpoint
// lookup ends as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>

#include "../support/forked_child.h"
#include "discovery/coordinator.h"
#include "discovery/endpoint.h"
#include "../support/threaded_ws.h"

using namespace varux;
using namespace std::chrono;

namespace {

struct Outcome {
    std::string text;
    double seconds = 0;
};

template <class Operation>
std::future<std::string> timed(Operation operation) {
    // Each operation runs on its own thread, and its duration is measured there.
    return std::async(std::launch::async, [operation] {
        auto start = steady_clock::now();
        std::string text = operation();
        // The text and the elapsed seconds are joined by a tab, which the test later splits.
        return text + "\t" + std::to_string(duration<double>(steady_clock::now() - start).count());
    });
}

template <class T>
std::string errorText(const Result<T>& r) {
    return r ? "succeeded" : r.error().message();
}

TEST(StalledLookup, DialCoordinatorAndEndpointEndAtTheirLimits) {
    // Skipped unless running as root, because the stalled resolver needs private namespaces.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    std::string report = test::runInChild([] {
        // An empty result means the resolver setup succeeded.
        if (auto failed = test::useStalledResolver(); !failed.empty()) return "setup: " + failed;
        // All at once: the test takes the longest limit, not the sum.
        auto dial = timed([] { return errorText(test::threadedWs::dial("ws://stalled.test/x")); });
        auto coordinator = timed([] { return errorText(resolveDirectWSURL("wss://stalled.test/server/great/con", "t")); });
        auto endpoint = timed([] { return errorText(resolveEndpointIP("wss://stalled.test/x")); });
        // The results are joined in a fixed order (dial, coordinator, endpoint) that matches
        // expected below.
        return dial.get() + "\n" + coordinator.get() + "\n" + endpoint.get() + "\n";
    });
    std::istringstream lines(report);
    std::vector<Outcome> outcomes;
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << report;
        // Any line without a tab fails the test and prints the whole report.
        outcomes.push_back({line.substr(0, tab), std::stod(line.substr(tab + 1))});
    }
    ASSERT_EQ(outcomes.size(), 3u) << report;
    const struct {
        const char* what;
        std::string wantEnd;
        double limit;
    } expected[] = {
        {"dial", "dial tcp: lookup stalled.test: i/o timeout", 45},
        {"coordinator", "dial tcp: lookup stalled.test: i/o timeout", 15},
        {"endpoint", "i/o timeout", 45},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].what);
        EXPECT_TRUE(outcomes[i].text.ends_with(expected[i].wantEnd)) << outcomes[i].text;
        // Each must end within a window around its limit: for example, the coordinator's request
        // must end between 14 and 20 seconds.
        EXPECT_GE(outcomes[i].seconds, expected[i].limit - 1);
        EXPECT_LE(outcomes[i].seconds, expected[i].limit + 5);
    }
}

}  // namespace
