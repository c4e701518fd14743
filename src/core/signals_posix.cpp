#include "core/signal_delivery.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varux {
namespace {

// A signal handler may do almost nothing: it writes one byte into this pipe,
// and the signal thread reads it and calls the subscribers.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signo) {
    int savedErrno = errno;
    char which = signo == SIGINT ? 'i' : 't';
    (void)!::write(signalPipe[1], &which, 1);
    errno = savedErrno;
}

void deliverSignals() {
    for (;;) {
        char which;
        ssize_t n = ::read(signalPipe[0], &which, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        deliverProcessSignal(which == 'i' ? ProcessSignal::interrupt : ProcessSignal::terminate);
    }
}

Result<void> installHandlers() {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return fail(std::string("signal pipe: ") + std::strerror(errno));
    // A burst of signals must never block the handler; dropped bytes lose nothing that matters.
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(deliverSignals).detach();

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

}  // namespace

void ignoreBrokenPipes() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

Result<void> handleProcessSignals() {
    static const Result<void> installed = installHandlers();
    return installed;
}

}  // namespace varux
