/*
 * Waits, without reading, until the tunnel device's descriptor is readable, on its own duplicate
 * of that descriptor held in an Asio stream_descriptor. stop sets a flag and cancels the wait, and
 * readable reports a stopped watcher as the cancellation error.
 */
#include "session/device_wait.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varux {

struct deviceWait::impl {
    boost::asio::posix::stream_descriptor descriptor;
    bool stopped = false;
};

deviceWait::deviceWait(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
deviceWait::~deviceWait() = default;

Result<std::unique_ptr<deviceWait>> deviceWait::watch(const boost::asio::any_io_executor& executor,
                                                      waitHandle handle) {
    // The stream_descriptor closes the copy when destroyed, which leaves the device's descriptor
    // open.
    int copy = ::dup(handle);
    if (copy < 0) return fail(std::string("watch tun: ") + std::strerror(errno));
    return std::unique_ptr<deviceWait>(
        new deviceWait(std::unique_ptr<impl>(new impl{boost::asio::posix::stream_descriptor(executor, copy)})));
}

boost::asio::awaitable<Result<void>> deviceWait::readable() {
    if (impl_->stopped) co_return fail(Error::cancelled());
    // wait_read only reports readiness; the caller does the read itself.
    auto [ec] = co_await impl_->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    // Checked before ec, so the operation_aborted from stop becomes the cancellation error.
    if (impl_->stopped) co_return fail(Error::cancelled());
    if (ec) co_return fail("wait for tun: " + ec.message());
    co_return Result<void>{};
}

void deviceWait::stop() {
    impl_->stopped = true;
    boost::system::error_code ignored;
    // The error-code overload keeps cancel from throwing.
    impl_->descriptor.cancel(ignored);
}

}  // namespace varux
