/*
 * Decodes VT terminal bytes into key events, one step at a time. decodeKeys calls decodeOne on the
 * unconsumed rest, which handles ESC sequences (CSI, SS3, bracketed paste, Alt prefixes), lone
 * control bytes or UTF-8 characters. Each step returns its byte length and an optional key, so
 * unknown sequences are skipped by length and a zero length leaves the tail for the next call.
 * controlKeyName and withModifiers build the names the console decoder also uses.
 */
#include "tui/keys.h"

#include <charconv>
#include <optional>

#include "tui/utf8.h"

namespace varux::tui {
namespace {

constexpr char esc = '\x1b';
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

// One step of decoding: length 0 means "wait for more bytes"; a step without a key drops
// its bytes.
struct step {
    size_t length = 0;
    std::optional<keyMsg> key;
};

step needMore() { return {}; }
step drop(size_t length) { return {length, std::nullopt}; }
step named(size_t length, std::string name) { return {length, keyMsg{std::move(name), "", false}}; }

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
std::string modified(std::string_view base, int parameter) {
    // A missing or zero parameter means no modifiers. Example: ESC[1;6A gives 6, bits 5, so shift
    // and ctrl: "ctrl+shift+up".
    int bits = parameter < 1 ? 0 : parameter - 1;
    return withModifiers(base, bits & 2, bits & 4, bits & 1);
}

std::vector<int> numbers(std::string_view params) {
    std::vector<int> out;
    while (true) {
        size_t semi = params.find(';');
        std::string_view part = params.substr(0, semi);
        int value = 0;
        // An empty or non-numeric part leaves value at 0, so the result always has at least one
        // entry: "" gives {0}, "1;5" gives {1, 5}.
        std::from_chars(part.data(), part.data() + part.size(), value);
        out.push_back(value);
        if (semi == std::string_view::npos) return out;
        params.remove_prefix(semi + 1);
    }
}

std::string_view tildeKey(int code) {
    switch (code) {
        case 1: case 7: return "home";
        case 2: return "insert";
        case 3: return "delete";
        case 4: case 8: return "end";
        case 5: return "pgup";
        case 6: return "pgdown";
        case 11: return "f1";
        case 12: return "f2";
        case 13: return "f3";
        case 14: return "f4";
        case 15: return "f5";
        case 17: return "f6";
        case 18: return "f7";
        case 19: return "f8";
        case 20: return "f9";
        case 21: return "f10";
        case 23: return "f11";
        case 24: return "f12";
        default: return "";
    }
}

std::string_view letterKey(char final) {
    switch (final) {
        case 'A': return "up";
        case 'B': return "down";
        case 'C': return "right";
        case 'D': return "left";
        case 'H': return "home";
        case 'F': return "end";
        case 'P': return "f1";
        case 'Q': return "f2";
        case 'R': return "f3";
        case 'S': return "f4";
        default: return "";
    }
}

step decodeOne(std::string_view s, bool more);

// ESC [ parameters final: cursor, editing and function keys, with xterm's modifiers.
step decodeCsi(std::string_view s, bool more) {
    size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    size_t paramsEnd = i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    // Without a final byte and with no more input coming, ESC [ is taken as Alt with '[' and the
    // bytes after it decode afresh.
    if (i == s.size()) return more ? needMore() : named(2, "alt+[");
    char final = s[i];
    // A byte outside the final range ends the sequence before it; that byte is decoded on its own
    // next step.
    if (final < 0x40 || final > 0x7E) return drop(i);
    size_t length = i + 1;
    std::vector<int> params = numbers(s.substr(2, paramsEnd - 2));
    int modifier = params.size() >= 2 ? params[1] : 1;
    if (final == 'Z') return named(length, "shift+tab");
    // params[0] always exists (see numbers). ESC[3~ gives "delete"; ESC[A gives params {0} and
    // "up".
    std::string_view base = final == '~' ? tildeKey(params[0]) : letterKey(final);
    if (base.empty()) return drop(length);
    return named(length, modified(base, modifier));
}

step decodePaste(std::string_view s, bool more) {
    // With no end marker and no more input, everything after the start marker becomes the pasted
    // text.
    size_t end = s.find(pasteEnd, pasteStart.size());
    if (end == std::string_view::npos && more) return needMore();
    std::string text(s.substr(pasteStart.size(), end - pasteStart.size()));
    size_t length = end == std::string_view::npos ? s.size() : end + pasteEnd.size();
    return {length, keyMsg{"[" + text + "]", text, true}};
}

// altAllowed is false for the key after an Alt's ESC: Alt applies once, so a run
// of ESC bytes decodes in pairs instead of nesting one call (and one "alt+") per byte.
step decodeEscape(std::string_view s, bool more, bool altAllowed = true) {
    if (s.size() == 1) return more ? needMore() : named(1, "esc");
    if (s.starts_with(pasteStart)) return decodePaste(s, more);
    if (s[1] == '[') return decodeCsi(s, more);
    if (s[1] == 'O') {
        // ESC O x is the SS3 form: ESC O P gives "f1"; an unknown third byte drops all three.
        if (s.size() == 2) return more ? needMore() : named(2, "alt+O");
        std::string_view base = letterKey(s[2]);
        return base.empty() ? drop(3) : named(3, std::string(base));
    }
    if (!altAllowed) return named(1, "esc");
    // ESC before another key is how terminals send that key with Alt held.
    step next = s[1] == esc ? decodeEscape(s.substr(1), more, false) : decodeOne(s.substr(1), more);
    // If the key after ESC is incomplete, the ESC waits with it rather than being reported alone.
    if (next.length == 0) return needMore();
    next.length += 1;
    // A dropped inner sequence is dropped together with its ESC.
    if (next.key) next.key->name = "alt+" + next.key->name;
    return next;
}

step decodeOne(std::string_view s, bool more) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b == esc) return decodeEscape(s, more);
    if (b < 0x20 || b == 0x7F) return named(1, controlKeyName(b));
    decodedRune d = decodeRune(s);
    switch (d.state) {
        case decodedRune::status::incomplete: return more ? needMore() : drop(s.size());
        case decodedRune::status::invalid: return drop(1);
        case decodedRune::status::ok: break;
    }
    if (d.rune >= 0x80 && d.rune < 0xA0) return drop(d.length);  // C1 controls type nothing
    std::string ch(s.substr(0, d.length));
    return {d.length, keyMsg{ch, ch, false}};
}

}  // namespace

std::string controlKeyName(unsigned char b) {
    switch (b) {
        case 0x00: return "ctrl+@";
        case 0x09: return "tab";
        case 0x0D: return "enter";
        case 0x1B: return "esc";
        case 0x1C: return "ctrl+\\";
        case 0x1D: return "ctrl+]";
        case 0x1E: return "ctrl+^";
        case 0x1F: return "ctrl+_";
        case 0x7F: return "backspace";
        // The remaining bytes map to letters: 0x01 gives "ctrl+a", 0x03 "ctrl+c".
        default: return std::string("ctrl+") + static_cast<char>('a' + b - 1);
    }
}

std::string withModifiers(std::string_view base, bool alt, bool ctrl, bool shift) {
    std::string name;
    if (alt) name += "alt+";
    if (ctrl) name += "ctrl+";
    if (shift) name += "shift+";
    return name += base;
}

decodedKeys decodeKeys(std::string_view bytes, bool more) {
    decodedKeys out;
    while (out.consumed < bytes.size()) {
        step s = decodeOne(bytes.substr(out.consumed), more);
        // The caller keeps bytes from consumed onward and passes them again with the next read.
        if (s.length == 0) break;
        if (s.key) out.keys.push_back(std::move(*s.key));
        out.consumed += s.length;
    }
    return out;
}

}  // namespace varux::tui
