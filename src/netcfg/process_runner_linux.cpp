// Linux: external commands through posix_spawnp, with no shell.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "netcfg/process_runner.h"

// The child gets this process's environment, passed as the last argument of posix_spawnp.
extern char** environ;

namespace varux {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// Owns one descriptor and closes it when destroyed; -1 means none, so reset can be called more
// than once.
class fileDescriptor {
public:
    explicit fileDescriptor(int fd = -1) : fd_(fd) {}
    fileDescriptor(const fileDescriptor&) = delete;
    fileDescriptor& operator=(const fileDescriptor&) = delete;
    ~fileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Initialised in the constructor and destroyed in the destructor, so every return path out of exec
// frees the spawn objects.
class spawnSettings {
public:
    spawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    spawnSettings(const spawnSettings&) = delete;
    spawnSettings& operator=(const spawnSettings&) = delete;
    ~spawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

class posixCommandRunner final : public CommandRunner {
public:
    Result<commandOutput> exec(const std::string& program, const std::vector<std::string>& args) override {
        int pipeFds[2];
        // Both ends are close-on-exec; dup2 in the child gives descriptors 1 and 2 copies without
        // that flag, so the child keeps only those.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("exec: pipe: " + errnoText(errno));
        fileDescriptor readEnd(pipeFds[0]);
        fileDescriptor writeEnd(pipeFds[1]);

        // Child: stdin from /dev/null, stdout and stderr both into the pipe (`prog args </dev/null 2>&1`);
        // every other descriptor of ours is close-on-exec.
        spawnSettings spawn;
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
        // posix_spawnp searches PATH when program has no slash, and returns an error number
        // instead of setting errno.
        int err = posix_spawnp(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
        if (err != 0) return fail("exec: \"" + program + "\": " + errnoText(err));
        writeEnd.reset();  // so that the read below ends when the child's copies close

        commandOutput out;
        // The output is read to end of file before waiting; waiting first could leave the child
        // blocked on a full pipe, and neither side would finish.
        out.output = readAll(readEnd.get());
        out.exitStatus = waitForExit(pid);
        return out;
    }

private:
    // Stops only at end of file or a read error other than EINTR; on an error it returns what was
    // read so far.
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

    // Retries when a signal interrupts the wait, and gives -1 on any other failure. A child killed
    // by signal 9 gives 128 + 9 = 137.
    static int waitForExit(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }
};

}  // namespace

// One runner, built on the first call and shared by every caller; the language makes that first
// construction thread-safe.
CommandRunner& systemCommandRunner() {
    static posixCommandRunner runner;
    return runner;
}

}  // namespace varux
