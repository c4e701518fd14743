#include <pthread.h>
#include <windows.h>

#include "core/blocked_write.h"

namespace varux {

// Windows ends a blocked synchronous write of another thread without help.
void prepareWriteInterruption() {}

void interruptBlockedWrite(std::thread& thread) {
    CancelSynchronousIo(static_cast<HANDLE>(pthread_gethandle(thread.native_handle())));
}

}  // namespace varux
