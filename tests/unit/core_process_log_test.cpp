/*
 * Tests the process log. Each processLog call becomes one record with a "yyyy/mm/dd hh:mm:ss "
 * prefix and escaped control characters, written to the descriptor set by sendProcessLogTo.
 * openPrivateAppend opens the log files. While a processLogWriter exists, records are queued and
 * written by its own thread. Destroying it flushes and joins that thread, giving up after a bound
 * if the destination never drains. Each test points the log at its own file or pipe and sends it
 * back to descriptor 2 afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "base/private_files.h"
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
    // One trailing line feed ends a record unescaped. Inner line feeds, carriage returns and ESC
    // are escaped, so this message stays one line.
    processLog("output\nof a command\r\n\x1b[2J\n");
    sendProcessLogTo(2);

    // Month 01-12, day 01-31 and hour 00-23 are checked. The prefix is 4+1+2+1+2+1+8+1 = 20 bytes,
    // the offset used below.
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
    // Four threads write 100 records each, a tag byte plus 4000 x's. Any split or mixed record
    // would break a line's length or content.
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
        // A 20-byte stamp, 1 tag byte and the 4000-byte body.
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
    // The new record follows the old content instead of replacing it.
    EXPECT_TRUE(readFile(root / "old.log").ends_with(" new\n"));

    ASSERT_TRUE(openPrivateAppend(root / "fresh.log").has_value());
    // A file that did not exist is created with owner read and write only.
    EXPECT_EQ(std::filesystem::status(root / "fresh.log").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ProcessLog, ALogFileThatIsNotARegularFileOrIsALinkIsRefused) {
    testing_support::writeFile(root / "target", "untouched\n");
    std::filesystem::create_symlink(root / "target", root / "link.log");
    std::filesystem::create_symlink(root / "missing", root / "dangling.log");
    std::filesystem::create_directory(root / "dir.log");
    ASSERT_EQ(::mkfifo((root / "fifo.log").c_str(), 0600), 0);
    // Links are refused even when they lead to a regular file, and a dangling link is not followed
    // to create its target.
    for (const char* name : {"link.log", "dangling.log", "dir.log", "fifo.log"}) {
        EXPECT_FALSE(openPrivateAppend(root / name).has_value()) << name;
    }
    EXPECT_EQ(readFile(root / "target"), "untouched\n");
    EXPECT_FALSE(std::filesystem::exists(root / "missing")) << "a dangling link must not create its target";
}

// Counts this process's threads from the entries under /proc/self/task, to show that a writer's
// thread is gone after destruction.
size_t threadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator()));
}

std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream in(text);
    // Drops the 20-byte stamp and keeps the message.
    for (std::string line; std::getline(in, line);) messages.push_back(line.substr(20));
    return messages;
}

// A pipe that the test reads only when it says so.
struct logPipe {
    // fds[0] is the read end and fds[1] the write end. closeWriteEnd sets fds[1] to -1 so the
    // destructor does not close it again.
    int fds[2];
    logPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~logPipe() {
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void closeWriteEnd() { ::close(std::exchange(fds[1], -1)); }
    std::string readToEnd() {
        std::string text;
        char buf[65536];
        // read returns 0 only after every write end is closed, so this blocks until closeWriteEnd.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

TEST_F(ProcessLog, AWriterKeepsEveryRecordWholeAndInTheOrderOfTheCalls) {
    auto fd = openPrivateAppend(root / "p.log");
    ASSERT_TRUE(fd.has_value());
    sendProcessLogTo(*fd);
    size_t before = threadCount();
    {
        // Three threads post 60 records each while the writer lives. Leaving the scope destroys
        // the writer, which must write everything still queued.
        processLogWriter writer;
        std::vector<std::thread> posters;
        for (char tag : {'a', 'b', 'c'}) {
            posters.emplace_back([tag] {
                for (int i = 0; i < 60; ++i) processLog(std::string(1, tag) + std::to_string(i) + std::string(3000, '.'));
            });
        }
        for (auto& p : posters) p.join();
    }  // the writer's end flushes the queue
    EXPECT_EQ(threadCount(), before);
    sendProcessLogTo(2);

    std::map<char, int> next;
    auto messages = messagesOf(readFile(root / "p.log"));
    ASSERT_EQ(messages.size(), 180u);
    for (const auto& m : messages) {
        // next keeps a counter per tag, so each thread's records must appear in the order they
        // were posted. The length check catches truncation: "a12" plus 3000 dots is 1 + 2 + 3000
        // bytes.
        ASSERT_EQ(m.size(), 1 + std::to_string(next[m[0]]).size() + 3000) << m.substr(0, 10);
        EXPECT_EQ(m.substr(1, m.find('.') - 1), std::to_string(next[m[0]]++));
    }
}

TEST_F(ProcessLog, ADestinationThatStallsLosesTheOverflowAndTheLogSaysWhereAndHowMuch) {
    logPipe pipe;
    sendProcessLogTo(pipe.fds[1]);
    const int posted = 3000;
    // Held in an optional so the writer is destroyed exactly while the reader thread drains the
    // pipe.
    std::optional<processLogWriter> writer(std::in_place);
    // Far more than the pipe and the queue hold together; none of these calls may wait.
    for (int i = 0; i < posted; ++i) processLog(std::to_string(i) + " " + std::string(200, '.'));
    std::string text;
    std::thread reader([&] { text = pipe.readToEnd(); });
    writer.reset();  // flushes while the reader drains
    // With the writer gone this record is written directly, so it must be the last message.
    processLog("after");
    pipe.closeWriteEnd();
    reader.join();
    sendProcessLogTo(2);

    // Every record kept arrives in order; every gap is filled by one notice of its size.
    auto messages = messagesOf(text);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "after");
    messages.pop_back();
    const std::regex notice(R"((\d+) log records dropped: the log is not keeping up)");
    int expected = 0, kept = 0, notices = 0;
    // Each kept record's leading number must equal the running count. A notice of N dropped
    // records adds N, so the numbering stays continuous: after records 0-99 and a notice of 5, the
    // next kept record must be 105.
    for (const auto& m : messages) {
        std::smatch lost;
        if (std::regex_match(m, lost, notice)) {
            expected += std::stoi(lost[1]);
            ++notices;
        } else {
            ASSERT_EQ(m.substr(0, m.find(' ')), std::to_string(expected)) << "record " << kept;
            ++expected;
            ++kept;
        }
    }
    EXPECT_EQ(expected, posted) << "kept and dropped add up to what was posted";
    // At least a full queue's worth of records survives.
    EXPECT_GE(kept, static_cast<int>(processLogWriter::maxQueued));
    EXPECT_GE(notices, 1);
}

TEST_F(ProcessLog, AWriterStopsWithinItsBoundWhenTheDestinationNeverDrains) {
    logPipe pipe;
    sendProcessLogTo(pipe.fds[1]);
    size_t before = threadCount();
    auto started = std::chrono::steady_clock::now();
    {
        processLogWriter writer;
        // 1000 records of 2000 bytes exceed what the unread pipe takes, so the writer's thread
        // blocks in a write. Destruction must still return.
        for (int i = 0; i < 1000; ++i) processLog(std::string(2000, 'x'));  // more than the pipe takes: the writer blocks
    }
    auto took = std::chrono::steady_clock::now() - started;
    // Three seconds leaves a margin over the writer's give-up of about a second.
    EXPECT_LT(took, std::chrono::seconds(3)) << "the stop gave up after about a second";
    EXPECT_EQ(threadCount(), before) << "the writer was joined, not left behind";
    processLog("dropped, not written: the destination is known not to drain");

    // A new destination is written to again.
    auto fd = openPrivateAppend(root / "p.log");
    ASSERT_TRUE(fd.has_value());
    // Setting a new destination lifts the refusal, so only "written" reaches the new file.
    sendProcessLogTo(*fd);
    processLog("written");
    sendProcessLogTo(2);
    EXPECT_EQ(messagesOf(readFile(root / "p.log")), std::vector<std::string>{"written"});
}

}  // namespace
}  // namespace varux
