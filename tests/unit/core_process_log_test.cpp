#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/private_files.h"
#include "core/process_log.h"
#include "core_test_support.h"

namespace varux {
namespace {

using testing_support::PrivateConfigFolder;
using testing_support::readFile;

using ProcessLog = PrivateConfigFolder;

TEST_F(ProcessLog, EachRecordIsOnePrintableLineWithTheDateTimePrefix) {
    auto fd = openPrivateAppend(root / "p.log");
    ASSERT_TRUE(fd.has_value());
    sendProcessLogTo(*fd);
    processLog("plain");
    processLog("ends with a line feed\n");
    processLog("");
    processLog("output\nof a command\r\n\x1b[2J\n");
    sendProcessLogTo(2);

    const std::string stamp = R"((\d{4})/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )";
    const std::string escaped = R"(output\\nof a command\\r\\n\\x1b\[2J)";
    EXPECT_TRUE(std::regex_match(readFile(root / "p.log"),
                                 std::regex(stamp + "plain\n" + stamp + "ends with a line feed\n" + stamp + "\n" +
                                            stamp + escaped + "\n")))
        << readFile(root / "p.log");
}

TEST_F(ProcessLog, ConcurrentRecordsNeverInterleave) {
    auto fd = openPrivateAppend(root / "p.log");
    ASSERT_TRUE(fd.has_value());
    sendProcessLogTo(*fd);
    const std::string body(4000, 'x');
    std::vector<std::thread> writers;
    for (char tag : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&, tag] {
            for (int i = 0; i < 100; ++i) processLog(std::string(1, tag) + body);
        });
    }
    for (auto& w : writers) w.join();
    sendProcessLogTo(2);

    std::istringstream in(readFile(root / "p.log"));
    int records = 0;
    for (std::string line; std::getline(in, line); ++records) {
        ASSERT_EQ(line.size(), 20 + 1 + body.size()) << "record " << records;
        EXPECT_EQ(line.substr(21), body);
    }
    EXPECT_EQ(records, 400);
}

TEST_F(ProcessLog, ALogFileIsAppendedToAndCreatedPrivate) {
    testing_support::writeFile(root / "old.log", "old content\n");
    auto fd = openPrivateAppend(root / "old.log");
    ASSERT_TRUE(fd.has_value());
    sendProcessLogTo(*fd);
    processLog("new");
    sendProcessLogTo(2);
    EXPECT_TRUE(readFile(root / "old.log").starts_with("old content\n"));
    EXPECT_TRUE(readFile(root / "old.log").ends_with(" new\n"));

    ASSERT_TRUE(openPrivateAppend(root / "fresh.log").has_value());
    EXPECT_EQ(std::filesystem::status(root / "fresh.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ProcessLog, ALogFileThatIsNotARegularFileOrIsALinkIsRefused) {
    testing_support::writeFile(root / "target", "untouched\n");
    std::filesystem::create_symlink(root / "target", root / "link.log");
    std::filesystem::create_symlink(root / "missing", root / "dangling.log");
    std::filesystem::create_directory(root / "dir.log");
    ASSERT_EQ(::mkfifo((root / "fifo.log").c_str(), 0600), 0);
    for (const char* name : {"link.log", "dangling.log", "dir.log", "fifo.log"}) {
        EXPECT_FALSE(openPrivateAppend(root / name).has_value()) << name;
    }
    EXPECT_EQ(readFile(root / "target"), "untouched\n");
    EXPECT_FALSE(std::filesystem::exists(root / "missing")) << "a dangling link must not create its target";
}

}  // namespace
}  // namespace varux
