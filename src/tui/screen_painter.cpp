#include "tui/screen_painter.h"

#include "tui/display_width.h"

namespace varux::tui {
namespace {

std::vector<std::string> fitLines(std::string_view view, windowSize size) {
    std::vector<std::string> lines;
    while (true) {
        size_t nl = view.find('\n');
        lines.push_back(cutToWidth(view.substr(0, nl), size.width));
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
