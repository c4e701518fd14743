// Lookups through the system resolver, in a private hosts file: the answer arrives once,
// and a lookup given up on never calls back, whenever its answer comes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "../support/forked_child.h"
#include "transport/host_lookup.h"

using namespace varux;
using namespace std::chrono_literals;

namespace {

std::string addressesText(const Result<HostAddresses>& answer) {
    if (!answer) return "error: " + answer.error().message();
    std::vector<std::string> shown;  // sorted: the order is the resolver's policy
    for (const auto& ip : *answer) shown.push_back(ip.toString());
    std::sort(shown.begin(), shown.end());
    std::string text;
    for (const auto& ip : shown) text += ip + " ";
    return text;
}

TEST(hostLookup, AnswersOnceAndAnAbandonedLookupNeverCallsBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private hosts file";
    std::string report = test::runInChild([] {
        if (auto failed = test::usePrivateHosts("10.1.2.3 node.test\nfd00::5 node.test\n", true); !failed.empty())
            return "setup: " + failed;
        std::string out;
        for (const char* host : {"node.test", "missing.test"}) {
            std::atomic<int> calls = 0;
            auto lookup = hostLookup::start(host, [&] { ++calls; });
            if (!lookup) return "start: " + lookup.error().message();
            auto answer = (*lookup)->waitUntil(std::chrono::steady_clock::now() + 10s);
            std::this_thread::sleep_for(50ms);  // a second call would come now
            out += addressesText(answer) + "| calls " + std::to_string(calls) + "\n";
        }
        // An answer may come before abandon(); a call once abandon() has returned is the fault.
        std::atomic<int> late = 0;
        std::array<std::atomic<bool>, 50> gone{};
        for (auto& abandoned : gone) {
            auto lookup = hostLookup::start("node.test", [&] {
                if (abandoned) ++late;
            });
            if (!lookup) return "start: " + lookup.error().message();
            (*lookup)->abandon();
            abandoned = true;
        }
        std::this_thread::sleep_for(500ms);  // every answer is in by now
        out += "abandoned calls " + std::to_string(late) + "\n";
        return out;
    });
    EXPECT_EQ(report,
              "10.1.2.3 fd00::5 | calls 1\n"
              "error: Name or service not known| calls 1\n"
              "abandoned calls 0\n");
}

}  // namespace
