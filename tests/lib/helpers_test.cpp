// The small helpers of the support library: fixed buffers refuse what does
// not fit, whole-buffer reads and writes go on after short transfers, wait
// statuses become one number.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

namespace {

TEST(StrFormat, FitsWholeOrIsRefused)
{
    struct Case {
        size_t size;
        const char *text;
        bool fits;
    };
    // The terminator needs room of its own.
    for (const Case &c : {Case{6, "abcde", true}, Case{5, "abcde", false}, Case{1, "", true}, Case{1, "a", false}}) {
        char buffer[8] = "zzzzzzz";
        EXPECT_EQ(OLIBCStrFormat(buffer, c.size, "%s", c.text), c.fits) << c.text << " in " << c.size;
        if (c.fits) {
            EXPECT_STREQ(buffer, c.text);
        } else {
            // Only the cut start, terminated inside the buffer.
            EXPECT_EQ(std::strlen(buffer), c.size - 1);
        }
    }
    char one[1];
    EXPECT_FALSE(OLIBCStrFormat(one, 0, "%s", ""));
    EXPECT_FALSE(OLIBCStrFormat(nullptr, 4, "%s", ""));
}

TEST(PathJoin, RefusesACutAndMissingParts)
{
    char path[8];
    EXPECT_TRUE(OLIBCPathJoin(path, sizeof path, "/a", "bcd"));
    EXPECT_STREQ(path, "/a/bcd");
    // "/a/bcde" and its terminator take all eight bytes; one more is refused.
    EXPECT_TRUE(OLIBCPathJoin(path, sizeof path, "/a", "bcde"));
    EXPECT_FALSE(OLIBCPathJoin(path, sizeof path, "/a", "bcdef"));
    EXPECT_FALSE(OLIBCPathJoin(path, sizeof path, nullptr, "x"));
    EXPECT_STREQ(path, "");
    EXPECT_FALSE(OLIBCPathJoin(path, sizeof path, "/a", nullptr));
}

// A pipe carries at most its capacity at a time: a whole buffer larger than
// that needs many transfers on both ends.
TEST(FdWholeBuffer, ReadAndWriteGoOnAfterShortTransfers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        in.reset();
        _exit(OLIBCFdWriteAll(out.get(), data.data(), data.size()) ? 0 : 1);
    }
    out.reset();
    std::string got(data.size() + 16, '\0');
    EXPECT_EQ(OLIBCFdReadFull(in.get(), got.data(), got.size()), static_cast<ssize_t>(data.size()));
    got.resize(data.size());
    EXPECT_TRUE(got == data);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(OLIBCProcWaitStatus(status), 0);
}

TEST(FdWholeBuffer, FailuresSetErrno)
{
    char byte = 0;
    errno = 0;
    EXPECT_EQ(OLIBCFdReadFull(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);

    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) GTEST_SKIP() << "no /dev/full here";
    errno = 0;
    EXPECT_FALSE(OLIBCFdWriteAll(full.get(), "x", 1));
    EXPECT_EQ(errno, ENOSPC);
}

TEST(ProcWaitStatus, ExitSignalAndNoChild)
{
    int signo = -1;
    EXPECT_EQ(OLIBCProcWaitStatus(-1), -1);
    EXPECT_EQ(OLIBCProcWaitStatus(-1, &signo), -1);
    EXPECT_EQ(signo, 0);
    // 129 as an exit status is not a signal, though it reads as one.
    for (int code : {0, 1, 129, 255}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(code);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(OLIBCProcWaitStatus(status), code);
        signo = -1;
        EXPECT_EQ(OLIBCProcWaitStatus(status, &signo), code);
        EXPECT_EQ(signo, 0) << "exit " << code;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(OLIBCProcWaitStatus(status), 128 + SIGKILL);
    EXPECT_EQ(OLIBCProcWaitStatus(status, &signo), 128 + SIGKILL);
    EXPECT_EQ(signo, SIGKILL);
}

// A durable replace leaves the whole new file under the final name and
// refuses, touching nothing, when its source is missing or a link.
TEST(FileSync, RenameDurablyReplacesWholeOrNothing)
{
    char dir[] = "/tmp/olibc_sync_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = dir;
    auto write = [](const std::string &path, const char *text) {
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(OLIBCFdWriteAll(fd.get(), text, std::strlen(text)));
    };
    auto read = [](const std::string &path) {
        char buffer[64] = {};
        UniqueFd fd(open(path.c_str(), O_RDONLY));
        if (!fd) return std::string("<none>");
        ssize_t n = OLIBCFdReadFull(fd.get(), buffer, sizeof buffer - 1);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    };
    write(base + "/final", "old");
    write(base + "/final.tmp", "new contents");
    EXPECT_TRUE(OLIBCRenameDurably((base + "/final.tmp").c_str(), (base + "/final").c_str()));
    EXPECT_EQ(read(base + "/final"), "new contents");
    EXPECT_FALSE(OLIBCPathExists((base + "/final.tmp").c_str()));

    // A missing source or a link as the source: refused, final name kept.
    EXPECT_FALSE(OLIBCRenameDurably((base + "/absent").c_str(), (base + "/final").c_str()));
    ASSERT_EQ(symlink("/etc/passwd", (base + "/link").c_str()), 0);
    EXPECT_FALSE(OLIBCRenameDurably((base + "/link").c_str(), (base + "/final").c_str()));
    EXPECT_EQ(read(base + "/final"), "new contents");

    EXPECT_TRUE(OLIBCFileSync(base.c_str()));
    EXPECT_TRUE(OLIBCDirSyncOf((base + "/final").c_str()));
    EXPECT_FALSE(OLIBCFileSync(""));
    EXPECT_TRUE(OLIBCFsSyncOf((base + "/final").c_str()));
    EXPECT_FALSE(OLIBCFsSyncOf((base + "/absent/x").c_str()));

    // A removal: the file gone (a link as itself, not what it names), and
    // nothing there reported as ENOENT.
    EXPECT_TRUE(OLIBCUnlinkDurably((base + "/final").c_str()));
    EXPECT_FALSE(OLIBCPathExists((base + "/final").c_str()));
    EXPECT_TRUE(OLIBCUnlinkDurably((base + "/link").c_str()));
    EXPECT_FALSE(OLIBCPathExists((base + "/link").c_str()));
    EXPECT_TRUE(OLIBCPathExists("/etc/passwd"));
    errno = 0;
    EXPECT_FALSE(OLIBCUnlinkDurably((base + "/final").c_str()));
    EXPECT_EQ(errno, ENOENT);
    rmdir(dir);
}

}  // namespace
