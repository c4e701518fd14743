// The clipboard on Windows: its Unicode text, read directly.
#include <windows.h>

#include <cwchar>

#include "base/windows_text.h"
#include "tui/clipboard.h"

namespace varux::tui {
namespace {

// The clipboard belongs to one program at a time; this one holds it only while reading.
class openedClipboard {
public:
    openedClipboard() : opened(OpenClipboard(nullptr) != FALSE) {}
    ~openedClipboard() {
        if (opened) CloseClipboard();
    }
    openedClipboard(const openedClipboard&) = delete;
    openedClipboard& operator=(const openedClipboard&) = delete;
    explicit operator bool() const { return opened; }

private:
    bool opened;
};

}  // namespace

Result<std::string> readClipboard() {
    openedClipboard clipboard;
    if (!clipboard) return fail("clipboard: not available");
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return fail("clipboard: no text");
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return fail("clipboard: no text");
    // The text ends at its first NUL, or at the end of its memory if another program left none.
    size_t length = wcsnlen(text, GlobalSize(data) / sizeof(wchar_t));
    std::string utf8 = length <= maxClipboardBytes ? narrow(std::wstring_view(text, length)) : std::string();
    GlobalUnlock(data);
    if (length > maxClipboardBytes || utf8.size() > maxClipboardBytes) return fail("clipboard: text too large");
    return utf8;
}

}  // namespace varux::tui
