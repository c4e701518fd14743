#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varux {
namespace {

Error systemError(std::string_view operation, const std::filesystem::path& path, int err) {
    return Error(std::string(operation) + " " + path.string() + ": " + std::strerror(err));
}

Result<void> syncAndClose(int fd, const std::filesystem::path& file) {
    int syncErr = ::fsync(fd) == 0 ? 0 : errno;
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (syncErr != 0) return fail(systemError("sync", file, syncErr));
    if (closeErr != 0) return fail(systemError("close", file, closeErr));
    return {};
}

}  // namespace

Result<void> createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& element : folder) {
        partial /= element;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st{};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(systemError("mkdir", partial, err == EEXIST ? ENOTDIR : err));
    }
    return {};
}

Result<int> openPrivateAppend(const std::filesystem::path& file) {
    // Never through a link (it could point anywhere, such as a root-owned file), and
    // without blocking on a FIFO that has no reader.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return fail(systemError("open", file, errno));
    struct stat st{};
    int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (statErr != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (statErr != 0) return fail(systemError("stat", file, statErr));
        return fail(Error("open " + file.string() + ": not a regular file"));
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

Result<void> writePrivateFileSynced(const std::filesystem::path& file, std::string_view bytes) {
    // Created fresh, so neither a link planted in its place nor the mode of a file already
    // there carries over. A leftover from an interrupted save (or a link) is removed first:
    // unlink removes a link itself, never its target.
    auto createExclusive = [&] {
        return ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    int fd = createExclusive();
    if (fd < 0 && errno == EEXIST && ::unlink(file.c_str()) == 0) fd = createExclusive();
    if (fd < 0) return fail(systemError("open", file, errno));
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return fail(systemError("chmod", file, err));
    }
    if (auto written = writeAll(fd, bytes); !written) {
        ::close(fd);
        return fail(wrap("write " + file.string(), written.error()));
    }
    return syncAndClose(fd, file);
}

Result<void> replaceFileSynced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(Error("rename " + from.string() + " " + to.string() + ": " + std::strerror(errno)));
    }
    // The rename itself lives in the folder's entries: without this a crash may undo it.
    std::filesystem::path folder = to.parent_path().empty() ? "." : to.parent_path();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", folder, errno));
    return syncAndClose(fd, folder);
}

Result<void> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace varux
