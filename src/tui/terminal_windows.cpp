// The terminal on Windows: the console with VT output switched on, written in UTF-16, and
// its key records turned into the same key events a VT terminal's bytes decode to.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include "base/windows_text.h"
#include "tui/console_keys.h"
#include "tui/stderr_hold.h"
#include "tui/terminal.h"
#include "tui/vt_sequences.h"

namespace varux::tui {
namespace {

static_assert(consoleState::rightAlt == RIGHT_ALT_PRESSED && consoleState::leftAlt == LEFT_ALT_PRESSED &&
              consoleState::rightCtrl == RIGHT_CTRL_PRESSED && consoleState::leftCtrl == LEFT_CTRL_PRESSED &&
              consoleState::shift == SHIFT_PRESSED);
static_assert(virtualKey::back == VK_BACK && virtualKey::tab == VK_TAB && virtualKey::enter == VK_RETURN &&
              virtualKey::menu == VK_MENU && virtualKey::escape == VK_ESCAPE && virtualKey::pageUp == VK_PRIOR &&
              virtualKey::pageDown == VK_NEXT && virtualKey::end == VK_END && virtualKey::home == VK_HOME &&
              virtualKey::left == VK_LEFT && virtualKey::up == VK_UP && virtualKey::right == VK_RIGHT &&
              virtualKey::down == VK_DOWN && virtualKey::insert == VK_INSERT && virtualKey::del == VK_DELETE &&
              virtualKey::f1 == VK_F1 && virtualKey::f12 == VK_F12);

// Raw input: keys arrive as records (Ctrl+C among them), nothing is echoed or edited by
// the console, and window size changes are reported. VT input stays off: keys come as
// records, not as bytes.
constexpr DWORD inputModeOff = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                               ENABLE_VIRTUAL_TERMINAL_INPUT;
constexpr DWORD outputModeVT = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;

constexpr DWORD recordsPerRead = 128;

Error consoleError(std::string_view what) {
    return Error(std::string(what) + ": " + windowsErrorText(GetLastError()));
}

// What the way out puts back, filled before the console is changed. One terminal is open
// at a time.
struct savedConsole {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    DWORD inMode = 0;
    DWORD outMode = 0;
    UINT inCodePage = 0;
    UINT outCodePage = 0;
    bool altScreen = false;
};
savedConsole active;
std::atomic<bool> isOpen{false};
std::atomic<bool> changed{false};

void writeAscii(HANDLE out, std::string_view text) {
    DWORD written = 0;
    WriteConsoleA(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Puts the console back once, from whichever way out comes first. No allocation: a crash
// may call it.
void restoreConsole() {
    if (!changed.exchange(false)) return;
    writeAscii(active.out, vt::resetStyleShowCursor);
    if (active.altScreen) writeAscii(active.out, vt::leaveAltScreen);
    SetConsoleMode(active.in, active.inMode);
    SetConsoleMode(active.out, active.outMode);
    SetConsoleCP(active.inCodePage);
    SetConsoleOutputCP(active.outCodePage);
}

// A crash leaves the console to the shell in the state we found it, then takes its course.
LPTOP_LEVEL_EXCEPTION_FILTER previousCrashFilter = nullptr;
LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    restoreConsole();
    return previousCrashFilter ? previousCrashFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

extern "C" void onAbort(int signo) {
    restoreConsole();
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

// The console's own handle when the standard one is redirected, as /dev/tty on POSIX.
Result<HANDLE> consoleHandle(DWORD standard, const wchar_t* device, HANDLE& owned) {
    HANDLE h = GetStdHandle(standard);
    DWORD mode = 0;
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) return h;
    h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(consoleError("open console"));
    owned = h;
    return h;
}

class windowsTerminal final : public terminal {
public:
    windowsTerminal() : stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    ~windowsTerminal() override {
        stopInput();
        restoreConsole();
        heldStderr.reset();  // what was logged meanwhile now shows below the restored screen
        if (handlersInstalled) {
            SetUnhandledExceptionFilter(previousCrashFilter);
            std::signal(SIGABRT, previousAbort);
        }
        for (HANDLE h : {ownedIn, ownedOut, stopEvent}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        isOpen = false;
    }

    Result<void> takeOverConsole(bool altScreen) {
        if (stopEvent == nullptr) return fail(consoleError("console stop event"));
        auto inHandle = consoleHandle(STD_INPUT_HANDLE, L"CONIN$", ownedIn);
        if (!inHandle) return fail(inHandle.error());
        auto outHandle = consoleHandle(STD_OUTPUT_HANDLE, L"CONOUT$", ownedOut);
        if (!outHandle) return fail(outHandle.error());
        in = *inHandle;
        out = *outHandle;

        active = savedConsole{in, out, 0, 0, GetConsoleCP(), GetConsoleOutputCP(), altScreen};
        if (!GetConsoleMode(in, &active.inMode)) return fail(consoleError("console input mode"));
        if (!GetConsoleMode(out, &active.outMode)) return fail(consoleError("console output mode"));
        installHandlers();
        changed = true;  // from here on, every way out puts the saved console back

        if (!SetConsoleMode(in, (active.inMode & ~inputModeOff) | ENABLE_WINDOW_INPUT)) {
            return fail(consoleError("console raw input"));
        }
        // Without the automatic return a line feed only moves down, as in a VT terminal's
        // raw mode; a console too old to know the flag still works without it.
        if (!SetConsoleMode(out, active.outMode | outputModeVT | DISABLE_NEWLINE_AUTO_RETURN) &&
            !SetConsoleMode(out, active.outMode | outputModeVT)) {
            return fail(consoleError("console VT output"));
        }
        if (!SetConsoleOutputCP(CP_UTF8) || !SetConsoleCP(CP_UTF8)) return fail(consoleError("console UTF-8"));
        // Held before the alternate screen: a record written in between would be lost with it.
        heldStderr.emplace();
        if (altScreen) write(vt::enterAltScreen);
        write(vt::hideCursor);
        // No bracketed paste: the console delivers pasted text as key records anyway.
        return {};
    }

    windowSize size() override {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!GetConsoleScreenBufferInfo(out, &info)) return {};
        int width = info.srWindow.Right - info.srWindow.Left + 1;
        int height = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (width <= 0 || height <= 0) return {};
        return {width, height};
    }

    void write(std::string_view bytes) override {
        std::wstring text = widen(bytes);
        std::wstring_view rest = text;
        while (!rest.empty()) {
            DWORD written = 0;
            if (!WriteConsoleW(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) {
                return;  // the console is gone; nothing sensible is left to do
            }
            rest.remove_prefix(written);
        }
    }

    void startInput(std::function<void(message)> post) override {
        ResetEvent(stopEvent);
        reader = std::jthread([this, post = std::move(post)] { readLoop(post); });
    }

    void stopInput() override {
        if (!reader.joinable()) return;
        SetEvent(stopEvent);
        reader.join();
    }

private:
    void installHandlers() {
        previousCrashFilter = SetUnhandledExceptionFilter(onCrash);
        previousAbort = std::signal(SIGABRT, onAbort);
        handlersInstalled = true;
    }

    void readLoop(const std::function<void(message)>& post) {
        consoleKeyDecoder decoder;
        INPUT_RECORD records[recordsPerRead];
        const HANDLE waitFor[] = {stopEvent, in};
        while (true) {
            DWORD woke = WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0) return;
            if (woke != WAIT_OBJECT_0 + 1) return post(inputFailedMsg{consoleError("wait for console input")});
            DWORD count = 0;
            if (!ReadConsoleInputW(in, records, recordsPerRead, &count)) {
                return post(inputFailedMsg{consoleError("read console input")});
            }
            for (DWORD i = 0; i < count; ++i) deliver(records[i], decoder, post);
        }
    }

    void deliver(const INPUT_RECORD& record, consoleKeyDecoder& decoder, const std::function<void(message)>& post) {
        if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) return post(windowSizeMsg{size()});
        if (record.EventType != KEY_EVENT) return;  // mouse, focus and menu records mean nothing here
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        consoleKeyRecord ours{key.bKeyDown != FALSE, key.wRepeatCount, key.wVirtualKeyCode,
                              static_cast<char16_t>(key.uChar.UnicodeChar), key.dwControlKeyState};
        for (keyMsg& k : decoder.decode(ours)) post(std::move(k));
    }

    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE out = INVALID_HANDLE_VALUE;
    HANDLE ownedIn = INVALID_HANDLE_VALUE;
    HANDLE ownedOut = INVALID_HANDLE_VALUE;
    HANDLE stopEvent;
    bool handlersInstalled = false;
    void (*previousAbort)(int) = SIG_DFL;
    std::optional<standardErrorHold> heldStderr;
    std::jthread reader;
};

}  // namespace

Result<std::unique_ptr<terminal>> openTerminal(terminalOptions options) {
    if (isOpen.exchange(true)) return fail("terminal already in use");
    auto term = std::make_unique<windowsTerminal>();
    if (auto taken = term->takeOverConsole(options.altScreen); !taken) return fail(taken.error());
    return term;
}

}  // namespace varux::tui
