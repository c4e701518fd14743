#include <io.h>
#include <pthread.h>
#include <windows.h>

#include <algorithm>

#include "base/windows_text.h"
#include "core/blocked_write.h"

namespace varux {

Result<std::size_t> writeOnce(int fd, std::string_view bytes) {
    // Straight to the handle: the C runtime's text mode would turn "\n" into "\r\n".
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return fail(windowsErrorText(ERROR_INVALID_HANDLE));
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD n = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &n, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_OPERATION_ABORTED) return 0;  // interruptBlockedWrite
        return fail(windowsErrorText(err));
    }
    if (n == 0) return fail("nothing written");
    return std::size_t{n};
}

// Windows ends a blocked synchronous write of another thread without help.
void prepareWriteInterruption() {}

void interruptBlockedWrite(std::thread& thread) {
    CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())));
}

}  // namespace varux
