#include "core/process_log.h"

#include <unistd.h>

#include <mutex>

#include "base/text.h"
#include "core/private_files.h"

namespace varux {
namespace {

std::mutex logMu;
int logFd = STDERR_FILENO;  // guarded by logMu

std::string formatLocal(std::time_t t, const char* format) {
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

}  // namespace

std::string localTimeOfDay(std::time_t t) { return formatLocal(t, "%H:%M:%S"); }

void processLog(std::string_view message) {
    // The record is built whole and written by one call, so that other processes
    // appending to the same file cannot split it either.
    // One record is one line: a line feed inside the message must not start a forged one.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string record = formatLocal(std::time(nullptr), "%Y/%m/%d %H:%M:%S ");
    record += printable(message);
    record += '\n';
    std::lock_guard lock(logMu);
    (void)writeAll(logFd, record);
}

void sendProcessLogTo(int fd) {
    std::lock_guard lock(logMu);
    logFd = fd;
}

}  // namespace varux
