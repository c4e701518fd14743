/*
 * Starts test helper processes and offers small socket and file helpers. The constructor makes the
 * test a child subreaper, forks, places the child in its own process group (set on both sides of
 * the fork), asks for SIGKILL on parent death and can pipe its standard output. readLine buffers
 * that pipe in pending_ and hands out whole lines; stop signals the whole group and reaps every
 * descendant, while wait reaps only the direct child. freePort and waitListening probe IPv4 TCP
 * ports, and TempDir owns a mkdtemp folder.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varux::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool captureStdout) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (captureStdout && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    // As subreaper, this process inherits orphaned descendants of the child, so stop's group
    // waitpid can reap a server's own forked children too.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before PR_SET_PDEATHSIG took hold, no signal would ever come; a
        // changed parent pid means exit at once.
        if (getppid() != parent) _exit(127);
        // The dup2 copy does not carry O_CLOEXEC, so standard output survives execv while both
        // original pipe ends close.
        if (captureStdout) dup2(fds[1], STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so a stop right after the fork reaches the group
    if (captureStdout) {
        close(fds[1]);
        stdout_ = fds[0];
    }
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A buffered line is handed out before polling again; a partial line waits in pending_ for
        // later calls.
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stdout_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{stdout_, POLLIN, 0};
        // The poll timeout is the time left to the deadline, so repeated reads together stay
        // within limit; end of file also yields nothing.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void ChildProcess::stop() {
    if (pid_ > 0) {
        // Every process of the group is ours to reap (we are their subreaper), the
        // children that a server forked included; SIGKILL for any that linger.
        kill(-pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            // Waiting on the negative id reaps any member of the group; ECHILD means none remain.
            pid_t reaped = waitpid(-pid_, nullptr, WNOHANG);
            if (reaped < 0 && errno == ECHILD) break;
            if (reaped > 0) continue;
            // Past five seconds, SIGKILL is sent again on every round until the group is gone.
            if (std::chrono::steady_clock::now() > deadline) kill(-pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }
    if (stdout_ >= 0) {
        close(stdout_);
        stdout_ = -1;
    }
}

int ChildProcess::wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv) {
    ChildProcess child(argv, false);
    return child.wait();
}

int freePort(const char* address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero, so bind lets the kernel pick a port that getsockname then reads back.
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool waitListening(const char* address, int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh socket per attempt, tried every 50 ms until the deadline.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/varux-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace varux::test
