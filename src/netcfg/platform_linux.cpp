// Linux: external commands through posix_spawnp, addresses and routes through `ip`.
#include "netcfg/platform_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <system_error>

#include "netcfg/route_plan.h"

extern char** environ;

namespace varux {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

class PosixCommandRunner final : public CommandRunner {
public:
    Result<CommandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("exec: pipe: " + errnoText(errno));
        FileDescriptor readEnd(pipeFds[0]);
        FileDescriptor writeEnd(pipeFds[1]);

        // Child: stdin from /dev/null, stdout and stderr both into the pipe (`prog args </dev/null 2>&1`);
        // every other descriptor of ours is close-on-exec.
        SpawnSettings spawn;
        posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), STDERR_FILENO);
        // The child starts with no blocked signals and SIGPIPE at its default, whatever this process set.
        sigset_t none, pipeOnly;
        sigemptyset(&none);
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        posix_spawnattr_setsigmask(&spawn.attr, &none);
        posix_spawnattr_setsigdefault(&spawn.attr, &pipeOnly);
        posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        pid_t pid;
        int err = posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
        if (err != 0) return fail("exec: \"" + program + "\": " + errnoText(err));
        writeEnd.reset();  // so that the read below ends when the child's copies close

        CommandOutput out;
        out.output = readAll(readEnd.get());
        out.exitStatus = waitForExit(pid);
        return out;
    }

private:
    static std::string readAll(int fd) {
        std::string data;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                data.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return data;
            }
        }
    }

    static int waitForExit(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }
};

// Tokens of one route, continuation lines (the nexthop lines of a multipath route) included.
using RouteTokens = std::vector<std::string>;

std::vector<RouteTokens> splitRoutes(std::string_view output) {
    std::vector<RouteTokens> routes;
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation) routes.emplace_back();
        if (routes.empty()) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) routes.back().push_back(word);
    }
    return routes;
}

// The word after the first occurrence of key, or empty.
std::string valueAfter(const RouteTokens& route, std::string_view key) {
    for (size_t i = 0; i + 1 < route.size(); ++i) {
        if (route[i] == key) return route[i + 1];
    }
    return {};
}

// IPv4 routes without a metric have metric 0.
uint64_t metricOf(const RouteTokens& route) {
    std::string text = valueAfter(route, "metric");
    uint64_t metric = 0;
    if (text.empty()) return 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), metric);
    if (ec != std::errc() || end != text.data() + text.size()) return std::numeric_limits<uint64_t>::max();
    return metric;
}

LinuxGateway queryDefaultGateway(CommandRunner& runner) {
    auto output = commandOutput(runner, {"ip", {"-4", "route", "show", "default"}});
    if (!output) return {};
    return parseDefaultRoute(*output);
}

// ip -4 route add PREFIX via SERVER, reverted by ip -4 route del PREFIX via SERVER
systemChange halfRoute(const std::string& prefix, const std::string& server) {
    Command add{"ip", {"-4", "route", "add", prefix, "via", server}};
    Command del = add;
    del.args[2] = "del";
    return {add, del};
}

// Keeps the carrier connection itself out of the tunnel. Reverted without its metric:
// ip route del HOST/32 via NEXTHOP dev DEV
systemChange hostRoute(std::string_view endpointIP, const LinuxGateway& gateway) {
    Command add{"ip", {"route", "add", std::string(endpointIP) + "/32", "via", gateway.nextHop, "dev", gateway.device,
                       "metric", "1"}};
    Command del = add;
    del.args[1] = "del";
    del.args.resize(del.args.size() - 2);
    return {add, del, true};
}

std::vector<systemChange> linuxChanges(std::string_view ifName, std::string_view clientIP, std::string_view serverIP,
                                       int mtu, std::string_view endpointIP, const LinuxGateway& gateway) {
    std::string name(ifName), server(serverIP);
    // The address, MTU and up state go with the device when it closes.
    std::vector<systemChange> changes = {
        {{"ip", {"-4", "address", "replace", std::string(clientIP) + "/24", "dev", name}}},
        {{"ip", {"link", "set", "dev", name, "mtu", std::to_string(mtu)}}},
        {{"ip", {"link", "set", "dev", name, "up"}}},
        halfRoute("0.0.0.0/1", server),
        halfRoute("128.0.0.0/1", server),
    };
    if (hostRouteApplies(endpointIP, gateway.nextHop, gateway.device)) changes.push_back(hostRoute(endpointIP, gateway));
    return changes;
}

}  // namespace

LinuxGateway parseDefaultRoute(std::string_view ipRouteOutput) {
    LinuxGateway best;
    uint64_t bestMetric = std::numeric_limits<uint64_t>::max();
    bool found = false;
    for (const auto& route : splitRoutes(ipRouteOutput)) {
        // Typed routes ("unreachable default ...") carry no traffic out.
        if (route.empty() || route[0] != "default") continue;
        uint64_t metric = metricOf(route);
        if (found && metric >= bestMetric) continue;
        found = true;
        bestMetric = metric;
        best = {valueAfter(route, "via"), valueAfter(route, "dev")};
    }
    return best;
}

CommandRunner& systemCommandRunner() {
    static PosixCommandRunner runner;
    return runner;
}

Result<void> configureSystemRoutes(undoList& list, CommandRunner& runner, std::string_view ifName,
                                   std::string_view clientIP, std::string_view serverIP, int mtu,
                                   std::string_view endpointIP) {
    // Asked before anything changes, so that the answer is the physical route.
    LinuxGateway gateway = queryDefaultGateway(runner);
    return applyChanges(list, linuxChanges(ifName, clientIP, serverIP, mtu, endpointIP, gateway));
}

}  // namespace varux
