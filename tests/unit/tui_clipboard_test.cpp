/*
 * Checks readClipboard where it runs external helper programs. Each test writes small shell
 * scripts into a fresh temporary folder that becomes the whole PATH, so only those scripts can be
 * found; the fixture restores PATH and removes the folder afterwards. The last test drives a
 * textInput through ctrl+v, whose command reads the clipboard.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tui/clipboard.h"
#include "tui/keys.h"
#include "tui/text_input.h"

using namespace varux::tui;
namespace fs = std::filesystem;

namespace {

// PATH holds only a private folder of fake clipboard helpers.
class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "varux-clip-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so pattern is passed as writable data before being
        // copied into dir.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as empty, so TearDown sets it to the empty string rather than
        // unsetting it.
        savedPath = path ? path : "";
        setenv("PATH", dir.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(dir);
    }

    void helper(const std::string& name, const std::string& body) {
        fs::path file = dir / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        // owner_all includes execute; without it the script could not be run.
        fs::permissions(file, fs::perms::owner_all);
    }

    fs::path dir;
    std::string savedPath;
};

}  // namespace

TEST_F(Clipboard, TakesTheFirstHelperThatAnswers) {
    // wl-paste exits with failure, so the reader moves on; xsel's output, embedded newline
    // included, becomes the text.
    helper("wl-paste", "exit 1");
    helper("xsel", "printf 'from xsel\\nline two'");
    auto text = readClipboard();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "from xsel\nline two");
}

TEST_F(Clipboard, FailsQuietlyWithoutAHelper) {
    auto text = readClipboard();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "clipboard: not available");
}

TEST_F(Clipboard, AHelperThatHangsIsEndedAfterASecond) {
    // The script records its process ID and then replaces itself with sleep, so that ID belongs to
    // the process the reader must end.
    helper("xclip", "echo $$ > '" + (dir / "pid").string() + "'; exec /bin/sleep 30");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(readClipboard());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    int pid = 0;
    std::ifstream(dir / "pid") >> pid;
    ASSERT_GT(pid, 0);
    // A missing /proc entry means the helper was both ended and reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the helper was left running";
}

TEST_F(Clipboard, CtrlVPastesTheClipboardAsOneEdit) {
    helper("xclip", "printf 'c\\td q'");
    textInput field;
    field.Focus();
    command paste = field.Update(keyMsg{"ctrl+v", "", false});
    ASSERT_TRUE(paste);
    field.Update(paste.run());
    // The tab inside the pasted text arrives as a space in the field.
    EXPECT_EQ(field.Value(), "c d q");
}
