// Runs part of a test in a forked child, so that it can enter namespaces of its
// own (private /etc files, a network namespace) without changing the test
// process. The namespaces end with the child. Needs root.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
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

// In the child: a private mount namespace in which each file reads as the given
// text, and with ownNetwork an empty network namespace (nothing reachable, so no
// lookup leaves the machine). Returns an empty text, or what failed.
inline std::string usePrivateFiles(std::initializer_list<std::pair<const char*, std::string>> files,
                                   bool ownNetwork) {
    if (unshare(CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0)) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount private: ") + std::strerror(errno);
    for (auto [target, text] : files) {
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

// Names are looked up in hostsText only (no DNS).
inline std::string usePrivateHosts(const std::string& hostsText, bool ownNetwork) {
    return usePrivateFiles({{"/etc/hosts", hostsText}, {"/etc/nsswitch.conf", "hosts: files\n"}}, ownNetwork);
}

// In the child: names are looked up through DNS only, at a server on 127.0.0.1 that
// receives every query and never answers, with the resolver's longest waits (minutes).
inline std::string useStalledResolver() {
    auto failed = usePrivateFiles({{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"},
                                   {"/etc/nsswitch.conf", "hosts: dns\n"}},
                                  true);
    if (!failed.empty()) return failed;
    int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool up = ioctl(control, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ioctl(control, SIOCSIFFLAGS, &lo) == 0;
    close(control);
    if (!up) return std::string("lo up: ") + std::strerror(errno);
    int silent = socket(AF_INET, SOCK_DGRAM, 0);  // open until the child ends
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(silent, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        return std::string("bind :53: ") + std::strerror(errno);
    return "";
}

}  // namespace varux::test
