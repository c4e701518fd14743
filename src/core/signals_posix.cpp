#include "core/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace varux {
namespace {

// A signal handler may do almost nothing: it writes one byte into this pipe,
// and the signal thread reads it and calls the subscribers.
struct SignalHub {
    int pipe[2] = {-1, -1};
    std::mutex mu;
    std::map<std::uint64_t, std::function<void(ProcessSignal)>> subscribers;
    std::uint64_t nextId = 1;
};

// The pipe's write end, as the signal handler sees it.
int signalPipeWrite = -1;

// Never destroyed: the signal thread may use it until the process ends.
SignalHub& hub() {
    static SignalHub* instance = new SignalHub;
    return *instance;
}

extern "C" void onSignal(int signo) {
    int savedErrno = errno;
    char which = signo == SIGINT ? 'i' : 't';
    (void)!::write(signalPipeWrite, &which, 1);
    errno = savedErrno;
}

void deliverSignals() {
    SignalHub& h = hub();
    for (;;) {
        char which;
        ssize_t n = ::read(h.pipe[0], &which, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ProcessSignal sig = which == 'i' ? ProcessSignal::interrupt : ProcessSignal::terminate;
        std::lock_guard lock(h.mu);
        for (auto& [id, handler] : h.subscribers) handler(sig);
    }
}

Result<void> installHandlers() {
    SignalHub& h = hub();
    if (::pipe2(h.pipe, O_CLOEXEC) != 0) return fail(std::string("signal pipe: ") + std::strerror(errno));
    // A burst of signals must never block the handler; dropped bytes lose nothing that matters.
    ::fcntl(h.pipe[1], F_SETFL, O_NONBLOCK);
    signalPipeWrite = h.pipe[1];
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

SignalSubscription::SignalSubscription(std::function<void(ProcessSignal)> handler) {
    SignalHub& h = hub();
    std::lock_guard lock(h.mu);
    id_ = h.nextId++;
    h.subscribers.emplace(id_, std::move(handler));
}

SignalSubscription::~SignalSubscription() {
    SignalHub& h = hub();
    std::lock_guard lock(h.mu);
    h.subscribers.erase(id_);
}

}  // namespace varux
