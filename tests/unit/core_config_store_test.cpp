/*
 * Tests the persisted configuration. It checks the exact JSON text from encodePersistedConfig,
 * what decodePersistedConfig accepts or rejects, and how configFilePath derives the location from
 * XDG_CONFIG_HOME and HOME. It also checks savePersistedConfig and loadPersistedConfig on disk.
 * Saving writes a ".tmp" sibling with mode 0600 and renames it over the file, so a failure before
 * the rename leaves the old file as it was. The ConfigStore tests work under PrivateConfigFolder's
 * root and configFile().
 */
#include <sys/stat.h>

#include "core/config_store.h"
#include "core_test_support.h"

namespace varux {
namespace {

using testing_support::PrivateConfigFolder;
using testing_support::readFile;
using testing_support::writeFile;

// Keeps only the permission bits plus setuid, setgid and sticky, masking off the file type. If
// stat fails, the EXPECT records the failure and the zeroed st gives 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(ConfigEncoding, WrittenFormIsExact) {
    // The exact layout: two-space indent, keys in a fixed order, and no final line feed.
    EXPECT_EQ(encodePersistedConfig({"", "", ""}),
              "{\n  \"server_url\": \"\",\n  \"token\": \"\",\n  \"if_name\": \"\"\n}");
    EXPECT_EQ(encodePersistedConfig({"wss://h/p?a=1&b=<2>", "t\"k\\\n\r\t\b\f\x01", "if\u2028\u2029\xff\xc3 é"}),
              "{\n"
              "  \"server_url\": \"wss://h/p?a=1\\u0026b=\\u003c2\\u003e\",\n"
              "  \"token\": \"t\\\"k\\\\\\n\\r\\t\\b\\f\\u0001\",\n"
              "  \"if_name\": \"if\\u2028\\u2029\\ufffd\\ufffd é\"\n"
              "}");
}

TEST(ConfigDecoding, ReadingRules) {
    struct Case {
        std::string name;
        std::string text;
        persistedConfig want;
    };
    // Key matching ignores letter case, unknown members are skipped, and null counts as absent.
    // White space may follow the value, and values are not trimmed.
    const Case accepted[] = {
        {"exact keys", R"({"server_url":"s","token":"t","if_name":"i"})", {"s", "t", "i"}},
        {"keys in another letter case", R"({"SERVER_URL":"s","Token":"t","If_Name":"i"})", {"s", "t", "i"}},
        {"unknown members ignored, missing left empty", R"({"extra":5,"token":"t"})", {"", "t", ""}},
        {"null members leave fields empty", R"({"server_url":null,"token":"t","if_name":null})", {"", "t", ""}},
        {"top-level null", "null", {"", "", ""}},
        {"values as stored, untrimmed", "{\"token\":\" t \"}\n\t ", {"", " t ", ""}},
        {"escapes read back", R"({"server_url":"a\u0026b\u003c"})", {"a&b<", "", ""}},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        auto got = decodePersistedConfig(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->ServerURL, c.want.ServerURL);
        EXPECT_EQ(got->Token, c.want.Token);
        EXPECT_EQ(got->IfName, c.want.IfName);
    }
    // Rejected: a leading byte-order mark, a known member that is neither string nor null,
    // anything after the first value, a top-level value other than an object or null, non-JSON
    // text, and empty input.
    const std::pair<std::string, std::string> rejected[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"t\"}"},
        {"non-string known member", R"({"server_url":"s","token":5})"},
        {"boolean known member", R"({"if_name":true})"},
        {"trailing text", R"({"token":"t"} x)"},
        {"second value", R"({"token":"t"}{})"},
        {"top-level array", R"(["t"])"},
        {"not JSON", "token=t"},
        {"empty file", ""},
    };
    for (const auto& [name, text] : rejected) {
        EXPECT_FALSE(decodePersistedConfig(text).has_value()) << name;
    }
}

TEST(ConfigPath, FollowsTheEnvironment) {
    setenv("XDG_CONFIG_HOME", "/tmp/x//y/./z/..", 1);
    // The path is normalised lexically: the doubled slash and "." go, and "z/.." cancels, leaving
    // /tmp/x/y. Then "varux-vpn-desktop/main.json" is appended.
    EXPECT_EQ(configFilePath().value(), "/tmp/x/y/varux-vpn-desktop/main.json");

    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    // Without XDG_CONFIG_HOME the folder is $HOME/.config.
    EXPECT_EQ(configFilePath().value(), "/home/someone/.config/varux-vpn-desktop/main.json");

    // An empty XDG_CONFIG_HOME counts as unset. With HOME unset as well, path lookup fails, and
    // load and save return that same message.
    setenv("XDG_CONFIG_HOME", "", 1);
    unsetenv("HOME");
    auto missing = configFilePath();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    EXPECT_FALSE(loadPersistedConfig().has_value());
    auto save = savePersistedConfig({"s", "t", "i"});
    ASSERT_FALSE(save.has_value());
    EXPECT_EQ(save.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

using ConfigStore = PrivateConfigFolder;

TEST_F(ConfigStore, SaveCreatesPrivateFolderAndFileThenLoadsBack) {
    std::filesystem::create_directories(root / "config");
    chmod((root / "config").c_str(), 0755);
    // config already exists with mode 0755, and the variable points two levels below it. Save must
    // therefore create both "deeper" and "varux-vpn-desktop".
    setenv("XDG_CONFIG_HOME", (root / "config" / "deeper").c_str(), 1);
    const std::filesystem::path file = root / "config" / "deeper" / "varux-vpn-desktop" / "main.json";

    const persistedConfig cfg{"wss://h/p?a=1&b=2", "", "é-if"};
    ASSERT_TRUE(savePersistedConfig(cfg).has_value());

    EXPECT_EQ(readFile(file), encodePersistedConfig(cfg));
    // Created folders get 0700 and the file 0600, while the existing folder keeps 0755. No
    // temporary is left after a successful save.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
    EXPECT_EQ(modeOf(root / "config"), 0755u) << "an existing folder keeps its mode";
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    auto loaded = loadPersistedConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->ServerURL, cfg.ServerURL);
    // An empty token round-trips as an empty string.
    EXPECT_EQ(loaded->Token, "");
    EXPECT_EQ(loaded->IfName, cfg.IfName);
}

TEST_F(ConfigStore, SaveReplacesTheFileWholeAndOverwritesALeftoverTemporary) {
    std::filesystem::create_directories(configFile().parent_path());
    // The hand-edited file still loads because unknown members are skipped. Comparing the saved
    // file with the encoding shows the "added" member is gone, since save replaces the file whole.
    writeFile(configFile(), R"({"server_url":"old","token":"old","if_name":"old","added":"by hand"})");
    writeFile(configFile().string() + ".tmp", "half-written leftover");
    chmod((configFile().string() + ".tmp").c_str(), 0644);  // its loose mode must not carry over

    auto stillLoads = loadPersistedConfig();
    ASSERT_TRUE(stillLoads.has_value());
    EXPECT_EQ(stillLoads->ServerURL, "old");

    const persistedConfig cfg{"wss://new/x", "tok", "if0"};
    ASSERT_TRUE(savePersistedConfig(cfg).has_value());
    EXPECT_EQ(readFile(configFile()), encodePersistedConfig(cfg));
    EXPECT_EQ(modeOf(configFile()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(configFile().string() + ".tmp"));
}

TEST_F(ConfigStore, SaveNeverWritesThroughALinkInPlaceOfTheTemporary) {
    std::filesystem::create_directories(configFile().parent_path());
    writeFile(root / "victim", "precious");
    chmod((root / "victim").c_str(), 0644);
    // The link sits at the temporary's name. Save must leave the victim's content and mode alone
    // and end with a regular file at configFile(), not the link renamed into place.
    std::filesystem::create_symlink(root / "victim", configFile().string() + ".tmp");

    const persistedConfig cfg{"wss://new/x", "tok", "if0"};
    ASSERT_TRUE(savePersistedConfig(cfg).has_value());
    EXPECT_EQ(readFile(root / "victim"), "precious");
    EXPECT_EQ(modeOf(root / "victim"), 0644u);
    EXPECT_FALSE(std::filesystem::is_symlink(configFile()));
    EXPECT_EQ(readFile(configFile()), encodePersistedConfig(cfg));
    EXPECT_EQ(modeOf(configFile()), 0600u);
}

TEST_F(ConfigStore, AnInvalidFileIsIgnoredWholeAndNotRewritten) {
    std::filesystem::create_directories(configFile().parent_path());
    const std::string withBom = "\xEF\xBB\xBF{\"server_url\":\"s\",\"token\":\"t\",\"if_name\":\"i\"}";
    writeFile(configFile(), withBom);
    // A file that fails to decode is neither loaded nor rewritten by loading.
    EXPECT_FALSE(loadPersistedConfig().has_value());
    EXPECT_EQ(readFile(configFile()), withBom);

    std::filesystem::remove(configFile());
    EXPECT_FALSE(loadPersistedConfig().has_value()) << "a missing file is an error the caller ignores";

    // Valid JSON, but far larger than any settings: refused without reading it all.
    writeFile(configFile(), R"({"server_url":"s","token":")" + std::string(2 * 1024 * 1024, 't') + R"(","if_name":"i"})");
    EXPECT_FALSE(loadPersistedConfig().has_value());
    std::filesystem::remove(configFile());
    // /dev/zero never reaches end of file, so this check finishes only if loading stops without
    // reading to the end.
    std::filesystem::create_symlink("/dev/zero", configFile());
    EXPECT_FALSE(loadPersistedConfig().has_value()) << "an endless file is refused, not read forever";
}

TEST_F(ConfigStore, FailuresAreReturnedAndKeepTheOldFile) {
    // A regular file where a folder has to be.
    writeFile(root / "config", "not a folder");
    auto blocked = savePersistedConfig({"s", "t", "i"});
    ASSERT_FALSE(blocked.has_value());
    // Each error message starts with the step that failed ("mkdir ", "open ", "rename "), which
    // tells apart the three failures here.
    EXPECT_TRUE(blocked.error().message().starts_with("mkdir ")) << blocked.error().message();
    std::filesystem::remove(root / "config");

    // The temporary file cannot be written: the old file stays as it was.
    std::filesystem::create_directories(configFile().string() + ".tmp");
    writeFile(configFile(), "old content");
    auto unwritable = savePersistedConfig({"s", "t", "i"});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_TRUE(unwritable.error().message().starts_with("open ")) << unwritable.error().message();
    EXPECT_EQ(readFile(configFile()), "old content");

    // A rename onto a non-empty folder is refused; the temporary file stays behind.
    std::filesystem::remove_all(configFile().string() + ".tmp");
    std::filesystem::remove(configFile());
    // configFile() is now a non-empty directory, so only the final rename fails. The fully written
    // temporary stays with the new encoding.
    std::filesystem::create_directories(configFile() / "occupied");
    auto refused = savePersistedConfig({"s", "t", "i"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("rename ")) << refused.error().message();
    EXPECT_EQ(readFile(configFile().string() + ".tmp"), encodePersistedConfig({"s", "t", "i"}));
}

}  // namespace
}  // namespace varux
