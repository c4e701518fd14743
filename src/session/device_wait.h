// Waits on the event loop until the tunnel device has packets queued: its
// readWaitHandle() registered with the loop. Include from .cpp files only: it brings in Asio.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "netcfg/tun_device.h"

namespace varux {

class deviceWait {
public:
    // Watches a copy of handle, so the device keeps its own.
    static Result<std::unique_ptr<deviceWait>> watch(const boost::asio::any_io_executor& executor, waitHandle handle);
    ~deviceWait();
    deviceWait(const deviceWait&) = delete;
    deviceWait& operator=(const deviceWait&) = delete;

    // Returns once the device is readable; the cancellation error once stopped.
    boost::asio::awaitable<Result<void>> readable();
    // Ends the wait in progress and every later one.
    void stop();

    struct impl;

private:
    explicit deviceWait(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

}  // namespace varux
