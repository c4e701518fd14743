/*
 * Checks consoleKeyDecoder, which turns console key records into the same keyMsg events that
 * decodeKeys produces from terminal bytes. The first test pairs each record with the bytes a
 * terminal sends for that key and requires equal name and text from both paths. The second covers
 * records with no terminal counterpart: releases, lone modifiers, split surrogate halves, AltGr,
 * Alt with number-pad codes, and repeat counts.
 */
#include <gtest/gtest.h>

#include "tui/console_keys.h"

using namespace varux::tui;
namespace vk = varux::tui::virtualKey;

namespace {

// Short names for the modifier flags, combined with | in the rows.
constexpr std::uint32_t leftAlt = consoleState::leftAlt;
constexpr std::uint32_t rightAlt = consoleState::rightAlt;
constexpr std::uint32_t leftCtrl = consoleState::leftCtrl;
constexpr std::uint32_t rightCtrl = consoleState::rightCtrl;
constexpr std::uint32_t shift = consoleState::shift;

// Field order follows consoleKeyRecord: down flag, repeat count, virtual key, UTF-16 unit,
// modifier state. A repeat of 1 is a single press.
consoleKeyRecord down(std::uint16_t key, char16_t ch, std::uint32_t state = 0, std::uint16_t repeat = 1) {
    return {true, repeat, key, ch, state};
}
// A release always carries a count of 1.
consoleKeyRecord up(std::uint16_t key, char16_t ch, std::uint32_t state = 0) { return {false, 1, key, ch, state}; }

// One decoder serves the whole list, so state left by one record, such as a pending first
// surrogate half, reaches the next. Each record may yield zero or more keys.
std::vector<keyMsg> decodeAll(const std::vector<consoleKeyRecord>& records) {
    consoleKeyDecoder decoder;
    std::vector<keyMsg> keys;
    for (const auto& r : records) {
        auto more = decoder.decode(r);
        keys.insert(keys.end(), more.begin(), more.end());
    }
    return keys;
}

std::vector<std::string> namesOf(const std::vector<keyMsg>& keys) {
    std::vector<std::string> names;
    for (const auto& k : keys) names.push_back(k.name);
    return names;
}

}  // namespace

// A key pressed at the console and the same key in a VT terminal reach the interface as
// the same event: name, text and all.
TEST(ConsoleKeys, MatchTheKeysATerminalSends) {
    struct Case {
        consoleKeyRecord record;
        std::string vtBytes;
    };
    // Ctrl+H and the backspace key both carry unit 0x08, and only the virtual key tells them
    // apart: the letter matches the 0x08 byte, the backspace key 0x7f. Alt alone puts an escape
    // before the key's bytes.
    const Case cases[] = {
        {down('C', u'c'), "c"},
        {down('C', u'C', shift), "C"},
        {down(vk::up, 0), "\x1b[A"},
        {down(vk::down, 0), "\x1b[B"},
        {down(vk::right, 0, rightCtrl), "\x1b[1;5C"},
        {down(vk::left, 0, leftAlt), "\x1b[1;3D"},
        {down(vk::up, 0, shift), "\x1b[1;2A"},
        {down(vk::home, 0), "\x1b[H"},
        {down(vk::end, 0), "\x1b[F"},
        {down(vk::del, 0), "\x1b[3~"},
        {down(vk::pageDown, 0), "\x1b[6~"},
        {down(vk::f1 + 11, 0), "\x1b[24~"},
        {down('C', 0x03, leftCtrl), "\x03"},
        {down('V', 0x16, rightCtrl), "\x16"},
        {down('S', 0x13, leftCtrl), "\x13"},
        {down('H', 0x08, leftCtrl), "\x08"},  // ctrl+h, not the backspace key
        {down(vk::back, 0x08), "\x7f"},
        {down(vk::back, 0x08, leftAlt), "\x1b\x7f"},
        {down(vk::tab, u'\t'), "\t"},
        {down(vk::tab, 0, shift), "\x1b[Z"},
        {down(vk::enter, u'\r'), "\r"},
        {down(vk::escape, 0x1b), "\x1b"},
        {down('C', u'c', leftAlt), "\x1b" "c"},
        {down('C', 0, leftAlt | leftCtrl), "\x1b\x03"},  // no character for ctrl+alt+c
        {down(' ', u' '), " "},
        {down(0xDE, u'\u00e9'), "\xC3\xA9"},  // é
        {down(0, u'\u4e2d'), "\xE4\xB8\xAD"},  // 中, as an input method delivers it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.vtBytes));
        auto fromConsole = decodeAll({c.record});
        auto fromTerminal = decodeKeys(c.vtBytes, false).keys;
        // Both sides must yield exactly one key, so a record that splits into two events, or bytes
        // read as two keys, fail here instead of being compared in part.
        ASSERT_EQ(fromConsole.size(), 1u);
        ASSERT_EQ(fromTerminal.size(), 1u);
        EXPECT_EQ(fromConsole[0].name, fromTerminal[0].name);
        EXPECT_EQ(fromConsole[0].text, fromTerminal[0].text);
        EXPECT_FALSE(fromConsole[0].paste);
    }
}

TEST(ConsoleKeys, RecordsOnlyTheConsoleSends) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<consoleKeyRecord> records;
        Names want;
    };
    const char16_t high = 0xD83D, low = 0xDE00;  // U+1F600
    // A lone surrogate half is dropped while the following key still decodes. Right Alt with Left
    // Ctrl and a character gives just the character, with no modifier prefix. For Alt with
    // number-pad digits, nothing is emitted until Alt's release brings the composed character.
    const Case cases[] = {
        {"a release types nothing", {up('C', u'c')}, {}},
        {"modifier keys alone", {down(0x10, 0, shift), down(0x11, 0, leftCtrl), down(vk::menu, 0, leftAlt)}, {}},
        {"a character in two halves, releases between",
         {down(0, high), up(0, high), down(0, low), up(0, low)}, {"\xF0\x9F\x98\x80"}},
        {"a second half alone", {down(0, low), down('A', u'a')}, {"a"}},
        {"a first half followed by another key", {down(0, high), down('A', u'a')}, {"a"}},
        {"AltGr is the character alone", {down('Q', u'@', rightAlt | leftCtrl)}, {"@"}},
        {"Alt and a number-pad code: the character comes with the release of Alt",
         {down(vk::menu, 0, leftAlt), down(0x61, 0, leftAlt), up(0x61, 0, leftAlt), up(vk::menu, u'\u00e9')},
         {"\xC3\xA9"}},
        {"a held key reported once with a count", {down('X', u'x', 0, 3)}, {"x", "x", "x"}},
        {"a count of zero still is one key", {down(vk::left, 0, 0, 0)}, {"left"}},
        {"a C1 control types nothing", {down(0, 0x85)}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesOf(decodeAll(c.records)), c.want) << c.what;
    }
    // The count is bounded, however large the console says it is.
    EXPECT_LE(decodeAll({down('X', u'x', 0, 65535)}).size(), 256u);
}
