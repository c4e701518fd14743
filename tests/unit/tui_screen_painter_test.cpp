#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "tui/display_width.h"
#include "tui/screen_painter.h"

using namespace varux::tui;

TEST(DisplayWidth, CountsColumnsNotBytesAndSkipsEscapes) {
    struct Case {
        std::string text;
        int columns;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},           // é is one column
        {"e\xCC\x81", 1},                    // e + combining acute
        {"\xE4\xB8\xAD\xE6\x96\x87", 4},     // 中文: two columns each
        {"\xF0\x9F\x98\x80", 2},             // emoji
        {"\x1b[38;5;240mgrey\x1b[0m", 4},
        {"\x1b[7m \x1b[0m", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << testing::PrintToString(c.text);
}

TEST(DisplayWidth, CutsAtTheColumnAndKeepsEveryEscape) {
    EXPECT_EQ(cutToWidth("abcdef", 4), "abcd");
    EXPECT_EQ(cutToWidth("abc", 10), "abc");
    EXPECT_EQ(cutToWidth("a\xE4\xB8\xAD\xE6\x96\x87", 4), "a\xE4\xB8\xAD");  // no half of a wide character
    EXPECT_EQ(cutToWidth("ab\x1b[7mcd\x1b[0mef", 3), "ab\x1b[7mc\x1b[0m");
    EXPECT_EQ(cutToWidth("\x1b[38;5;240mtoken\x1b[0m", 0), "\x1b[38;5;240m\x1b[0m");
}

namespace {

// Replays painted bytes on a grid: enough of a VT terminal for what the painter sends.
class fakeScreen {
public:
    fakeScreen(int w, int h) : width(w), rows(static_cast<size_t>(h)) {}

    void apply(std::string_view bytes) {
        size_t i = 0;
        while (i < bytes.size()) {
            if (bytes[i] != '\x1b') {
                size_t start = i;
                while (i < bytes.size() && bytes[i] != '\x1b') ++i;
                rows[row] += bytes.substr(start, i - start);
                continue;
            }
            size_t end = bytes.find_first_of("HJKm", i + 2);
            std::string_view params = bytes.substr(i + 2, end - i - 2);
            char final = bytes[end];
            if (final == 'H') {
                row = params.empty() ? 0 : static_cast<size_t>(std::stoi(std::string(params)) - 1);
            } else if (final == 'K') {
                rows[row].clear();
            } else if (final == 'J') {
                for (size_t r = params == "2" ? 0 : row; r < rows.size(); ++r) rows[r].clear();
            }
            i = end + 1;
        }
    }

    std::string text() const {
        std::string out;
        for (const auto& r : rows) out += r + "|\n";
        return out;
    }

    int width;
    std::vector<std::string> rows;
    size_t row = 0;
};

}  // namespace

TEST(ScreenPainter, CutsLinesAndShowsTheBottomOfATallView) {
    screenPainter painter;
    fakeScreen screen(5, 3);
    screen.apply(painter.paint("title\nline one\nline two\nlast\n", {5, 3}));
    // The view ends with a line break, so its last line is empty and takes the bottom row.
    EXPECT_EQ(screen.text(), "line |\nlast|\n|\n");
}

TEST(ScreenPainter, RewritesOnlyTheLinesThatChanged) {
    screenPainter painter;
    fakeScreen screen(20, 5);
    screen.apply(painter.paint("a\nb\nc", {20, 5}));
    std::string update = painter.paint("a\nB\nc", {20, 5});
    EXPECT_EQ(update, "\x1b[2;1H\x1b[KB");
    screen.apply(update);
    EXPECT_EQ(screen.text(), "a|\nB|\nc|\n|\n|\n");

    EXPECT_EQ(painter.paint("a\nB\nc", {20, 5}), "");  // nothing changed, nothing written

    // A shorter view clears what lay below it.
    update = painter.paint("a\nB", {20, 5});
    EXPECT_EQ(update, "\x1b[3;1H\x1b[J");
    screen.apply(update);
    EXPECT_EQ(screen.text(), "a|\nB|\n|\n|\n|\n");
}

TEST(ScreenPainter, RepaintsEverythingAfterAResize) {
    screenPainter painter;
    (void)painter.paint("abcdef\nxyz", {10, 5});
    fakeScreen screen(4, 5);
    screen.apply(painter.paint("abcdef\nxyz", {4, 5}));
    EXPECT_EQ(screen.text(), "abcd|\nxyz|\n|\n|\n|\n");
}

TEST(ScreenPainter, ClosesStylesSoTheyDoNotLeakIntoLaterLines) {
    screenPainter painter;
    std::string out = painter.paint("ab\x1b[7mcdef", {3, 2});
    EXPECT_NE(out.find("ab\x1b[7mc\x1b[0m"), std::string::npos);
}

TEST(ScreenPainter, EmitsNoControlByteButItsOwnSequencesAndOurStyles) {
    // What a hostile server text tries: retitle, clear, move and forge a line, ring, 8-bit CSI.
    const std::string hostile = "a\x1b]0;pwned\a\x1b[2J\x1b[1;1Hfake\rX\x07\x7f\xC2\x9B" "2J\x9B" "2J\x1b[7";
    screenPainter painter;
    std::string out = painter.paint("title\n" + hostile + "\n" + std::string(style::grey) + "grey" +
                                        std::string(style::reset),
                                    {200, 5});
    // Take away what the painter writes itself and the styles a view may use.
    std::string rest = std::regex_replace(out, std::regex(R"(\x1b\[(\d+;1H|K|J|H|2J|7m|38;5;240m|0m))"), "");
    for (size_t i = 0; i < rest.size();) {
        char32_t c;
        size_t len = varux::utf8SequenceAt(rest, i, c);
        ASSERT_NE(len, 0u) << "invalid UTF-8 at " << i << " in " << rest;
        EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c <= 0x9F)) << "control " << int(c) << " at " << i << " in " << rest;
        i += len;
    }
    EXPECT_NE(rest.find(R"(a\x1b]0;pwned\x07\x1b[2J\x1b[1;1Hfake\rX\x07\x7f\u009b2J\x9b2J\x1b[7)"), std::string::npos) << rest;
    EXPECT_NE(out.find(std::string(style::grey) + "grey" + std::string(style::reset)), std::string::npos);
}
