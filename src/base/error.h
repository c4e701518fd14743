// Failures are values: an Error carries its message and, when it wraps another
// error, that error as its cause. Result<T> is the return type of anything that can fail.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varux {

class Error {
public:
    explicit Error(std::string message);

    // The session's cancellation error: recognised through any number of wraps.
    static Error cancelled();

    // The whole chain's text: "context: cause text".
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    friend Error wrap(std::string_view context, Error cause);
    friend bool isCancelled(const Error& err);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool cancellation_ = false;
};

// "context: " + cause's text, keeping cause as the cause.
Error wrap(std::string_view context, Error cause);

// True when err or any error in its cause chain is the cancellation error.
bool isCancelled(const Error& err);

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a fresh error: `return fail("empty token");`
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace varux
