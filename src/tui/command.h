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

using Msg = std::any;
using clock = std::chrono::steady_clock;

struct Cmd {
    std::function<Msg()> run;  // an empty Msg posts nothing
    clock::time_point due{};   // not run before this moment

    explicit operator bool() const { return static_cast<bool>(run); }
};

// Runs fn outside the loop as soon as a worker is free.
Cmd command(std::function<Msg()> fn);
// Runs fn outside the loop once delay has passed, counted from this call.
Cmd timed(std::chrono::milliseconds delay, std::function<Msg()> fn);

// Ends the loop; never reaches the model.
struct quitMsg {};
Cmd quit();

// A few worker threads that run commands when they are due and post their messages.
// Destruction drops the commands not yet started and waits for the running ones.
class commandRunner {
public:
    explicit commandRunner(std::function<void(Msg)> post, int workers = 2);
    ~commandRunner();
    commandRunner(const commandRunner&) = delete;
    commandRunner& operator=(const commandRunner&) = delete;

    void submit(Cmd cmd);

private:
    void work(std::stop_token stop);

    std::function<void(Msg)> post;
    std::mutex mu;
    std::condition_variable_any wake;
    std::multimap<clock::time_point, std::function<Msg()>> pending;
    uint64_t submitted = 0;
    std::vector<std::jthread> workers;  // last: they start after everything they use
};

}  // namespace varux::tui
