// A write to a destination that nobody drains (a pipe that is never read) blocks for
// good and takes no time limit; another thread can end it instead.
#pragma once

#include <cstddef>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace varux {

// One write call, straight to the descriptor's file (no text-mode translation): the number
// of bytes taken, 0 when the call was ended before it took any, or the error.
Result<std::size_t> writeOnce(int fd, std::string_view bytes);

// Called before the thread whose writes may need ending starts writing.
void prepareWriteInterruption();

// Ends the write that thread is blocked in, if any: the call fails or returns what it has
// written so far. A write the thread starts just afterwards is not ended: call again.
void interruptBlockedWrite(std::thread& thread);

}  // namespace varux
