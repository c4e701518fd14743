// URL parsing with the lenient generic syntax the program's inputs are judged by:
// scheme (lower-cased), optional user information, host with port, path, query
// and fragment. A text without "scheme:" parses as a relative reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varux {

struct parsedUrl {
    std::string scheme;    // lower case; empty for a relative reference
    bool hasUserInfo = false;
    std::string userInfo;  // as written ("user:password"), percent-decoded
    std::string host;      // as written, with its port and, for IPv6, the brackets
    std::string path;      // percent-decoded
    std::string rawPath;   // as written
    std::string rawQuery;  // without the "?"
    bool forceQuery = false;  // a "?" with nothing after it
    std::string fragment;
    std::string opaque;    // "scheme:opaque" URLs without "//"

    // Host without port and without IPv6 brackets.
    std::string hostname() const;
    // The port text after the host, empty when none.
    std::string port() const;
    // Path and query as sent in an HTTP request line: "/" when the path is empty.
    std::string requestTarget() const;
    // The URL written back as text.
    std::string toString() const;
    // User name and password from userInfo (percent-decoded).
    std::string userName() const;
    std::optional<std::string> password() const;
};

Result<parsedUrl> parseUrl(std::string_view text);

// Resolves a reference (such as a redirect's Location) against a base URL.
Result<parsedUrl> resolveReference(const parsedUrl& base, std::string_view reference);

}  // namespace varux
