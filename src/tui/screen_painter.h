// Turns the view's text into the bytes that update the screen: lines cut at the window's
// right edge, only the last lines when the text is taller than the window, and only the
// lines that changed since the last frame rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varux::tui {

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
