/*
 * Checks that the node's command line is turned into options. Each option is read into its field,
 * and each kind of mistake stops the parse with one exact message that names the option and, where
 * one was given, quotes the bad value.
 */
#include "node_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varux {
namespace {

// The vector holds pointers into the strings of the by-value args, which live until
// parseNodeOptions returns. The list starts at the first option, with no program name in front.
Result<nodeOptions> parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    return parseNodeOptions(argv);
}

TEST(nodeOptions, ReadsEveryOption) {
    auto opts = parse({"--tokens", "t.txt", "--listen", "[::1]:0", "--cert", "c.pem", "--key", "k.pem", "--pool",
                       "10.9.0.0/24", "--max-connections", "3", "--tun", "vx0", "--mtu", "1380", "--no-e2ee"});
    ASSERT_TRUE(opts) << opts.error().message();
    EXPECT_EQ(opts->tokensFile, "t.txt");
    // The brackets around an IPv6 host are dropped, and port 0 is accepted here even though
    // --max-connections rejects 0.
    EXPECT_EQ(opts->listenHost, "::1");
    EXPECT_EQ(opts->listenPort, 0);
    EXPECT_EQ(opts->certFile, "c.pem");
    EXPECT_EQ(opts->keyFile, "k.pem");
    EXPECT_EQ(opts->pool, "10.9.0.0/24");
    EXPECT_EQ(opts->maxConnections, 3);
    EXPECT_EQ(opts->tunName, "vx0");
    EXPECT_EQ(opts->mtu, 1380);
    EXPECT_FALSE(opts->e2ee);
    // A short -h sets help when it follows the one required option.
    EXPECT_TRUE(parse({"--tokens", "t", "-h"})->help);
}

TEST(nodeOptions, RejectsMistakesWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // The cases cover a missing required option, half of a pair, a number outside 1 to 65535, a
    // listen value without a port, a near-miss option name that is not taken as a prefix, an
    // option with no value, and an empty value.
    for (const auto& [args, error] : std::vector<Case>{
             {{}, "--tokens: required"},
             {{"--tokens", "t", "--cert", "c.pem"}, "--cert and --key: give both or neither"},
             {{"--tokens", "t", "--max-connections", "0"}, "--max-connections: not a number from 1 to 65535: \"0\""},
             {{"--tokens", "t", "--listen", "8080"}, "--listen: want HOST:PORT, got \"8080\""},
             {{"--tokens", "t", "--token", "x"}, "unknown option: --token"},
             {{"--tokens"}, "--tokens: missing value"},
             {{"--tokens", ""}, "--tokens: must not be empty"},
         }) {
        auto opts = parse(args);
        ASSERT_FALSE(opts) << error;
        EXPECT_EQ(opts.error().message(), error);
    }
}

}  // namespace
}  // namespace varux
