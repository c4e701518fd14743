// Turns the view's text into the bytes that update the screen: control bytes made visible,
// lines cut at the window's right edge, only the last lines when the text is taller than the window, and only the
// lines that changed since the last frame rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varux::tui {

// The styles a view may use. The painter passes exactly these sequences through and
// shows every other control byte of a view as a visible escape, so no text in a view
// can move the cursor, clear the screen or retitle the terminal.
namespace style {
inline constexpr std::string_view reverse = "\x1b[7m";
inline constexpr std::string_view grey = "\x1b[38;5;240m";
inline constexpr std::string_view reset = "\x1b[0m";
}  // namespace style

struct windowSize {
    int width = 80;
    int height = 24;
};

class screenPainter {
public:
    // The VT bytes that bring the screen from the last painted frame to this view.
    std::string paint(std::string_view view, windowSize size);

    // The screen's content is unknown (resized, or the program starts): repaint everything.
    void invalidate();

private:
    std::vector<std::string> shown;  // the lines on screen, already cut
    windowSize shownSize{};
    bool valid = false;
};

}  // namespace varux::tui
