/*
 * Parses the command line against one table of option definitions, builds the usage listing from
 * the same table, and merges the result with the saved configuration. Each entry holds a member
 * pointer into commandLineOptions, which parsing writes through and the listing reads defaults
 * through. Values in error lines and the listing go through quoteText. Help requests and errors
 * come back as an optionsExit holding the text and status.
 */
#include "core/options.h"

#include <cstdint>
#include <optional>

#include "base/text.h"

namespace varux {
namespace {

// Each entry in optionDefs sets exactly one of text and flag; the parser and the listing tell the
// option's kind by which one is non-null.
struct optionDef {
    std::string_view name;
    std::string_view help;
    std::string commandLineOptions::*text = nullptr;  // set for a text option
    bool commandLineOptions::*flag = nullptr;         // set for a flag option
};

// In the listing's (alphabetical) order.
const optionDef optionDefs[] = {
    {"autoconnect", "connect immediately on startup", nullptr, &commandLineOptions::autoconnect},
    {"ifname", "tunnel interface name", &commandLineOptions::ifname},
    {"log-file", "append logs to file", &commandLineOptions::logFile},
    {"no-ui", "run without TUI (for GUI wrappers/services)", nullptr, &commandLineOptions::noUI},
    {"server", "VPN websocket URL", &commandLineOptions::server},
    {"token", "access token", &commandLineOptions::token},
};

// "h" and "help" are not in the table, so they get nullptr here and are handled by the caller.
const optionDef* findOption(std::string_view name) {
    for (const auto& def : optionDefs) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

// Non-ASCII code points that are not shown as they are: controls, separators,
// format characters, private use and noncharacters.
bool isPrintable(char32_t c) {
    static constexpr struct { char32_t first, last; } hidden[] = {
        {0x80, 0xA0},      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
        {0x6DD, 0x6DD},    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
        {0x1680, 0x1680},  {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},  {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
        {0xFEFF, 0xFEFF},  {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
    };
    for (const auto& range : hidden) {
        if (c >= range.first && c <= range.last) return false;
    }
    return true;
}

// Emits the given number of hex digits, most significant first, with higher bits dropped;
// appendHex(out, 0x1F, 2) adds "1f".
void appendHex(std::string& out, uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// A double-quoted text with escapes, as error lines and the listing show values.
std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t c;
        // A zero length marks a byte that starts no valid UTF-8 sequence; it is escaped alone and
        // decoding resumes at the next byte, so a byte 0xFF becomes \xff.
        size_t len = utf8SequenceAt(s, i, c);
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<uint8_t>(s[i]), 2);
            ++i;
            continue;
        }
        std::string_view bytes = s.substr(i, len);
        i += len;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (c < 0x80 || isPrintable(c)) {
            out += bytes;
        } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += "\\U";
            appendHex(out, c, 8);
        }
    }
    return out + "\"";
}

// Only the listed spellings match; on anything else it returns false and leaves out unchanged.
bool parseBool(std::string_view value, bool& out) {
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (value == yes) return out = true, true;
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (value == no) return out = false, true;
    }
    return false;
}

optionsExit optionError(std::string_view programName, const std::string& line) {
    return {2, line + "\n" + usageListing(programName)};
}

}  // namespace

// A default is appended only for a text option whose default is non-empty, so -ifname ends with
// (default "varux-vpn") while -token and the flags show none.
std::string usageListing(std::string_view programName) {
    const commandLineOptions defaults;
    std::string out = "Usage of " + std::string(programName) + ":\n";
    for (const auto& def : optionDefs) {
        out += "  -" + std::string(def.name) + (def.text ? " string" : "") + "\n    \t" + std::string(def.help);
        if (def.text && !(defaults.*def.text).empty()) out += " (default " + quoteText(defaults.*def.text) + ")";
        out += "\n";
    }
    return out;
}

std::expected<commandLineOptions, optionsExit> parseOptions(std::string_view programName,
                                                 std::span<const std::string> args) {
    commandLineOptions options;
    for (size_t next = 0; next < args.size();) {
        const std::string& arg = args[next];
        // Parsing stops at "-" alone, at an argument without a leading dash, or at "--", and later
        // arguments are not looked at. One or two dashes name the same option.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") break;
        std::string_view name = std::string_view(arg).substr(dashes);
        // A third dash, or an empty name before '=' (as in "-=v"), is a syntax error.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return std::unexpected(optionError(programName, "bad flag syntax: " + arg));
        }
        ++next;

        std::optional<std::string_view> value;
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const optionDef* def = findOption(name);
        if (!def) {
            if (name == "h" || name == "help") return std::unexpected(optionsExit{0, usageListing(programName)});
            return std::unexpected(optionError(programName, "flag provided but not defined: -" + std::string(name)));
        }
        if (def->flag) {
            bool on = true;
            // A flag takes a value only through '=': "-autoconnect=false" turns it off, while in
            // "-autoconnect false" the "false" is a non-option argument that ends parsing.
            if (value && !parseBool(*value, on)) {
                return std::unexpected(optionError(
                    programName, "invalid boolean value " + quoteText(*value) + " for -" + std::string(name) + ": parse error"));
            }
            options.*def->flag = on;
            continue;
        }
        // A text option's value may be the whole next argument, whatever it looks like.
        if (!value) {
            if (next == args.size()) {
                return std::unexpected(optionError(programName, "flag needs an argument: -" + std::string(name)));
            }
            value = args[next++];
        }
        options.*def->text = std::string(*value);
    }
    return options;
}

effectiveSettings mergeSettings(const commandLineOptions& options, const Result<persistedConfig>& saved) {
    const std::string server = trim(options.server);
    const std::string token = trim(options.token);
    const std::string ifName = trim(options.ifname);
    effectiveSettings merged{server, token, ifName};

    if (saved) {
        if (!isBlank(saved->ServerURL)) merged.serverURL = trim(saved->ServerURL);
        if (!isBlank(saved->Token) && token.empty()) merged.token = trim(saved->Token);
        if (!isBlank(saved->IfName)) merged.ifName = trim(saved->IfName);
    }
    if (!server.empty() && server != defaultServerURL) merged.serverURL = server;
    if (!ifName.empty() && ifName != defaultInterfaceName) merged.ifName = ifName;
    // The token has no fallback and may stay empty.
    if (merged.serverURL.empty()) merged.serverURL = defaultServerURL;
    if (merged.ifName.empty()) merged.ifName = defaultInterfaceName;
    return merged;
}

}  // namespace varux
