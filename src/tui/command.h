// Messages and commands of the update loop. A message is any value; a command is work
// that runs outside the loop (now or after a delay) and posts at most one message back.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace varux::tui {

using message = std::any;
using clock = std::chrono::steady_clock;

struct command {
    std::function<message()> run;  // an empty message posts nothing
    clock::time_point due{};   // not run before this moment

    explicit operator bool() const { return static_cast<bool>(run); }
};

// Runs fn outside the loop as soon as a worker is free.
command background(std::function<message()> fn);
// Runs fn outside the loop once delay has passed, counted from this call.
command timed(std::chrono::milliseconds delay, std::function<message()> fn);

// Ends the loop; never reaches the model.
struct quitMsg {};
command quit();

// A few worker threads that run commands when they are due and post their messages.
// Destruction drops the commands not yet started and waits for the running ones.
class commandPool {
public:
    explicit commandPool(std::function<void(message)> post, int workers = 2);
    ~commandPool();
    commandPool(const commandPool&) = delete;
    commandPool& operator=(const commandPool&) = delete;

    void submit(command cmd);

private:
    void work(std::stop_token stop);

    std::function<void(message)> post;
    std::mutex mu;
    std::condition_variable_any wake;
    std::multimap<clock::time_point, std::function<message()>> pending;
    uint64_t submitted = 0;
    std::vector<std::jthread> workers;  // last: they start after everything they use
};

}  // namespace varux::tui
