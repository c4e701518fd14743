// Linux: the state folder in /run (gone at boot, like the routes it describes), keys
// that tell network namespaces apart, and flock, which the kernel releases when its
// holder dies.
#include "netcfg/state_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "netcfg/undo_list.h"

namespace varux {

std::filesystem::path defaultStateFolder() { return "/run/varux-vpn"; }

std::string stateKey(std::string_view ifName) {
    // The namespace's cookie is never given to another namespace while the system runs, so
    // a file left in a namespace that is gone is never replayed in a new one.
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    bool named = probe >= 0 && ::getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) == 0;
    if (probe >= 0) ::close(probe);
    if (named) return std::string(ifName) + "@netns" + std::to_string(cookie);
    // Kernels before 5.14: the inode number, which a later namespace may reuse.
    struct stat ns{};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0) return std::string(ifName);
    return std::string(ifName) + "@netino" + std::to_string(ns.st_ino);
}

Result<std::optional<interfaceLock>> interfaceLock::take(const std::filesystem::path& lockFile) {
    for (;;) {
        int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) return fail("open " + lockFile.string() + ": " + std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return std::nullopt;
            return fail("lock " + lockFile.string() + ": " + std::strerror(err));
        }
        // A holder removes the file before it lets go: a lock on a file no longer under the
        // name is worth nothing, so take the one that is there now.
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return interfaceLock(fd, lockFile);
        }
        ::close(fd);
    }
}

interfaceLock::interfaceLock(interfaceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), file_(std::move(other.file_)) {}

interfaceLock::~interfaceLock() {
    if (handle_ < 0) return;
    ::unlink(file_.c_str());
    ::close(static_cast<int>(handle_));
}

}  // namespace varux
