/*
 * Tests a single-line text field through its public calls: Focus and Blur, SetValue, Update with
 * key, paste and blink messages, Value and View. The helpers build a focused field, press keys by
 * name with no text or type characters whose text equals their name, and read the view through
 * readable, which drops styles and brackets the reverse-video cursor cell. The cases cover editing
 * keys, cleaning and limiting text, password masks, the grey placeholder, sideways scrolling
 * within a width, and the blink timer, whose commands carry a due time and yield a message that is
 * fed back into Update.
 */
#include <gtest/gtest.h>

#include "tui/text_input.h"
#include "tui_test_support.h"

using namespace varux::tui;

namespace {

// An empty text means the key inserts nothing, so only its name can act on the field.
keyMsg press(std::string name) { return keyMsg{std::move(name), "", false}; }
keyMsg typed(std::string ch) { return keyMsg{ch, ch, false}; }

std::string shown(const textInput& field) { return varux::testing_support::readable(field.View()); }

// Focus comes first; SetValue on the still-empty field puts the cursor at the end.
textInput focusedField(std::string value, textInputSettings settings = {}) {
    textInput field(std::move(settings));
    field.Focus();
    field.SetValue(value);
    return field;
}

void typeText(textInput& field, std::string_view text) {
    // Sends one byte per key, so it suits ASCII text only.
    for (char c : text) field.Update(typed(std::string(1, c)));
}

}  // namespace

TEST(TextInput, LineEditingKeys) {
    struct Case {
        std::string start;
        std::vector<std::string> keys;
        std::string want;
    };
    // A trailing "[ ]" is the cursor past the end. For "one two  three", ctrl+w removes just
    // "three" and keeps both spaces, while a second alt+backspace removes "two  " as well, leaving
    // "one ".
    const Case cases[] = {
        {"hello", {}, "hello[ ]"},
        {"hello", {"left", "left"}, "hel[l]o"},
        {"hello", {"home"}, "[h]ello"},
        {"hello", {"ctrl+a", "right", "ctrl+f"}, "he[l]lo"},
        {"hello", {"home", "ctrl+e"}, "hello[ ]"},
        {"hello", {"ctrl+b", "end"}, "hello[ ]"},
        {"hello", {"backspace"}, "hell[ ]"},
        {"hello", {"ctrl+h"}, "hell[ ]"},
        {"hello", {"home", "backspace"}, "[h]ello"},
        {"hello", {"left", "left", "delete"}, "hel[o]"},
        {"hello", {"left", "left", "ctrl+d"}, "hel[o]"},
        {"hello", {"ctrl+d"}, "hello[ ]"},
        {"hello", {"left", "left", "ctrl+k"}, "hel[ ]"},
        {"hello", {"left", "left", "ctrl+u"}, "[l]o"},
        {"one two  three", {"ctrl+w"}, "one two  [ ]"},
        {"one two  three", {"alt+backspace", "alt+backspace"}, "one [ ]"},
        {"one two three", {"alt+left", "alt+left"}, "one [t]wo three"},
        {"one two three", {"home", "alt+right"}, "one[ ]two three"},
        {"one two three", {"home", "alt+d"}, "[ ]two three"},
        {"hello", {"up", "down", "enter", "esc", "tab", "ctrl+x"}, "hello[ ]"},  // no edit for these
    };
    // Each case starts from a fresh field, so no state carries over between cases.
    for (const auto& c : cases) {
        textInput field = focusedField(c.start);
        for (const auto& k : c.keys) field.Update(press(k));
        EXPECT_EQ(shown(field), c.want) << c.start << " after " << testing::PrintToString(c.keys);
    }
}

TEST(TextInput, TypesTheTextOfKeysThatCarryIt) {
    textInput field = focusedField("ab");
    field.Update(press("left"));
    field.Update(typed("C"));
    field.Update(keyMsg{"alt+c", "c", false});
    field.Update(typed("\xC3\xA9"));
    // A pasted key's text is inserted with its tab turned into a space.
    field.Update(keyMsg{"[x\ty]", "x\ty", true});
    EXPECT_EQ(field.Value(), "aCc\xC3\xA9x yb");
    EXPECT_EQ(shown(field), "aCc\xC3\xA9x y[b]");
}

TEST(TextInput, SetValueCleansTheTextAndCutsItToTheLimit) {
    // charLimit 0 keeps the whole value; tab, CR, LF and CRLF each become one space, while \x01
    // and \x7f are dropped.
    textInput field = focusedField("a\tb\r\nc\nd\re\x01\x7f" "f", {.charLimit = 0});
    EXPECT_EQ(field.Value(), "a b c d ef");

    // The limit counts characters, not bytes: three two-byte é plus x make four.
    textInput limited = focusedField("\xC3\xA9\xC3\xA9\xC3\xA9xyz", {.charLimit = 4});  // counted in characters
    EXPECT_EQ(limited.Value(), "\xC3\xA9\xC3\xA9\xC3\xA9x");
    EXPECT_EQ(shown(limited), "\xC3\xA9\xC3\xA9\xC3\xA9x[ ]");
}

TEST(TextInput, SetValueMovesTheCursorToTheEndOnlyInAnEmptyField) {
    textInput field = focusedField("abcdef");
    field.Update(press("home"));
    field.Update(press("right"));
    field.Update(press("right"));
    // The cursor at index 2 stays there in the new value; with "q" it is pulled back to index 1,
    // the end.
    field.SetValue("xyz");
    EXPECT_EQ(shown(field), "xy[z]");
    field.SetValue("q");  // the cursor cannot stay past the end
    EXPECT_EQ(shown(field), "q[ ]");
}

TEST(TextInput, InputBeyondTheLimitIsDropped) {
    textInput field = focusedField("", {.charLimit = 5});
    typeText(field, "abcdefg");
    EXPECT_EQ(field.Value(), "abcde");
    field.Update(press("home"));
    // The field is full, so the whole paste is dropped; after delete frees one slot, only the "x"
    // of the next paste fits.
    field.Update(pasteMsg{"xyz"});
    EXPECT_EQ(field.Value(), "abcde");
    field.Update(press("delete"));
    field.Update(pasteMsg{"xyz"});
    EXPECT_EQ(field.Value(), "xbcde");
}

TEST(TextInput, PasswordEchoShowsOneMaskPerColumn) {
    // s, é and the wide character make 1+1+2 columns, hence four masks.
    textInput field = focusedField("s\xC3\xA9\xE4\xB8\xAD", {.echo = echoMode::password});
    EXPECT_EQ(shown(field), "****[ ]");
    EXPECT_EQ(field.Value(), "s\xC3\xA9\xE4\xB8\xAD");
    field.Update(press("home"));
    EXPECT_EQ(shown(field), "[*]***");
}

TEST(TextInput, PlaceholderIsGreyAndNeverMasked) {
    textInput field({.prompt = "Token     : ", .placeholder = "token", .echo = echoMode::password, .width = 10});
    // Unfocused, the placeholder is grey and padded to width 10; focused, its first character
    // becomes the reverse-video cursor cell, unmasked despite password echo.
    EXPECT_EQ(field.View(), "Token     : \x1b[38;5;240mtoken\x1b[0m     ");
    field.Focus();
    EXPECT_EQ(field.View(), "Token     : \x1b[7mt\x1b[0m\x1b[38;5;240moken\x1b[0m     ");
}

TEST(TextInput, WidthScrollsSidewaysToKeepTheCursorShownAndPads) {
    // Five columns hold the last four characters plus the cursor cell. After home and six rights
    // the cursor sits on g, so the window shows "cdef" and g.
    textInput field = focusedField("abcdefghij", {.prompt = "> ", .width = 5});
    EXPECT_EQ(shown(field), "> ghij[ ]");
    field.Update(press("home"));
    EXPECT_EQ(shown(field), "> [a]bcde");
    for (int i = 0; i < 6; ++i) field.Update(press("right"));
    EXPECT_EQ(shown(field), "> cdef[g]");
    field.Update(press("ctrl+k"));  // deleting makes room: the text slides back in
    EXPECT_EQ(shown(field), "> cdef[ ]");
    field.Update(press("ctrl+u"));
    field.Update(typed("x"));
    // One character, the cursor cell and three spaces of padding fill the width of 5.
    EXPECT_EQ(field.View(), "> x\x1b[7m \x1b[0m   ");  // always the full width

    // These three characters take 6 columns; the cursor cell needs 1, so only the last two (4
    // columns) fit and the first scrolls off.
    textInput wide = focusedField("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", {.width = 5});  // 中文字: 6 columns
    EXPECT_EQ(shown(wide), "\xE6\x96\x87\xE5\xAD\x97[ ]");
}

TEST(TextInput, BlurredFieldIgnoresInputAndHidesItsCursor) {
    textInput field = focusedField("abc");
    field.Blur();
    // A blurred field answers with an empty command, which tests false.
    EXPECT_FALSE(field.Update(typed("x")));
    field.Update(press("backspace"));
    field.Update(pasteMsg{"zzz"});
    EXPECT_EQ(field.Value(), "abc");
    EXPECT_EQ(shown(field), "abc");
}

TEST(TextInput, CursorBlinksOnlyAfterItMoved) {
    textInput field = focusedField("abc");
    // Focused but not moved: steady, and no blink is scheduled by keys that do not move it.
    EXPECT_FALSE(field.Update(press("delete")));
    EXPECT_FALSE(field.Update(press("up")));

    auto before = clock::now();
    command blink = field.Update(press("left"));
    ASSERT_TRUE(blink);
    // The blink is due between blinkPhase and 100ms past it, measured from just before the key.
    EXPECT_GE(blink.due - before, blinkPhase);
    EXPECT_LE(blink.due - before, blinkPhase + std::chrono::milliseconds(100));

    // Running the command yields the blink message; feeding it back hides the cursor and returns
    // the next blink, which shows it again.
    message first = blink.run();
    command next = field.Update(first);
    EXPECT_EQ(shown(field), "abc");  // hidden for one phase
    ASSERT_TRUE(next);
    field.Update(next.run());
    EXPECT_EQ(shown(field), "ab[c]");  // and back

    // A move restarts the blink: older blink messages no longer count.
    command restarted = field.Update(press("right"));
    // The stale message returns no command and leaves the cursor shown.
    EXPECT_FALSE(field.Update(first));
    EXPECT_EQ(shown(field), "abc[ ]");

    // After a change of focus the cursor shows steadily, and the old blink is void.
    field.Blur();
    field.Focus();
    // After Blur and Focus even the newest blink message is void.
    EXPECT_FALSE(field.Update(restarted.run()));
    EXPECT_EQ(shown(field), "abc[ ]");
}

TEST(TextInput, BlinkMessagesOfAnotherFieldAreIgnored) {
    textInput one = focusedField("a");
    textInput two = focusedField("b");
    command blink = one.Update(press("left"));
    // Blink messages belong to the field that scheduled them; another field ignores them.
    EXPECT_FALSE(two.Update(blink.run()));
    EXPECT_EQ(shown(two), "b[ ]");
}
