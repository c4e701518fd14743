// A flag that coroutines of one event loop wait for: set once, it wakes every waiter.
// Include from .cpp files only: it brings in Asio.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varux {

class loopEvent {
public:
    explicit loopEvent(const boost::asio::any_io_executor& executor)
        : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

    void set() {
        set_ = true;
        timer_.cancel();
    }
    bool isSet() const { return set_; }

    // Returns once set, also when the waiting coroutine is cancelled meanwhile.
    boost::asio::awaitable<void> wait() {
        while (!set_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace varux
