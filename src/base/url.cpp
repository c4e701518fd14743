/*
 * Parses URL text into parsedUrl and resolves references against a base. parseUrl cuts the
 * fragment at the first '#'. parseWithoutFragment then rejects control bytes, splits off the
 * scheme and then the query at the first '?', and either keeps the rest as opaque or takes an
 * authority after "//". The host of that authority goes through parseHost, and its user
 * information is validated and decoded. setPath stores each path twice: as written in rawPath and
 * percent-decoded in path. resolveReference parses the reference the same way, merges it with the
 * base and strips dot segments.
 */
#include "base/url.h"

#include <vector>

#include "base/text.h"

namespace varux {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters a host may hold unescaped: unreserved, sub-delims and a few the world writes anyway.
bool allowedInHost(char c) {
    // Bytes from 0x80 up pass, so UTF-8 host names written unescaped are kept.
    if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        case '-': case '_': case '.': case '~':
            return true;
        default:
            return false;
    }
}

bool validUserInfo(std::string_view s) {
    for (char c : s) {
        if (isAlnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
            case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
                continue;
            default:
                return false;
        }
    }
    return true;
}

bool validOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort[0] != ':') return false;
    for (char c : colonPort.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

// Decodes %XX escapes; in a host, also rejects characters a host cannot hold. A host may
// escape only bytes of non-ASCII names: an escaped ASCII byte (a line break, a space) would
// reach request lines and headers decoded.
Result<std::string> unescape(std::string_view s, bool host) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // In a host, a first hex digit below 8 means a byte below 0x80 and is refused:
            // "%C3%A9" decodes, while "%41" and "%0A" fail. The test i + 2 >= s.size() catches a
            // '%' with fewer than two characters after it.
            if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0 || (host && unhex(s[i + 1]) < 8)) {
                std::string_view bad = s.substr(i, 3);
                return fail("invalid URL escape \"" + std::string(bad) + "\"");
            }
            out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
            i += 2;
            continue;
        }
        if (host && !allowedInHost(c)) return fail("invalid character \"" + std::string(1, c) + "\" in host name");
        out += c;
    }
    return out;
}

Result<std::string> parseHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        // The last ']' closes the bracketed part; whatever follows must be empty or ':' plus
        // digits, as in "[::1]:8080".
        size_t close = host.rfind(']');
        if (close == std::string_view::npos) return fail("missing ']' in host");
        std::string_view colonPort = host.substr(close + 1);
        if (!validOptionalPort(colonPort)) return fail("invalid port \"" + std::string(colonPort) + "\" after host");
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = host.substr(colon);
        if (!validOptionalPort(colonPort)) return fail("invalid port \"" + std::string(colonPort) + "\" after host");
    }
    return unescape(host, true);
}

// Splits "scheme:rest"; a text whose first ':' is preceded by a non-scheme character has no scheme.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            // A digit, '+', '-' or '.' cannot start a scheme, so "1a:b" has none and is parsed as
            // a relative reference.
            if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            return std::pair<std::string, std::string_view>{toLowerAscii(raw.substr(0, i)), raw.substr(i + 1)};
        }
        break;
    }
    return std::pair<std::string, std::string_view>{"", raw};
}

Result<void> setPath(parsedUrl& u, std::string_view raw) {
    auto path = unescape(raw, false);
    if (!path) return fail(path.error());
    u.path = *path;
    u.rawPath = std::string(raw);
    return {};
}

Result<parsedUrl> parseWithoutFragment(std::string_view raw) {
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
    }
    parsedUrl u;
    auto scheme = splitScheme(raw);
    if (!scheme) return fail(scheme.error());
    u.scheme = scheme->first;
    std::string_view rest = scheme->second;

    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        // A lone trailing "?" sets forceQuery, so the empty query is written back. The query is
        // cut before the opaque and authority checks, so neither of them ever holds it.
        if (q + 1 == rest.size()) u.forceQuery = true;
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.empty() || rest[0] != '/') {
        if (!u.scheme.empty()) {
            // With a scheme and no leading '/', the rest is opaque and no host or path is set:
            // "mailto:a@b" keeps "a@b".
            u.opaque = std::string(rest);
            return u;
        }
        std::string_view segment = rest.substr(0, rest.find('/'));
        // Without a scheme, a colon before the first '/' is refused: "1a:b/c" fails here.
        if (segment.find(':') != std::string_view::npos) {
            return fail("first path segment in URL cannot contain colon");
        }
    }

    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        // The last '@' splits user information from host, so "a@b@h" gives user information "a@b"
        // and host "h"; validUserInfo accepts '@'.
        size_t at = authority.rfind('@');
        auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return fail(host.error());
        u.host = *host;
        if (at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            if (!validUserInfo(info)) return fail("net/url: invalid userinfo");
            auto decoded = unescape(info, false);
            if (!decoded) return fail(decoded.error());
            u.hasUserInfo = true;
            u.userInfo = *decoded;
        }
    }
    if (auto r = setPath(u, rest); !r) return fail(r.error());
    return u;
}

// Removes "." and ".." segments; the result starts with "/".
std::string removeDotSegments(std::string_view path) {
    // Splits on '/', pops the last kept segment for "..", and skips the empty segment before a
    // leading '/': "/a/./b/../c" gives "/a/c". A final "." or ".." leaves a trailing slash
    // ("/a/b/.." gives "/a/"), and an empty result becomes "/".
    std::vector<std::string_view> out;
    size_t start = 0;
    bool trailingSlash = false;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(start, end - start);
        trailingSlash = false;
        if (seg == ".") {
            trailingSlash = true;
        } else if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailingSlash = true;
        } else if (!(start == 0 && seg.empty())) {
            out.push_back(seg);
        }
        start = end + 1;
    }
    std::string result;
    for (auto seg : out) {
        result += '/';
        result += seg;
    }
    if (trailingSlash || result.empty()) result += '/';
    return result;
}

}  // namespace

// Brackets are stripped up to the first ']': "[::1]:80" gives "::1". Without brackets, a trailing
// port is dropped only when it is valid, so "example.com:8080" gives "example.com" but "a:b" stays
// whole.
std::string parsedUrl::hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
        h = h.substr(0, colon);
    }
    return std::string(h);
}

std::string parsedUrl::port() const {
    std::string_view h = host;
    size_t colon = h.rfind(':');
    if (colon == std::string_view::npos) return "";
    // h is not empty here because it holds a ':'. A colon before the last ']' lies inside an IPv6
    // literal, so "[::1]" has no port while "[::1]:443" gives "443".
    if (h[0] == '[' && h.rfind(']') > colon) return "";
    std::string_view colonPort = h.substr(colon);
    return validOptionalPort(colonPort) ? std::string(colonPort.substr(1)) : "";
}

std::string parsedUrl::requestTarget() const {
    // Uses rawPath, so escapes stay as written; an empty path with query "a=1" gives "/?a=1".
    std::string target = rawPath.empty() ? "/" : rawPath;
    if (forceQuery || !rawQuery.empty()) target += "?" + rawQuery;
    return target;
}

std::string parsedUrl::toString() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else {
        if (!scheme.empty() || !host.empty() || hasUserInfo) {
            out += "//";
            if (hasUserInfo) out += userInfo + "@";
            out += host;
        }
        out += rawPath;
    }
    if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
}

// With no ':', find returns npos and the whole userInfo is the name; "user:" gives a present but
// empty password.
std::string parsedUrl::userName() const { return userInfo.substr(0, userInfo.find(':')); }

std::optional<std::string> parsedUrl::password() const {
    size_t colon = userInfo.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return userInfo.substr(colon + 1);
}

Result<parsedUrl> parseUrl(std::string_view text) {
    // The fragment begins at the first '#', so any later '#' belongs to it, and it is
    // percent-decoded like a path.
    size_t hash = text.find('#');
    std::string_view withoutFragment = text.substr(0, hash);
    auto u = parseWithoutFragment(withoutFragment);
    if (!u) return fail("parse \"" + std::string(withoutFragment) + "\": " + u.error().message());
    if (hash != std::string_view::npos) {
        auto frag = unescape(text.substr(hash + 1), false);
        if (!frag) return fail("parse \"" + std::string(text) + "\": " + frag.error().message());
        u->fragment = *frag;
    }
    return u;
}

Result<parsedUrl> resolveReference(const parsedUrl& base, std::string_view reference) {
    auto parsed = parseUrl(reference);
    if (!parsed) return parsed;
    parsedUrl ref = std::move(*parsed);
    parsedUrl out = ref;
    if (ref.scheme.empty()) out.scheme = base.scheme;
    if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUserInfo) {
        if (!ref.rawPath.empty()) (void)setPath(out, removeDotSegments(ref.rawPath));
        return out;
    }
    if (!ref.opaque.empty()) return out;
    // A reference with no path and no query, such as "#top" or "", keeps the base query, and also
    // the base fragment when it brings none of its own.
    if (ref.rawPath.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
        out.rawQuery = base.rawQuery;
        if (ref.fragment.empty()) out.fragment = base.fragment;
    }
    out.host = base.host;
    out.hasUserInfo = base.hasUserInfo;
    out.userInfo = base.userInfo;
    std::string merged;
    if (ref.rawPath.empty()) {
        merged = base.rawPath;
    } else if (ref.rawPath[0] != '/') {
        size_t slash = base.rawPath.rfind('/');
        merged = (slash == std::string::npos ? std::string() : base.rawPath.substr(0, slash + 1)) + ref.rawPath;
    } else {
        merged = ref.rawPath;
    }
    (void)setPath(out, removeDotSegments(merged));
    return out;
}

}  // namespace varux
