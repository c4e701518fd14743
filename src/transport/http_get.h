// A small HTTP/1.1 GET client: proxy from the environment, verified TLS,
// redirects, and one time limit over the whole exchange. Include from .cpp files
// only: it brings in Asio.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace varux {

struct httpGetRequest {
    std::string url;  // http or https
    std::vector<std::pair<std::string, std::string>> headers;  // Authorization goes only to the same host or its subdomains
    std::chrono::steady_clock::duration timeout;  // connecting, redirects and reading, all together
    int maxRedirects = 10;
};

struct httpResponse {
    int status = 0;
    std::string body;  // read only for a 2xx status, and only as far as the consumer wanted
};

// Takes each piece of the body as it arrives; returns true once it has what it needs.
using BodyConsumer = std::function<bool(std::string_view piece)>;

// Sends the request on the calling coroutine's loop, following 301, 302, 303, 307 and 308 answers that carry a
// Location. Fails with "Get \"<url>\": <cause>" when no answer can be had.
boost::asio::awaitable<Result<httpResponse>> asyncHttpGet(httpGetRequest request, BodyConsumer consume);
// The same on a loop of its own, blocking the caller.
Result<httpResponse> httpGet(const httpGetRequest& request, const BodyConsumer& consume);

}  // namespace varux
