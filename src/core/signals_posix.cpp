#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/threads.h"
#include "core/signal_delivery.h"

namespace varux {
namespace {

// A signal handler may do almost nothing: it writes one byte into this pipe, and the
// delivery thread reads it and calls the subscribers. The pipe lives as long as the
// process, since the handlers stay installed.
int signalPipe[2] = {-1, -1};
std::atomic<bool> delivering = false;

extern "C" void onSignal(int signo) {
    int savedErrno = errno;
    char which = signo == SIGINT ? 'i' : 't';
    (void)!::write(signalPipe[1], &which, 1);
    errno = savedErrno;
}

Result<void> installHandlers() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("signal pipe: ") + std::strerror(errno));
    }
    struct sigaction action{};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM}) {
        if (::sigaction(signo, &action, nullptr) != 0) {
            return fail(std::string("sigaction: ") + std::strerror(errno));
        }
    }
    // A hang-up (the terminal went away) ends the run like a termination, so the
    // session is torn down; under nohup it stays ignored.
    struct sigaction previous{};
    if (::sigaction(SIGHUP, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
        ::sigaction(SIGHUP, &action, nullptr);
    }
    return {};
}

// Reads what the handler has written so far; false once nothing is left.
bool takeSignals(bool deliver) {
    char which[64];
    ssize_t n = ::read(signalPipe[0], which, sizeof which);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    for (ssize_t i = 0; deliver && i < n; ++i) {
        deliverProcessSignal(which[i] == 'i' ? processSignal::interrupt : processSignal::terminate);
    }
    return true;
}

// Delivers until stop becomes readable (the owner closed its end).
void deliverUntilStopped(int stop) noexcept {
    for (;;) {
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
            // A subscriber that throws loses that signal, not the process.
            (void)catchingExceptions([]() -> Result<void> {
                while (takeSignals(true)) {
                }
                return {};
            });
        }
    }
}

}  // namespace

void ignoreBrokenPipes() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

Result<std::unique_ptr<signalDelivery>> signalDelivery::start() {
    static const Result<void> installed = installHandlers();
    if (!installed) return fail(installed.error());
    if (delivering.exchange(true)) return fail("signals are delivered already");
    // Signals that came while nobody delivered them were dropped, not kept for later.
    while (takeSignals(false)) {
    }
    std::unique_ptr<signalDelivery> delivery(new signalDelivery);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        delivering = false;
        return fail(std::string("signal pipe: ") + std::strerror(errno));
    }
    auto started = startThread([readEnd = stop[0]] {
        deliverUntilStopped(readEnd);
        ::close(readEnd);
    });
    if (!started) {
        ::close(stop[0]);
        ::close(stop[1]);
        delivering = false;
        return fail(wrap("signal delivery", started.error()));
    }
    delivery->thread = std::move(*started);
    delivery->stopWrite = stop[1];
    return delivery;
}

signalDelivery::~signalDelivery() {
    ::close(stopWrite);
    thread.join();
    delivering = false;
}

}  // namespace varux
