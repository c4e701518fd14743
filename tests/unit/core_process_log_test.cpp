#include <gtest/gtest.h>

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

TEST_F(ProcessLog, RecordsHaveTheDateTimePrefixAndOneLineFeed) {
    auto fd = openPrivateAppend(root / "p.log");
    ASSERT_TRUE(fd.has_value());
    sendProcessLogTo(*fd);
    processLog("plain");
    processLog("ends with a line feed\n");
    processLog("");
    sendProcessLogTo(2);

    const std::string stamp = R"((\d{4})/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )";
    EXPECT_TRUE(std::regex_match(readFile(root / "p.log"),
                                 std::regex(stamp + "plain\n" + stamp + "ends with a line feed\n" + stamp + "\n")))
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

}  // namespace
}  // namespace varux
