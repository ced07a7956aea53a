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

#include <algorithm>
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

// Reading to the end: sizes around the internal buffer's, each sent down a
// pipe in uneven pieces, arrive whole, replacing what the string held.
TEST(FdReadAll, ReadsEverySizeToTheEndThroughShortReads)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 11));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        UniqueFd in(fds[0]), out(fds[1]);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            in.reset();
            // Pieces of 1, 2, 3 ... 1000 bytes, so most reads come back short.
            size_t at = 0;
            for (size_t piece = 1; at < data.size(); piece = piece % 1000 + 1) {
                const size_t n = std::min(piece, data.size() - at);
                if (!OLIBCFdWriteAll(out.get(), data.data() + at, n)) _exit(1);
                at += n;
            }
            _exit(0);
        }
        out.reset();
        std::string got = "held before";
        EXPECT_TRUE(OLIBCFdReadAll(in.get(), &got)) << size;
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == data) << size;
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(OLIBCProcWaitStatus(status), 0);
    }
}

volatile sig_atomic_t gInterruptions = 0;

// A signal whose handler does not restart system calls interrupts the read
// blocked on an empty pipe; the reading goes on to the end.
TEST(FdReadAll, GoesOnAfterAnInterruptedRead)
{
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = [](int) { gInterruptions = gInterruptions + 1; };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read ends with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    gInterruptions = 0;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        in.reset();
        for (const char *piece : {"first ", "second ", "third"}) {
            if (!OLIBCFdWriteAll(out.get(), piece, std::strlen(piece))) _exit(1);
            // The reader has taken the piece and waits for the next.
            usleep(100 * 1000);
            kill(parent, SIGUSR1);
            usleep(100 * 1000);
        }
        _exit(0);
    }
    out.reset();
    std::string got;
    EXPECT_TRUE(OLIBCFdReadAll(in.get(), &got));
    EXPECT_EQ(got, "first second third");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(OLIBCProcWaitStatus(status), 0);
    const int interruptions = gInterruptions;
    EXPECT_EQ(interruptions, 3);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(FdReadAll, AReadErrorIsReportedWithErrno)
{
    std::string got = "held before";
    errno = 0;
    EXPECT_FALSE(OLIBCFdReadAll(-1, &got));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(got, "");

    UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    errno = 0;
    EXPECT_FALSE(OLIBCFdReadAll(dir.get(), &got));
    EXPECT_EQ(errno, EISDIR);

    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(null);
    errno = 0;
    EXPECT_FALSE(OLIBCFdReadAll(null.get(), nullptr));
    EXPECT_EQ(errno, EINVAL);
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
