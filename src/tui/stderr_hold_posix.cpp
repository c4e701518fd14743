#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "tui/stderr_hold.h"

namespace varux::tui {
namespace {

// Reads what is there now; false once the pipe has nothing more to give.
bool readAvailable(int fd, std::string& held) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    keepLatestRecords(held, std::string_view(buf, static_cast<size_t>(n)));
    return true;
}

// Runs until stop becomes readable, then takes what is left. It does not wait for the
// pipe's end: a child process may still hold a copy of standard error.
void collect(int fd, int stop, std::string& held) {
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !readAvailable(fd, held)) break;
    }
    while (readAvailable(fd, held)) {
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

standardErrorHold::standardErrorHold() {
    if (!::isatty(STDERR_FILENO)) return;
    int records[2];
    int stop[2];
    if (::pipe2(records, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(records[0]);
        ::close(records[1]);
        return;
    }
    ::fcntl(records[0], F_SETFL, O_NONBLOCK);
    saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || ::dup2(records[1], STDERR_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        saved = -1;
        for (int fd : {records[0], records[1], stop[0], stop[1]}) ::close(fd);
        return;
    }
    ::close(records[1]);  // standard error is now the only writer
    readEnd = records[0];
    stopRead = stop[0];
    stopWrite = stop[1];
    collector = std::thread(collect, readEnd, stopRead, std::ref(held));
}

standardErrorHold::~standardErrorHold() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(stopWrite);
    collector.join();
    for (int fd : {readEnd, stopRead}) ::close(fd);
    writeAll(STDERR_FILENO, held);
    ::close(saved);
}

}  // namespace varux::tui
