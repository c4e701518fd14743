/*
 * Tests command-line handling. parseOptions turns arguments into commandLineOptions, or into an
 * optionsExit with an exit status and output text. usageListing builds the help text.
 * mergeSettings combines the options with a configuration load result into effectiveSettings. The
 * parse helper fixes the program name to "./varux-vpn", which appears in the listing, so the
 * expected texts can be compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.h"
#include "core/options.h"

namespace varux {
namespace {

// Options are listed alphabetically, each name line followed by a tab-indented description, with
// defaults in quotes. The server default is built from build::defaultHost, so the test follows the
// build setting.
const std::string expectedUsage = std::string(
    "Usage of ./varux-vpn:\n"
    "  -autoconnect\n"
    "    \tconnect immediately on startup\n"
    "  -ifname string\n"
    "    \ttunnel interface name (default \"varux-vpn\")\n"
    "  -log-file string\n"
    "    \tappend logs to file\n"
    "  -no-ui\n"
    "    \trun without TUI (for GUI wrappers/services)\n"
    "  -server string\n"
    "    \tVPN websocket URL (default \"wss://") + build::defaultHost + "/server/great/con\")\n"
    "  -token string\n"
    "    \taccess token\n";

std::expected<commandLineOptions, optionsExit> parse(const std::vector<std::string>& args) {
    return parseOptions("./varux-vpn", args);
}

TEST(commandLineOptions, UsageListing) {
    EXPECT_EQ(usageListing("./varux-vpn"), expectedUsage);
    EXPECT_EQ(defaultServerURL, std::string("wss://") + build::defaultHost + "/server/great/con");
}

TEST(commandLineOptions, AcceptedSyntax) {
    struct Case {
        std::vector<std::string> args;
        std::string server, token, ifname, logFile;
        bool noUI, autoconnect;
    };
    const std::string def = defaultServerURL;
    // One or two dashes both work. A value comes from the next argument or after "=", and an empty
    // value after "=" is accepted. "-server=a=b" splits only at the first "=". A later occurrence
    // wins: "-ifname a -ifname=b" gives "b", and "-no-ui=false" undoes an earlier "-no-ui".
    const Case cases[] = {
        {{}, def, "", "varux-vpn", "", false, false},
        {{"-token", "abc"}, def, "abc", "varux-vpn", "", false, false},
        {{"--token=abc", "--server", "wss://h/x"}, "wss://h/x", "abc", "varux-vpn", "", false, false},
        {{"-token="}, def, "", "varux-vpn", "", false, false},
        {{"-server", ""}, "", "", "varux-vpn", "", false, false},
        // The next argument is the value whatever it looks like.
        {{"-token", "-no-ui"}, def, "-no-ui", "varux-vpn", "", false, false},
        {{"-server=a=b"}, "a=b", "", "varux-vpn", "", false, false},
        {{"-no-ui", "--autoconnect", "-log-file", "/tmp/x.log"}, def, "", "varux-vpn", "/tmp/x.log", true, true},
        {{"-ifname", "a", "-ifname=b"}, def, "", "b", "", false, false},
        {{"-no-ui", "-no-ui=false"}, def, "", "varux-vpn", "", false, false},
        // Parsing stops at a non-option, a lone dash and after "--".
        {{"-no-ui", "extra", "-autoconnect", "-bogus"}, def, "", "varux-vpn", "", true, false},
        {{"-", "-no-ui"}, def, "", "varux-vpn", "", false, false},
        {{"-autoconnect", "--", "-no-ui", "---x"}, def, "", "varux-vpn", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().output;
        EXPECT_EQ(parsed->server, c.server);
        EXPECT_EQ(parsed->token, c.token);
        EXPECT_EQ(parsed->ifname, c.ifname);
        EXPECT_EQ(parsed->logFile, c.logFile);
        EXPECT_EQ(parsed->noUI, c.noUI);
        EXPECT_EQ(parsed->autoconnect, c.autoconnect);
    }
}

TEST(commandLineOptions, EveryBooleanForm) {
    // Booleans take a value only in the "=" form. These six spellings mean true.
    for (std::string yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        auto parsed = parse({"-no-ui=" + yes});
        ASSERT_TRUE(parsed.has_value()) << yes;
        EXPECT_TRUE(parsed->noUI) << yes;
    }
    for (std::string no : {"0", "f", "F", "false", "FALSE", "False"}) {
        // "-autoconnect" first sets the flag, so each false spelling visibly resets it.
        auto parsed = parse({"-autoconnect", "-autoconnect=" + no});
        ASSERT_TRUE(parsed.has_value()) << no;
        EXPECT_FALSE(parsed->autoconnect) << no;
    }
}

TEST(commandLineOptions, ErrorsPrintTheirLineAndTheListing) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // An unknown name is reported with one dash whatever was typed, so "--x=1" shows as "-x".
    // Names are case-sensitive. A string option at the end lacks its argument. An empty boolean
    // value is invalid, unlike an empty string value. Three dashes or an empty name before "=" is
    // bad syntax.
    const Case cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-no-ui", "--x=1"}, "flag provided but not defined: -x"},
        {{"-Token", "a"}, "flag provided but not defined: -Token"},
        {{"-token"}, "flag needs an argument: -token"},
        {{"-no-ui", "--log-file"}, "flag needs an argument: -log-file"},
        {{"-no-ui=yes"}, "invalid boolean value \"yes\" for -no-ui: parse error"},
        {{"--autoconnect="}, "invalid boolean value \"\" for -autoconnect: parse error"},
        {{"-no-ui=a\"b\\\t\x01\x7f\xff é\u00a0\u2028\U0001F600"},
         "invalid boolean value \"a\\\"b\\\\\\t\\x01\\x7f\\xff é\\u00a0\\u2028\U0001F600\" for -no-ui: parse error"},
        {{"---token"}, "bad flag syntax: ---token"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed.has_value());
        // An error exits with status 2, and the output is the error line followed by the whole
        // listing.
        EXPECT_EQ(parsed.error().status, 2);
        EXPECT_EQ(parsed.error().output, c.line + "\n" + expectedUsage);
    }
}

TEST(commandLineOptions, HelpPrintsTheListingAndSucceeds) {
    // Help in any of these forms yields status 0 with only the listing. It is returned before "-x"
    // is reached, so the unknown flag reports nothing.
    for (std::string help : {"-h", "-help", "--help", "--h"}) {
        auto parsed = parse({"-no-ui", help, "-x"});
        ASSERT_FALSE(parsed.has_value()) << help;
        EXPECT_EQ(parsed.error().status, 0);
        EXPECT_EQ(parsed.error().output, expectedUsage);
    }
}

TEST(commandLineOptions, MergePrecedence) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Result<persistedConfig> saved;
        effectiveSettings want;
    };
    const std::string def = defaultServerURL;
    // A failed load; the cases using it show that any load error makes the saved side count as
    // absent.
    const Result<persistedConfig> noFile = fail("open: No such file or directory");
    const persistedConfig file{"wss://saved/x", "saved-token", "saved-if"};
    // A saved value applies unless the option is non-blank and differs from the built-in default
    // after trimming. That comparison is exact and case-sensitive, so "Varux-vpn" overrides. Blank
    // saved values fall back to the defaults. Every value is trimmed, including U+3000 and U+00A0.
    const Case cases[] = {
        {"nothing anywhere", {}, noFile, {def, "", "varux-vpn"}},
        {"saved values apply", {}, file, {"wss://saved/x", "saved-token", "saved-if"}},
        {"options without a file", {"-server", "wss://o/x", "-token", "t", "-ifname", "tun7"}, noFile,
         {"wss://o/x", "t", "tun7"}},
        {"options other than the defaults win", {"-server", "wss://o/x", "-token", "t", "-ifname", "tun7"}, file,
         {"wss://o/x", "t", "tun7"}},
        {"an option equal to the built-in default does not override a saved value",
         {"-server", def, "-ifname", "varux-vpn"}, file, {"wss://saved/x", "saved-token", "saved-if"}},
        {"the default comparison is case-sensitive", {"-server", "WSS://" + def.substr(6), "-ifname", "Varux-vpn"},
         file, {"WSS://" + def.substr(6), "saved-token", "Varux-vpn"}},
        {"an empty -server behaves like none", {"-server="}, file, {"wss://saved/x", "saved-token", "saved-if"}},
        {"an empty -server without a file", {"-server=", "-ifname="}, noFile, {def, "", "varux-vpn"}},
        {"a blank -token lets the saved token apply", {"-token", "   "}, file,
         {"wss://saved/x", "saved-token", "saved-if"}},
        {"a failed load is ignored whole", {"-token", "t"}, noFile, {def, "t", "varux-vpn"}},
        {"blank saved values fall back", {}, persistedConfig{" ", "\t", "\u00a0"}, {def, "", "varux-vpn"}},
        {"surrounding white space never reaches the state",
         {"-server", " wss://o/x\n", "-token", "\u3000t ", "-ifname", " tun7 "}, noFile, {"wss://o/x", "t", "tun7"}},
        {"saved values are trimmed", {}, persistedConfig{" wss://s/x ", "\ttok\n", " if0 "},
         {"wss://s/x", "tok", "if0"}},
        {"a default padded with spaces does not override", {"-server", " " + def + " "}, file,
         {"wss://saved/x", "saved-token", "saved-if"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = parse(c.args);
        ASSERT_TRUE(options.has_value());
        effectiveSettings got = mergeSettings(*options, c.saved);
        EXPECT_EQ(got.serverURL, c.want.serverURL);
        EXPECT_EQ(got.token, c.want.token);
        EXPECT_EQ(got.ifName, c.want.ifName);
    }
}

}  // namespace
}  // namespace varux
