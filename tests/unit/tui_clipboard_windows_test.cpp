#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "tui/clipboard.h"

using namespace varux::tui;

namespace {

// Puts text on the clipboard the way a program's copy command does.
void putOnClipboard(const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    ASSERT_NE(memory, nullptr);
    std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, memory), nullptr);
    CloseClipboard();
}

void emptyClipboard() {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
}

}  // namespace

TEST(WindowsClipboard, GivesTheTextAsUtf8) {
    putOnClipboard(L"caf\u00e9 \U0001F600\r\nline two");
    auto text = readClipboard();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "caf\xC3\xA9 \xF0\x9F\x98\x80\r\nline two");
}

TEST(WindowsClipboard, RefusesWhatItCannotPaste) {
    emptyClipboard();
    EXPECT_FALSE(readClipboard()) << "an empty clipboard";
    // The bound holds for the UTF-8 text: a third as many characters of three bytes each.
    putOnClipboard(std::wstring(maxClipboardBytes / 3 + 1, L'\u4e2d'));
    EXPECT_FALSE(readClipboard()) << "text beyond the bound";
    putOnClipboard(std::wstring(maxClipboardBytes / 3, L'\u4e2d'));
    EXPECT_TRUE(readClipboard()) << "text within the bound";
    emptyClipboard();
}
