// Connects and disconnects one appState many times against a live node and
// reports whether threads and memory stayed flat.
// Usage: session_cycles SERVER_URL IFNAME CYCLES
// Prints "threads BEFORE AFTER" and "rss_kb BEFORE AFTER"; exits 1 when a cycle fails.
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/app_state.h"

using namespace std::chrono_literals;

namespace {

long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The session's workers end shortly after disconnect; give them a moment.
long settledThreads(long baseline) {
    waitUntil([&] { return statusField("Threads") <= baseline; }, 3000ms);
    return statusField("Threads");
}

bool cycle(varux::appState& state, int i) {
    if (auto r = state.connect(); !r) {
        std::cerr << "cycle " << i << ": connect: " << r.error().message() << "\n";
        return false;
    }
    if (!waitUntil([&] { return state.snapshot().Connected; }, 10000ms)) {
        auto logs = state.snapshot().Logs;
        std::cerr << "cycle " << i << ": not connected; last log: " << (logs.empty() ? "" : logs.back()) << "\n";
        return false;
    }
    (void)state.disconnect();
    if (!waitUntil([&] { auto s = state.snapshot(); return !s.Connected && !s.Connecting; }, 5000ms)) {
        std::cerr << "cycle " << i << ": still connected after disconnect\n";
        return false;
    }
    return waitUntil([&] { return state.snapshot().Logs.back().ends_with("disconnected"); }, 3000ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: session_cycles SERVER_URL IFNAME CYCLES\n";
        return 2;
    }
    varux::appState state(argv[1], "cycle-token", argv[2]);
    int cycles = std::stoi(argv[3]);
    const int warmup = 5;  // first sessions fill allocator pools and lazily created singletons
    long threadsBefore = 0, rssBefore = 0;
    long idleThreads = statusField("Threads");
    for (int i = 0; i < cycles; ++i) {
        if (!cycle(state, i)) return 1;
        if (i + 1 == warmup) {
            threadsBefore = settledThreads(idleThreads);
            rssBefore = statusField("VmRSS");
        }
    }
    std::cout << "threads " << threadsBefore << " " << settledThreads(idleThreads) << "\n";
    std::cout << "rss_kb " << rssBefore << " " << statusField("VmRSS") << "\n";
    return 0;
}
