#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/private_files.h"
#include "tui/stderr_hold.h"

namespace varux::tui {
namespace {

constexpr int standardError = 2;

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Reads until the pipe's last write end has closed: putting standard error back closes
// it, and no child process holds a copy (the handle is not inherited).
void collect(int fd, std::string& held) {
    char buf[4096];
    int n;
    while ((n = _read(fd, buf, sizeof buf)) > 0) keepLatestRecords(held, std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

standardErrorHold::standardErrorHold() {
    DWORD mode = 0;
    if (!GetConsoleMode(handleOf(standardError), &mode)) return;
    int records[2];
    if (_pipe(records, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) return;
    saved = _dup(standardError);
    if (saved < 0 || _dup2(records[1], standardError) != 0) {
        if (saved >= 0) _close(saved);
        saved = -1;
        _close(records[0]);
        _close(records[1]);
        return;
    }
    _close(records[1]);  // standard error is now the only writer
    SetHandleInformation(handleOf(standardError), HANDLE_FLAG_INHERIT, 0);
    readEnd = records[0];
    collector = std::thread(collect, readEnd, std::ref(held));
}

standardErrorHold::~standardErrorHold() {
    if (saved < 0) return;
    _dup2(saved, standardError);
    collector.join();
    _close(readEnd);
    (void)writeAll(standardError, held);
    _close(saved);
}

}  // namespace varux::tui
