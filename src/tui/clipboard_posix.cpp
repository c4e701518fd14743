// The clipboard on Linux belongs to the display server; its usual command-line helpers
// read it. Each is started directly (no shell) and given a second to answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tui/clipboard.h"

// Passed to posix_spawnp, so each helper gets this process's environment, display variables
// included.
extern char** environ;

namespace varux::tui {
namespace {

constexpr auto helperLimit = std::chrono::seconds(1);

// The helpers are tried in this order, and the first to succeed wins.
const std::vector<std::vector<std::string>> helpers = {
    {"wl-paste", "--no-newline"},
    {"xclip", "-o", "-selection", "clipboard"},
    {"xsel", "-o", "--clipboard"},
};

// Runs the helper with its output in a pipe; nothing on success only.
Result<std::string> runHelper(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the helper, except the copy made as its stdout.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("clipboard: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is already closed at this point, so the helper's stdout is the only
    // writer left and its exit shows up as EOF below.
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return fail("clipboard: " + argv[0] + " not available");
    }

    std::string text;
    auto deadline = std::chrono::steady_clock::now() + helperLimit;
    bool finished = false;
    // Reaching maxClipboardBytes ends the loop with finished false, so oversized text makes the
    // helper be killed and the read refused rather than cut short.
    while (text.size() < maxClipboardBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{pipeFds[0], POLLIN, 0};
        // One deadline covers the whole read. A poll that times out or fails ends the loop
        // unfinished.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    // Any unfinished read kills the helper, so the waitpid below does not wait on a helper that is
    // still writing.
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, retrying only on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Success needs EOF and exit status 0. An empty clipboard read this way comes back as empty
    // text.
    if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("clipboard: " + argv[0] + " failed");
    return text;
}

}  // namespace

Result<std::string> readClipboard() {
    for (const auto& helper : helpers) {
        // Errors from earlier helpers are dropped; only the overall failure is reported.
        if (auto text = runHelper(helper)) return text;
    }
    return fail("clipboard: not available");
}

}  // namespace varux::tui
