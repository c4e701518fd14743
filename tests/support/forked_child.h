// Runs part of a test in a forked child, so that it can enter namespaces of its
// own (a private /etc/hosts, a network namespace) without changing the test
// process. The namespaces end with the child. Needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace varux::test {

// Forks; the child runs body and hands its text back. A child that dies
// without a word reports that instead.
inline std::string runInChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(pipeFds[0]);
        std::string text = body();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);  // no test framework clean-up in the child
    }
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child died";
    return text;
}

// In the child: a private mount namespace in which /etc/hosts holds hostsText
// and names are looked up in that file only (no DNS). With ownNetwork, also an
// empty network namespace (nothing reachable, so no lookup leaves the machine).
// Returns an empty text, or what failed.
inline std::string usePrivateHosts(const std::string& hostsText, bool ownNetwork) {
    if (unshare(CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0)) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount private: ") + std::strerror(errno);
    for (auto [target, text] : {std::pair<const char*, std::string>{"/etc/hosts", hostsText},
                                {"/etc/nsswitch.conf", "hosts: files\n"}}) {
        char path[] = "/tmp/varux-hosts-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
        close(fd);
        std::ofstream(path) << text;
        int rc = mount(path, target, nullptr, MS_BIND, nullptr);
        unlink(path);  // the bind mount keeps the file for as long as the namespace lives
        if (rc != 0) return std::string("bind ") + target + ": " + std::strerror(errno);
    }
    return "";
}

}  // namespace varux::test
