// The terminal on POSIX: termios raw mode, VT sequences out, key bytes decoded into keys.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tui/keys.h"
#include "tui/stderr_hold.h"
#include "tui/terminal.h"
#include "tui/vt_sequences.h"

namespace varux::tui {
namespace {

// An escape byte alone is the escape key once input has been quiet this long.
constexpr int escapeWaitMs = 50;

constexpr int crashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGQUIT};

Error errnoError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the terminal is gone; nothing sensible is left to do
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// What a signal handler needs to put the terminal back, filled before the handlers are
// installed. One terminal is open at a time.
struct restoreInfo {
    int inFd = -1;
    int outFd = -1;
    termios saved{};
    bool altScreen = false;
    int wakeWriteFd = -1;
    int heldStderr = -1;
};
restoreInfo active;
std::atomic<bool> isOpen{false};

// Only async-signal-safe calls: write, tcsetattr and dup2.
// Standard error comes back last, once the alternate screen is gone: a record written
// before that is still held, not lost with the screen.
void restoreTerminal() {
    writeAll(active.outFd, vt::bracketedPasteOff);
    writeAll(active.outFd, vt::resetStyleShowCursor);
    if (active.altScreen) writeAll(active.outFd, vt::leaveAltScreen);
    ::tcsetattr(active.inFd, TCSADRAIN, &active.saved);
    if (active.heldStderr >= 0) ::dup2(active.heldStderr, STDERR_FILENO);
}

extern "C" void onCrashSignal(int signo) {
    restoreTerminal();
    // SA_RESETHAND put the default action back and SA_NODEFER lets it happen now.
    ::raise(signo);
}

extern "C" void onWindowChange(int) {
    int savedErrno = errno;
    char w = 'w';
    (void)!::write(active.wakeWriteFd, &w, 1);
    errno = savedErrno;
}

class posixTerminal final : public terminal {
public:
    posixTerminal(int inFd, int outFd, int ownedFd, int wakeRead, int wakeWrite)
        : in(inFd), out(outFd), owned(ownedFd), wakeRead(wakeRead), wakeWrite(wakeWrite) {}

    ~posixTerminal() override {
        stopInput();
        if (tookOver) {
            restoreTerminal();
            heldStderr.reset();  // what was logged meanwhile now shows below the restored screen
            for (size_t i = 0; i < std::size(crashSignals); ++i) ::sigaction(crashSignals[i], &oldCrash[i], nullptr);
            ::sigaction(SIGWINCH, &oldWinch, nullptr);
        }
        isOpen = false;
        ::close(wakeRead);
        ::close(wakeWrite);
        if (owned >= 0) ::close(owned);
    }

    Result<void> takeOverTerminal(bool altScreen) {
        active = restoreInfo{in, out, {}, altScreen, wakeWrite};
        if (::tcgetattr(in, &active.saved) != 0) return fail(errnoError("terminal settings"));
        installHandlers();
        tookOver = true;  // from here on, every way out puts the saved settings back
        termios raw = active.saved;
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(in, TCSANOW, &raw) != 0) return fail(errnoError("terminal raw mode"));
        // Held before the alternate screen: a record written in between would be lost with it.
        heldStderr.emplace();
        active.heldStderr = heldStderr->original();
        if (altScreen) writeAll(out, vt::enterAltScreen);
        writeAll(out, vt::hideCursor);
        writeAll(out, vt::bracketedPasteOn);
        return {};
    }

    windowSize size() override {
        winsize ws{};
        if (::ioctl(out, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
        return {ws.ws_col, ws.ws_row};
    }

    void write(std::string_view bytes) override { writeAll(out, bytes); }

    void startInput(std::function<void(message)> post) override {
        reader = std::jthread([this, post = std::move(post)] { readLoop(post); });
    }

    void stopInput() override {
        if (!reader.joinable()) return;
        char s = 's';
        (void)!::write(wakeWrite, &s, 1);
        reader.join();
    }

private:
    void installHandlers() {
        struct sigaction crash{};
        crash.sa_handler = onCrashSignal;
        crash.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&crash.sa_mask);
        for (size_t i = 0; i < std::size(crashSignals); ++i) ::sigaction(crashSignals[i], &crash, &oldCrash[i]);

        struct sigaction winch{};
        winch.sa_handler = onWindowChange;
        winch.sa_flags = SA_RESTART;
        sigemptyset(&winch.sa_mask);
        ::sigaction(SIGWINCH, &winch, &oldWinch);
    }

    void readLoop(const std::function<void(message)>& post) {
        std::string pending;
        char buf[4096];
        while (true) {
            pollfd fds[2] = {{in, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            int ready = ::poll(fds, 2, pending.empty() ? -1 : escapeWaitMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return post(inputFailedMsg{errnoError("wait for terminal input")});
            if (ready == 0) {
                deliver(decodeKeys(pending, false), pending, post);
                continue;
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = ::read(wakeRead, buf, sizeof buf);
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] == 's') return;
                    if (buf[i] == 'w') post(windowSizeMsg{size()});
                }
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(in, buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n < 0) return post(inputFailedMsg{errnoError("read terminal input")});
                if (n == 0) return post(inputFailedMsg{Error("read terminal input: end of input")});
                pending.append(buf, static_cast<size_t>(n));
                deliver(decodeKeys(pending, true), pending, post);
            }
        }
    }

    static void deliver(decodedKeys decoded, std::string& pending, const std::function<void(message)>& post) {
        for (keyMsg& key : decoded.keys) post(std::move(key));
        pending.erase(0, decoded.consumed);
    }

    int in;
    int out;
    int owned;
    int wakeRead;
    int wakeWrite;
    struct sigaction oldCrash[std::size(crashSignals)]{};
    struct sigaction oldWinch{};
    bool tookOver = false;
    std::optional<standardErrorHold> heldStderr;
    std::jthread reader;
};

}  // namespace

Result<std::unique_ptr<terminal>> openTerminal(terminalOptions options) {
    if (isOpen.exchange(true)) return fail("terminal already in use");
    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    int owned = -1;
    if (!::isatty(in) || !::isatty(out)) {
        owned = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (owned < 0) {
            isOpen = false;
            return fail(errnoError("open terminal"));
        }
        if (!::isatty(in)) in = owned;
        if (!::isatty(out)) out = owned;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (owned >= 0) ::close(owned);
        isOpen = false;
        return fail(errnoError("terminal wake pipe"));
    }
    auto term = std::make_unique<posixTerminal>(in, out, owned, wake[0], wake[1]);
    if (auto taken = term->takeOverTerminal(options.altScreen); !taken) return fail(taken.error());
    return term;
}

}  // namespace varux::tui
