// Child processes of a test (the peer node, proxies, ip): each in its own
// process group, killed with the test if the test dies, stopped by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varux::test {

class ChildProcess {
public:
    // Starts argv[0] (a full path) with argv; with captureStdout, its standard output is readable through readLine.
    ChildProcess(const std::vector<std::string>& argv, bool captureStdout);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output, or nothing when none came within limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Terminates the process group and reaps the process; later calls do nothing.
    void stop();
    // Waits for the process to end by itself; its exit status.
    int wait();

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

// Runs a command to its end; its exit status.
int run(const std::vector<std::string>& argv);

// A loopback TCP port that was free a moment ago, for servers that cannot report their own.
int freePort(const char* address = "127.0.0.1");

// Waits until something listens on address:port.
bool waitListening(const char* address, int port, std::chrono::milliseconds limit);

// A private folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);

}  // namespace varux::test
