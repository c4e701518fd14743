// Threads whose failures are values: a thread the system cannot create is an
// error for the caller, and an exception escaping a thread's work becomes an
// error instead of ending the process.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace varux {

template <class F>
Result<std::thread> startThread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        return fail(std::string("start thread: ") + e.what());
    }
}

// Calls work, which returns Result<void>; an exception it throws comes back as an error.
template <class F>
Result<void> catchingExceptions(F&& work) noexcept {
    try {
        return std::forward<F>(work)();
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error: unknown exception");
    }
}

}  // namespace varux
