/*
 * Checks decodeKeys, which turns raw terminal input bytes into keyMsg events carrying a name,
 * typed text and a paste flag, and reports how many bytes it consumed. Its second argument says
 * whether more input may follow: when true, an unfinished sequence is left unconsumed to wait for
 * its rest; when false, it is decoded as far as it goes.
 */
#include <gtest/gtest.h>

#include "tui/keys.h"

using namespace varux::tui;

namespace {

// Keeps only the names, so rows compare as plain string lists. A false more is the quiet-input
// case.
std::vector<std::string> names(std::string_view bytes, bool more = false) {
    std::vector<std::string> out;
    for (const keyMsg& k : decodeKeys(bytes, more).keys) out.push_back(k.name);
    return out;
}

using Names = std::vector<std::string>;

}  // namespace

TEST(KeyDecoding, NamesEveryKeyTheInterfaceUses) {
    struct Case {
        std::string bytes;
        Names want;
    };
    // Every row is fully consumed even when it yields fewer keys, since unknown sequences, invalid
    // bytes and C1 controls are dropped rather than left in the buffer.
    const Case cases[] = {
        {"c", {"c"}},
        {"C", {"C"}},
        {"cdq", {"c", "d", "q"}},  // typed quickly: still one key each
        {" ", {" "}},
        {"\xC3\xA9\xE4\xB8\xAD", {"\xC3\xA9", "\xE4\xB8\xAD"}},  // é, 中
        {"\x1b" "c", {"alt+c"}},
        {"\x1b" "C", {"alt+C"}},
        {"\x03", {"ctrl+c"}},
        {"\x13", {"ctrl+s"}},
        {"\x04", {"ctrl+d"}},
        {"\x16", {"ctrl+v"}},
        {"\x01\x05\x0b\x15\x17", {"ctrl+a", "ctrl+e", "ctrl+k", "ctrl+u", "ctrl+w"}},
        {"\x08", {"ctrl+h"}},
        {"\t", {"tab"}},
        {"\x1b[Z", {"shift+tab"}},
        {"\r", {"enter"}},
        {"\x7f", {"backspace"}},
        {"\x1b\x7f", {"alt+backspace"}},
        {"\x1b", {"esc"}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        {"\x1bOA\x1bOD", {"up", "left"}},  // application cursor mode
        {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF", {"home", "end", "home", "end", "home", "end", "home", "end"}},
        {"\x1b[3~", {"delete"}},
        {"\x1b[3;3~", {"alt+delete"}},
        {"\x1b[1;5C\x1b[1;3D\x1b[1;2A", {"ctrl+right", "alt+left", "shift+up"}},
        {"\x1b[5~\x1b[6~\x1bOP\x1b[24~", {"pgup", "pgdown", "f1", "f12"}},
        {"a\x1b[99xb", {"a", "b"}},  // an unknown sequence is dropped, not typed
        {"a\xff" "b", {"a", "b"}},   // so is a byte that is no character
        {"\xc2\x85", {}},            // and a C1 control
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(c.bytes), c.want) << "bytes: " << testing::PrintToString(c.bytes);
        // consumed must cover every byte, so nothing would be fed to the decoder again.
        EXPECT_EQ(decodeKeys(c.bytes, false).consumed, c.bytes.size());
    }
}

TEST(KeyDecoding, CharactersCarryTheirTextAndEditingKeysNone) {
    // The keys are x, alt+c, left, ctrl+c and a three-byte character: the printable keys and alt+c
    // carry text, while the cursor and control keys carry none.
    auto keys = decodeKeys("x\x1b" "c\x1b[D\x03\xE4\xB8\xAD", false).keys;
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(keys[0].text, "x");
    EXPECT_EQ(keys[1].text, "c");  // alt+c types its letter where nothing else claims it
    EXPECT_EQ(keys[2].text, "");
    EXPECT_EQ(keys[3].text, "");
    EXPECT_EQ(keys[4].text, "\xE4\xB8\xAD");
}

TEST(KeyDecoding, ABracketedPasteIsOneKey) {
    // The paste markers wrap text holding a space and CR LF. The key's name shows that text in
    // brackets, and its text keeps every byte.
    auto decoded = decodeKeys("x\x1b[200~cd q\r\nline\x1b[201~y", true);
    ASSERT_EQ(decoded.keys.size(), 3u);
    EXPECT_EQ(decoded.keys[1].name, "[cd q\r\nline]");
    EXPECT_EQ(decoded.keys[1].text, "cd q\r\nline");
    EXPECT_TRUE(decoded.keys[1].paste);
    EXPECT_EQ(decoded.keys[2].name, "y");
}

TEST(KeyDecoding, AltAppliesToOneKeySoARunOfEscapesDecodesInPairs) {
    // Of three escapes, the first two pair into alt+esc and the last stands alone. An escape
    // before a full arrow sequence makes alt+up.
    EXPECT_EQ(names("\x1b\x1b\x1b", false), (Names{"alt+esc", "esc"}));
    EXPECT_EQ(names("\x1b\x1b[A", false), Names{"alt+up"});
    // Long enough to exhaust the stack when every ESC nested another call.
    std::string run(100000, '\x1b');
    // 100000 escapes pair into 50000 alt+esc keys, with every byte consumed.
    auto decoded = decodeKeys(run, false);
    EXPECT_EQ(decoded.consumed, run.size());
    ASSERT_EQ(decoded.keys.size(), run.size() / 2);
    EXPECT_EQ(decoded.keys.back().name, "alt+esc");
}

TEST(KeyDecoding, UnfinishedSequencesWaitForMoreBytesUnlessInputWentQuiet) {
    struct Case {
        std::string bytes;
        size_t consumedWhileMore;
        Names namesWhenQuiet;
    };
    // With more input expected, only the leading a is consumed and the unfinished tail waits. Once
    // input goes quiet, a partial escape sequence falls back to alt plus the next byte and plain
    // keys for the rest. Half a UTF-8 character is dropped, and an open paste closes with what it
    // holds.
    const Case cases[] = {
        {"a\x1b", 1, {"a", "esc"}},
        {"a\x1b[", 1, {"a", "alt+["}},
        {"a\x1b[1;5", 1, {"a", "alt+[", "1", ";", "5"}},
        {"a\xE4\xB8", 1, {"a"}},                         // half a character is dropped
        {"a\x1b[200~some", 1, {"a", "[some]"}},         // a paste cut short keeps its text
        {"a\x1b\x1b", 1, {"a", "alt+esc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        auto waiting = decodeKeys(c.bytes, true);
        EXPECT_EQ(waiting.consumed, c.consumedWhileMore);
        EXPECT_EQ(names(c.bytes, false), c.namesWhenQuiet);
    }
    // The rest of a split sequence completes it.
    std::string split = "\x1b[1;5";
    // Joined with its last byte, the sequence decodes as one key even while more input may follow.
    EXPECT_EQ(names(split + "C", true), Names{"ctrl+right"});
}
