// The progress record, the update log and its truncation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "private_namespace.h"
#include "core/report.h"

namespace {

using testbed::InPrivateNamespace;
using testbed::PrivateTmpAndLog;
using testbed::ReadFile;

class PrivateRootTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::PrivateNamespaceUnsupported(PrivateTmpAndLog());
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

using ProgressRecord = PrivateRootTest;

struct RecordCase {
    const char *before;  // file content before the write; null: no file
    char letter;
    int value;
    const char *after;
};

TEST_F(ProgressRecord, FormatsCapsAndOverwritesInPlace)
{
    const RecordCase cases[] = {
        {nullptr, 'A', 0, "A:0:      "},
        {nullptr, 'P', 250, "P:100:      "},
        {nullptr, 'P', 101, "P:100:      "},
        {nullptr, 'C', -26, "C:-26:      "},
        {nullptr, 'A', -21, "A:-21:      "},
        // The file is never truncated: an earlier, longer record's tail
        // stays behind the new one's filler.
        {"P:100:      ", 'C', 0, "C:0:        "},
        {"R:-21:      ", 'R', 0, "R:0:        "},
    };
    for (const RecordCase &c : cases) {
        auto got = InPrivateNamespace(
            [&] {
                if (c.before) std::ofstream(UPDT_PROGRESS_FILE) << c.before;
                int rc = UPDTSetProgress(c.letter, c.value);
                return std::to_string(rc) + "|" + ReadFile(UPDT_PROGRESS_FILE).value_or("");
            },
            PrivateTmpAndLog());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::string("0|") + c.after) << c.letter << " " << c.value;
    }
}

TEST(StatusFile, CannotBeCreated) { EXPECT_EQ(UPDTWriteStatusFile("/nonexistent-dir/progress", "A:0:      ", 1), -1); }

// A holder of the lock that never lets go: the write gives up with -2 and
// leaves the record as it was; with retries off it gives up at once.
TEST(StatusFile, LockHeldByAnotherProcess)
{
    std::string path = testing::TempDir() + "/progress-locked";
    std::ofstream(path) << "P:40:      ";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        flock(fd, LOCK_EX);
        char c = 'x';
        (void)!write(fds[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);

    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 0), -2);
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 1), -2);
    EXPECT_EQ(ReadFile(path).value_or(""), "P:40:      ");

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 0), 0);
    EXPECT_EQ(ReadFile(path).value_or(""), "P:60:      ");
}

// A lock held briefly is waited for, and the whole record is in the file
// by the time the writer lets go of the lock. The writer waits only a few
// milliseconds: on a loaded machine the releasing thread may not run in
// time, and only then is the try repeated.
TEST(StatusFile, WaitsForShortLock)
{
    using Clock = std::chrono::steady_clock;
    std::string path = testing::TempDir() + "/progress-short";
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "the releasing thread never ran while the writer waited";
        std::ofstream(path) << "A:0:      ";
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        Clock::time_point released;
        std::thread release([fd, &released] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            released = Clock::now();
            flock(fd, LOCK_UN);
        });
        // Not a process of its own, but flock locks belong to the open file
        // description, so the writer's own open still conflicts.
        const Clock::time_point called = Clock::now();
        const int rc = UPDTWriteStatusFile(path.c_str(), "P:10:      ", 1);
        release.join();
        // The writer tries 20 times with a third of a millisecond between
        // tries: a lock let go within 3 ms of the call is always seen.
        if (rc == -2 && released - called > std::chrono::milliseconds(3)) {
            close(fd);
            continue;
        }
        EXPECT_EQ(rc, 0);
        // Taking the lock right after the writer released it shows the record.
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        char buf[32] = {};
        ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 11);
        EXPECT_STREQ(buf, "P:10:      ");
        close(fd);
        break;
    }
}

using UpdateLog = PrivateRootTest;

TEST_F(UpdateLog, TruncatesOnlyAboveTenThousandBytes)
{
    for (size_t size : {size_t{10000}, size_t{10001}}) {
        auto got = InPrivateNamespace(
            [size] {
                std::ofstream(UPDT_LOG_FILE) << std::string(size, 'x');
                UPDTLogTruncate();
                UPDTLogAppend("Start of the update...");
                return ReadFile(UPDT_LOG_FILE).value_or("");
            },
            PrivateTmpAndLog());
        ASSERT_TRUE(got.has_value());
        const std::string line = got->substr(size == 10000 ? 10000 : 0);
        // "YYYY/MM/DD HH:MM:SS\tmessage\n"
        ASSERT_EQ(line.size(), 19u + 1 + 22 + 1) << size;
        EXPECT_EQ(line.substr(19), "\tStart of the update...\n");
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[13], ':');
        if (size == 10000) {
            EXPECT_EQ(got->substr(0, 10000), std::string(10000, 'x'));
        }
    }
}

TEST_F(UpdateLog, AppendsDatedLinesAndIgnoresMissingMessage)
{
    auto got = InPrivateNamespace(
        [] {
            UPDTLogAppend(nullptr);
            UPDTLogAppend("first");
            UPDTLogAppend("Failed to accomplish the update! (errno = 26)");
            return ReadFile(UPDT_LOG_FILE).value_or("");
        },
        PrivateTmpAndLog());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), (19u + 1 + 5 + 1) + (19u + 1 + 45 + 1));
    EXPECT_EQ(got->substr(19, 7), "\tfirst\n");
    EXPECT_EQ(got->substr(26 + 19), "\tFailed to accomplish the update! (errno = 26)\n");
}

// After a rollback, the journal's devices not verified old replace a
// message that says the old system was restored, and only that one: a
// failure a report already named stays as it was told.
using RestoreReport = PrivateRootTest;

TEST_F(RestoreReport, DevicesLeftInTheJournalReplaceOnlyAClaimOfAWholeRestore)
{
    const std::string restored = "The old system was restored completely and verified.";
    const std::string named =
        "The old system was NOT restored: partitions [zImage] could not be restored. Do not reboot; run the same "
        "update again.";
    const struct {
        const char *before;  // the message reported before; null: none
        std::string after;
    } cases[] = {
        {nullptr,
         "The old system was NOT restored: partitions [boot loader] could not be restored. Do not reboot; run the "
         "same update again."},
        {restored.c_str(),
         "The old system was NOT restored: partitions [boot loader] could not be restored. Do not reboot; run the "
         "same update again."},
        {named.c_str(), named},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before ? c.before : "no message");
        auto got = InPrivateNamespace(
            [&c] {
                if (c.before) UPDTSetExtraMessage(c.before);
                UPDTReportDevicesLeft("test", "[boot loader]");
                return ReadFile(UPDT_MESSAGE_FILE).value_or("");
            },
            PrivateTmpAndLog());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "extramsg=\"" + c.after + "\"\n");
    }
}

}  // namespace
