// Runs a coroutine to its end on an event loop of its own, for callers that
// have none and may block. Include from .cpp files only: it brings in Asio.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.h"

namespace varux {

template <class T>
Result<T> runLocally(boost::asio::awaitable<Result<T>> work) {
    boost::asio::io_context loop;
    std::optional<Result<T>> outcome;
    boost::asio::co_spawn(loop, std::move(work), [&outcome](std::exception_ptr thrown, Result<T> result) {
        if (!thrown) {
            outcome = std::move(result);
            return;
        }
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            outcome = fail(std::string("internal error: ") + e.what());
        } catch (...) {
            outcome = fail("internal error: unknown exception");
        }
    });
    loop.run();
    return std::move(*outcome);
}

}  // namespace varux
