// Shared by the terminal interface tests: a view as a reader sees it.
#pragma once

#include <string>
#include <string_view>

namespace varux::testing_support {

// Styles dropped, the reverse-video cursor cell in brackets, trailing spaces of each
// line cut.
inline std::string readable(std::string_view view) {
    std::string out;
    bool inCursor = false;
    auto endLine = [&] { out.erase(out.find_last_not_of(' ') + 1); };
    for (size_t i = 0; i < view.size();) {
        if (view[i] == '\n') endLine();
        if (view[i] != '\x1b') {
            out += view[i++];
            continue;
        }
        size_t end = view.find('m', i);
        std::string_view seq = view.substr(i, end + 1 - i);
        if (seq == "\x1b[7m") {
            out += '[';
            inCursor = true;
        } else if (seq == "\x1b[0m" && inCursor) {
            out += ']';
            inCursor = false;
        }
        i = end + 1;
    }
    endLine();
    return out;
}

}  // namespace varux::testing_support
