/*
 * Waits until the tunnel device's wait handle is signaled, on its own duplicate of that handle
 * held in an Asio object_handle. stop sets a flag and cancels the wait, and readable reports a
 * stopped watcher as the cancellation error.
 */
#include "session/device_wait.h"

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "base/windows_text.h"

namespace varux {

struct deviceWait::impl {
    boost::asio::windows::object_handle event;
    bool stopped = false;
};

deviceWait::deviceWait(std::unique_ptr<impl> state) : impl_(std::move(state)) {}
deviceWait::~deviceWait() = default;

Result<std::unique_ptr<deviceWait>> deviceWait::watch(const boost::asio::any_io_executor& executor,
                                                      waitHandle handle) {
    HANDLE copy = nullptr;
    HANDLE self = GetCurrentProcess();
    // The copy gets only SYNCHRONIZE access, which is enough to wait on, and is not inheritable;
    // object_handle closes it when destroyed, which leaves the device's handle open.
    if (!DuplicateHandle(self, handle, self, &copy, SYNCHRONIZE, FALSE, 0))
        return fail("watch tun: " + windowsErrorText(GetLastError()));
    return std::unique_ptr<deviceWait>(
        new deviceWait(std::unique_ptr<impl>(new impl{boost::asio::windows::object_handle(executor, copy)})));
}

boost::asio::awaitable<Result<void>> deviceWait::readable() {
    if (impl_->stopped) co_return fail(Error::cancelled());
    auto [ec] = co_await impl_->event.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Checked before ec, so the abort caused by stop becomes the cancellation error.
    if (impl_->stopped) co_return fail(Error::cancelled());
    if (ec) co_return fail("wait for tun: " + ec.message());
    co_return Result<void>{};
}

void deviceWait::stop() {
    impl_->stopped = true;
    boost::system::error_code ignored;
    // The error-code overload keeps cancel from throwing.
    impl_->event.cancel(ignored);
}

}  // namespace varux
