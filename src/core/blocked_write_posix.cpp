#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/blocked_write.h"

namespace varux {
namespace {

// A signal whose handler does nothing: delivered to a thread inside write(), it makes the
// call return, since the handler is installed without SA_RESTART.
int wakeSignal() { return SIGRTMIN; }

extern "C" void ignoreWake(int) {}

}  // namespace

Result<std::size_t> writeOnce(int fd, std::string_view bytes) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return fail("nothing written");
    return static_cast<std::size_t>(n);
}

void prepareWriteInterruption() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_handler = ignoreWake;
        sigemptyset(&action.sa_mask);
        ::sigaction(wakeSignal(), &action, nullptr);
    });
}

void interruptBlockedWrite(std::thread& thread) { ::pthread_kill(thread.native_handle(), wakeSignal()); }

}  // namespace varux
