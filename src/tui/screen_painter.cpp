#include "tui/screen_painter.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "tui/display_width.h"

namespace varux::tui {
namespace {

constexpr std::array<std::string_view, 3> knownStyles{style::reverse, style::grey, style::reset};

// The line with our styles kept and everything else made printable.
std::string withOnlyKnownStyles(std::string_view line) {
    std::string out;
    size_t plainFrom = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b') continue;
        auto known = std::ranges::find_if(knownStyles, [&](std::string_view s) { return line.substr(i).starts_with(s); });
        if (known == knownStyles.end()) continue;
        out += printable(line.substr(plainFrom, i - plainFrom));
        out += *known;
        i += known->size() - 1;
        plainFrom = i + 1;
    }
    out += printable(line.substr(plainFrom));
    return out;
}

std::vector<std::string> fitLines(std::string_view view, windowSize size) {
    std::vector<std::string> lines;
    while (true) {
        size_t nl = view.find('\n');
        lines.push_back(cutToWidth(withOnlyKnownStyles(view.substr(0, nl)), size.width));
        if (nl == std::string_view::npos) break;
        view.remove_prefix(nl + 1);
    }
    if (size.height > 0 && lines.size() > static_cast<size_t>(size.height)) {
        lines.erase(lines.begin(), lines.end() - size.height);
    }
    return lines;
}

std::string moveTo(size_t row) { return "\x1b[" + std::to_string(row + 1) + ";1H"; }

}  // namespace

void screenPainter::invalidate() { valid = false; }

std::string screenPainter::paint(std::string_view view, windowSize size) {
    std::vector<std::string> lines = fitLines(view, size);
    std::string out;
    if (!valid || size.width != shownSize.width || size.height != shownSize.height) {
        out += "\x1b[H\x1b[2J";
        shown.clear();
    }
    for (size_t row = 0; row < lines.size(); ++row) {
        if (row < shown.size() && shown[row] == lines[row]) continue;
        // Erase before writing: after a line that fills the row, an erase would take its last
        // character with it.
        out += moveTo(row) + "\x1b[K";
        out += lines[row];
        // A style left open would leak into the lines painted after this one.
        if (lines[row].find('\x1b') != std::string::npos) out += "\x1b[0m";
    }
    if (lines.size() < shown.size()) out += moveTo(lines.size()) + "\x1b[J";
    shown = std::move(lines);
    shownSize = size;
    valid = true;
    return out;
}

}  // namespace varux::tui
