/*
 * Runs a program against a fake terminal and a recording model, with run on its own async thread,
 * and checks the order in which messages reach Update, what gets painted, how quit, signals and
 * failed input end the run, and that no thread outlives it. The fake terminal passes keys to the
 * program's input callback only once startInput has stored it. The model logs each message under a
 * mutex and answers key names with timed, background or quit commands. Delivery is asynchronous,
 * so tests poll the log before they type or assert.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "tui/keys.h"
#include "tui/program.h"

using namespace varux;
using namespace varux::tui;
using namespace std::chrono_literals;

namespace {

// Counts this process's threads as the entries of /proc/self/task, so it needs a Linux-style
// /proc.
size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

// A joined thread may linger in /proc for a moment after its join returned.
size_t threadCountSettlingTo(size_t expected) {
    // Polls at most 100 times, 10ms apart (about one second), then returns whatever count stands,
    // so a lingering thread fails the test instead of hanging it.
    for (int i = 0; i < 100 && threadCount() != expected; ++i) std::this_thread::sleep_for(10ms);
    return threadCount();
}

class fakeTerminal : public terminal {
public:
    windowSize size() override { return {40, 10}; }
    void write(std::string_view bytes) override {
        std::lock_guard lock(mu);
        written += bytes;
    }
    void startInput(std::function<void(message)> p) override {
        std::lock_guard lock(mu);
        post = std::move(p);
        started.notify_all();
    }
    void stopInput() override {
        std::lock_guard lock(mu);
        post = nullptr;
        stopped = true;
    }
    // Types a key once the program listens.
    void key(std::string name) {
        std::unique_lock lock(mu);
        // Blocks until the program has called startInput or stopInput; if input was already
        // stopped, the key is dropped instead of waiting forever.
        started.wait(lock, [&] { return post != nullptr || stopped; });
        if (post) post(keyMsg{name, name, false});
    }
    std::string screen() {
        std::lock_guard lock(mu);
        return written;
    }

    std::mutex mu;
    std::condition_variable started;
    std::function<void(message)> post;
    std::string written;
    // Set only by stopInput; tests read it to confirm the program released input when the run
    // ended.
    bool stopped = false;
};

// Records what reaches Update; each key name picks a command.
class recordingModel : public model {
public:
    command Init() override {
        // Posts "init" 20ms after start, which is why every test waits for two messages (the
        // window size and this) before typing.
        return timed(20ms, [] { return message(std::string("init")); });
    }
    command Update(const message& msg) override {
        std::lock_guard lock(mu);
        // Plain strings are what the commands post; the pointer form of any_cast yields null for
        // every other message type.
        if (auto* s = std::any_cast<std::string>(&msg)) seen.push_back(*s);
        if (msg.type() == typeid(windowSizeMsg)) seen.push_back("size");
        auto* k = std::any_cast<keyMsg>(&msg);
        if (!k) return {};
        seen.push_back("key " + k->name);
        if (k->name == "q") return quit();
        if (k->name == "late") return timed(200ms, [] { return message(std::string("late")); });
        if (k->name == "early") return timed(20ms, [] { return message(std::string("early")); });
        if (k->name == "slow") {
            return background([] {
                std::this_thread::sleep_for(500ms);
                return message(std::string("slow"));
            });
        }
        // Posts an empty message, which must not reach Update as an entry: the first test expects
        // no "silent" string.
        if (k->name == "silent") return background([] { return message(); });
        return {};
    }
    std::string View() const override {
        std::lock_guard lock(mu);
        // Reports how many entries were recorded, so five updates paint "updates 5".
        return "updates " + std::to_string(seen.size());
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mu);
        return seen;
    }
    void waitFor(size_t count) {
        // Waits at most 200 rounds of 10ms and never fails by itself; the assertions that follow
        // catch a shortfall.
        for (int i = 0; i < 200 && messages().size() < count; ++i) std::this_thread::sleep_for(10ms);
    }

    mutable std::mutex mu;
    std::vector<std::string> seen;
};

struct runningProgram {
    recordingModel m;
    fakeTerminal term;
    program prog{m, term};
    // Declared last so run starts only after the model, terminal and program exist; destroyed
    // first, and a std::async future blocks until run has returned before the others go.
    std::future<Result<void>> result = std::async(std::launch::async, [this] { return prog.run(); });
};

}  // namespace

TEST(Program, FeedsMessagesToUpdatePaintsEachViewAndQuits) {
    size_t threadsBefore = threadCount();
    {
        runningProgram p;
        p.m.waitFor(2);  // the window size, then Init's timed command
        p.term.key("a");
        p.term.key("silent");  // a command may post nothing
        p.term.key("q");
        Result<void> ran = p.result.get();
        EXPECT_TRUE(ran);
        EXPECT_EQ(p.m.messages(), (std::vector<std::string>{"size", "init", "key a", "key silent", "key q"}));
        EXPECT_TRUE(p.term.stopped);
        // The first view, then one after each update.
        EXPECT_NE(p.term.screen().find("updates 0"), std::string::npos);
        EXPECT_NE(p.term.screen().find("updates 5"), std::string::npos);
    }
    EXPECT_EQ(threadCountSettlingTo(threadsBefore), threadsBefore);  // no command or input thread outlives the run
}

TEST(Program, TimedCommandsArriveWhenDueAndSlowOnesHoldNothingUp) {
    runningProgram p;
    p.m.waitFor(2);
    p.term.key("late");
    p.term.key("slow");
    p.term.key("early");
    p.m.waitFor(8);
    p.term.key("q");
    ASSERT_TRUE(p.result.get());
    // early (20ms) lands before late (200ms) though typed after it, and slow's 500ms sleep delays
    // neither; waitFor(8) lasts until slow's message has come too.
    EXPECT_EQ(p.m.messages(), (std::vector<std::string>{"size", "init", "key late", "key slow", "key early", "early",
                                                        "late", "slow", "key q"}));
}

TEST(Program, SignalsEndTheRunWithoutReachingUpdate) {
    {
        runningProgram p;
        p.m.waitFor(2);
        // interrupt makes run fail with its own error, while terminate below ends it successfully;
        // in both cases Update still holds only the two startup messages.
        p.prog.interrupt();
        Result<void> ran = p.result.get();
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message(), "program was interrupted");
        EXPECT_EQ(p.m.messages().size(), 2u);
    }
    {
        runningProgram p;
        p.m.waitFor(2);
        p.prog.terminate();
        EXPECT_TRUE(p.result.get());
        EXPECT_EQ(p.m.messages().size(), 2u);
    }
}

TEST(Program, EndsWithTheErrorOfFailingInput) {
    runningProgram p;
    p.m.waitFor(2);
    // send injects the message directly, and run returns the error it carries.
    p.prog.send(inputFailedMsg{Error("read terminal input: end of input")});
    Result<void> ran = p.result.get();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "read terminal input: end of input");
}

TEST(Program, ASlowCommandStillRunningAtQuitIsWaitedFor) {
    size_t threadsBefore = threadCount();
    {
        runningProgram p;
        p.m.waitFor(2);
        p.term.key("slow");
        p.term.key("q");
        // q arrives while slow still sleeps; run returns and the thread count afterwards shows the
        // command's thread did not outlive it.
        EXPECT_TRUE(p.result.get());
    }
    EXPECT_EQ(threadCountSettlingTo(threadsBefore), threadsBefore);
}
