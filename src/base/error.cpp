/*
 * Builds errors whose message already holds every wrapped cause's text. Cancellation is found by
 * walking the shared cause chain, so a cancelled error stays recognisable after any number of
 * wraps.
 */
#include "base/error.h"

namespace varux {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::cancelled() {
    Error err("context canceled");
    err.cancellation_ = true;
    return err;
}

Error wrap(std::string_view context, Error cause) {
    Error err(std::string(context) + ": " + cause.message());
    err.cause_ = std::make_shared<const Error>(std::move(cause));
    return err;
}

bool isCancelled(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->cancellation_) return true;
    }
    return false;
}

}  // namespace varux
