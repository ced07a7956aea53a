// Running programs without a shell: exit statuses, the child's set-up,
// pipes to the child and their registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lib/olibc.h"
#include "private_namespace.h"

namespace {

using testbed::ReadFile;
using testbed::TempDir;
using testbed::WriteFile;

std::vector<std::string> Split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

TEST(ProcExecl, ExitStatuses)
{
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit 0", nullptr, nullptr), 0);
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit 1", nullptr, nullptr), 1);
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit 254", nullptr, nullptr), 254);
    EXPECT_EQ(OLIBCExec("/nonexistent/program", "-rf", "/", nullptr, nullptr), 255);
    // Arguments reach the program unchanged, with no shell in between; a
    // null argument ends the vector.
    EXPECT_EQ(
        OLIBCExec("/bin/sh", "-c", "test \"$#\" = 2 && test \"$1\" = '$HOME;*' && test \"$2\" = ' '", "sh", "$HOME;*"),
        1);
    EXPECT_EQ(OLIBCProcExecl("/bin/sh", 0, "-c", "test \"$#\" = 2 && test \"$1\" = '$HOME;*' && test \"$2\" = ' '",
                             "sh", "$HOME;*", " ", static_cast<const char *>(nullptr)),
              0);
    EXPECT_EQ(OLIBCProcExecl("/bin/true", 0, static_cast<const char *>(nullptr)), 0);
}

TEST(ProcExecl, ChildKilledBySignalIsAFailure)
{
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", static_cast<const char *>(nullptr)), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NO_EXIT_STATUS);
    EXPECT_STREQ(OLIBCErrGetFile(), "proc_execl.cpp");
}

// SIGCHLD set up to reap children automatically, either way, must not lose
// the status; the setting is back afterwards.
TEST(ProcExecl, StatusSurvivesAutomaticReaping)
{
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved), 0);
    for (int variant = 0; variant < 2; ++variant) {
        struct sigaction sa {};
        sa.sa_handler = variant == 0 ? SIG_DFL : SIG_IGN;
        sa.sa_flags = variant == 0 ? SA_NOCLDWAIT : 0;
        ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
        EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr), 3) << variant;
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, sa.sa_handler);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, sa.sa_flags & SA_NOCLDWAIT);
    }
    ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
}

// The child of OLIBCExec: working directory "/", a new session and process
// group without a terminal, PATH as its whole environment, standard streams
// on /dev/null.
TEST(ProcExecl, ExecChildSetUp)
{
    TempDir dir;
    const std::string out = dir / "child";
    setenv("OLIBC_TEST_SECRET", "1", 1);
    const std::string script =
        "( pwd; cat /proc/$$/stat; echo; tr '\\0' '\\n' < /proc/$$/environ; echo ==; "
        "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 ) > '" +
        out + "'";
    ASSERT_EQ(OLIBCExec("/bin/sh", "-c", script.c_str(), nullptr, nullptr), 0);
    unsetenv("OLIBC_TEST_SECRET");

    const std::vector<std::string> lines = Split(ReadFile(out).value_or(""), '\n');
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "/");
    // /proc/PID/stat: pid (comm) state ppid pgrp session tty_nr ...
    const std::string stat = lines[1];
    const std::vector<std::string> fields = Split(stat.substr(stat.rfind(')') + 2), ' ');
    const std::string pid = stat.substr(0, stat.find(' '));
    ASSERT_GE(fields.size(), 5u);
    EXPECT_EQ(fields[2], pid) << "process group leader";
    EXPECT_EQ(fields[3], pid) << "session leader";
    EXPECT_EQ(fields[4], "0") << "no controlling terminal";

    size_t i = 2;
    std::vector<std::string> env;
    while (i < lines.size() && lines[i] != "==") {
        if (!lines[i].empty()) env.push_back(lines[i]);
        ++i;
    }
    const char *path = getenv("PATH");
    ASSERT_EQ(env.size(), path ? 1u : 0u);
    if (path) {
        EXPECT_EQ(env[0], std::string("PATH=") + path);
    }
    ASSERT_EQ(lines.size(), i + 4);
    for (size_t k = i + 1; k < i + 4; ++k) EXPECT_EQ(lines[k], "/dev/null");
}

// A shell line: the whole wait status, the caller's directory and
// environment, the status kept when children are reaped automatically.
TEST(ProcShell, WholeWaitStatus)
{
    struct Case {
        const char *command;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3 << 8},
        {"exit 255", 255 << 8},
        {"/nonexistent/tool", 127 << 8},
        {"kill -TERM $$", SIGTERM},
        {"test -f ./marker && test \"$OLIBC_TEST_VALUE\" = 'a b'", 0},
    };
    TempDir dir;
    ASSERT_TRUE(dir.write("marker", ""));
    const testbed::WorkingDirectory inDir(dir.path());
    ASSERT_TRUE(inDir.ok());
    setenv("OLIBC_TEST_VALUE", "a b", 1);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &old), 0);
    for (const int reaping : {0, 1}) {
        struct sigaction sa {};
        sa.sa_handler = reaping ? SIG_IGN : SIG_DFL;
        ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
        for (const Case &c : cases) EXPECT_EQ(OLIBCProcShell(c.command), c.status) << c.command << " " << reaping;
        struct sigaction now {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, sa.sa_handler);
    }
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
    unsetenv("OLIBC_TEST_VALUE");

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcShell(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
}

volatile sig_atomic_t gInterrupts = 0;
void OnInterrupt(int) { gInterrupts = gInterrupts + 1; }

// Unlike the C library's system(), the caller does not ignore SIGINT while
// the line runs: one sent to it meanwhile is delivered (not dropped), and
// the wait goes on to the line's status.
TEST(ProcShell, CallerKeepsItsSignalsWhileTheLineRuns)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = OnInterrupt;  // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(sigaction(SIGINT, &sa, &old), 0);
    gInterrupts = 0;
    EXPECT_EQ(OLIBCProcShell("kill -INT $PPID; sleep 0.2; exit 4"), 4 << 8);
    EXPECT_EQ(gInterrupts, 1);
    sigaction(SIGINT, &old, nullptr);
}

// The "SigBlk:" and "SigIgn:" lines of a process's status.
std::string SignalLines(const std::string &status)
{
    std::string out;
    for (const std::string &line : Split(status, '\n'))
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    return out;
}

// Once kept, the signal state is what every started program gets, whatever
// the caller blocked or ignored since (SIGCHLD too, which the wait itself
// changes for a moment): through the shell, from an argument vector, and
// at the end of a pipe.
TEST(ProcSignals, ChildrenGetTheKeptMaskAndDispositions)
{
    sigset_t savedMask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &savedMask), 0);
    struct sigaction savedQuit {
    }, savedUsr2{}, savedChld{}, ignore{}, dfl{};
    ignore.sa_handler = SIG_IGN;
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGQUIT, &dfl, &savedQuit), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &savedUsr2), 0);
    ASSERT_EQ(sigaction(SIGCHLD, &dfl, &savedChld), 0);
    const std::string kept = SignalLines(ReadFile("/proc/self/status").value_or(""));
    OLIBCProcKeepSignals();

    sigset_t held;
    sigemptyset(&held);
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, signo);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &held, nullptr), 0);
    ASSERT_EQ(sigaction(SIGQUIT, &ignore, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &dfl, nullptr), 0);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);
    ASSERT_NE(SignalLines(ReadFile("/proc/self/status").value_or("")), kept);

    TempDir dir;
    const std::string shellOut = dir / "shell", execOut = dir / "exec";
    const std::string grep = "grep -E '^Sig(Blk|Ign):' /proc/self/status > ";
    EXPECT_EQ(OLIBCProcShell((grep + "'" + shellOut + "'").c_str()), 0);
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", (grep + "'" + execOut + "'").c_str(), nullptr, nullptr), 0);
    FILE *fp = OLIBCProcPopen("/bin/grep", "r", "-E", "^Sig(Blk|Ign):", "/proc/self/status",
                              static_cast<const char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    std::string piped;
    char line[256];
    while (OLIBCProcFgets(line, sizeof line, fp)) piped += line;
    EXPECT_EQ(OLIBCProcPclose(fp), 0);
    EXPECT_EQ(ReadFile(shellOut).value_or(""), kept);
    EXPECT_EQ(ReadFile(execOut).value_or(""), kept);
    EXPECT_EQ(piped, kept);

    ASSERT_EQ(sigprocmask(SIG_SETMASK, &savedMask, nullptr), 0);
    sigaction(SIGQUIT, &savedQuit, nullptr);
    sigaction(SIGUSR2, &savedUsr2, nullptr);
    sigaction(SIGCHLD, &savedChld, nullptr);
    OLIBCProcKeepSignals();  // later children of this process get its state again
}

// What a forked child finds, reported through its exit status (a bit per
// failed check).
TEST(ProcForkEx, FlagsPrepareTheChild)
{
    const int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GT(leaked, 2);
    struct Case {
        int flags;
        bool fdsClosed, cwdRoot, nullStdio;
    } cases[] = {
        {OLIBC_FORK_CLOSE_FDS, true, false, false},
        {OLIBC_FORK_CHDIR_ROOT | OLIBC_FORK_NULL_STDIO, false, true, true},
        {0, false, false, false},
    };
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0) << "a working directory other than /";
    for (const Case &c : cases) {
        const pid_t pid = OLIBCProcForkEx(c.flags);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            if ((fcntl(leaked, F_GETFD) < 0) != c.fdsClosed) bad |= 1;
            char cwd[4096] = {};
            if ((getcwd(cwd, sizeof cwd) && std::strcmp(cwd, "/") == 0) != c.cwdRoot) bad |= 2;
            char target[256] = {};
            const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
            if ((n > 0 && std::strcmp(target, "/dev/null") == 0) != c.nullStdio) bad |= 4;
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "flags " << c.flags;
    }
    ASSERT_EQ(chdir("/"), 0);
    close(leaked);
}

TEST(ProcForkEx, DetachLeavesAnOrphanGrandchild)
{
    TempDir dir;
    const std::string marker = dir / "grandchild";
    const pid_t self = getpid();
    const int rc = OLIBCProcForkEx(OLIBC_FORK_DETACH);
    if (rc == 0) {
        // The grandchild: not a child of the caller. The marker appears
        // whole (rename), so the poll below never reads half of it.
        WriteFile(marker + ".tmp", std::to_string(getppid() != self));
        rename((marker + ".tmp").c_str(), marker.c_str());
        _exit(0);
    }
    EXPECT_EQ(rc, 1);
    for (int i = 0; i < 500 && !ReadFile(marker); ++i) usleep(10000);
    EXPECT_EQ(ReadFile(marker).value_or("none"), "1");
}

TEST(ProcFork, ChildStreamsOnDevNull)
{
    const pid_t pid = OLIBCProcFork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        for (int fd = 0; fd < 3; ++fd) {
            char link[64], target[256] = {};
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            if (readlink(link, target, sizeof target - 1) <= 0 || std::strcmp(target, "/dev/null") != 0) bad |= 1 << fd;
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string ReadAll(FILE *fp)
{
    std::string text;
    char buf[256];
    while (OLIBCProcFgets(buf, sizeof buf, fp)) text += buf;
    return text;
}

TEST(ProcPopen, ReadModesAndRawStatus)
{
    struct Case {
        const char *mode;
        const char *expected;
    } cases[] = {{"r", "out\n"}, {"re", "out\n"}, {"rB", "out\nerr\n"}, {"Br", "out\nerr\n"}, {"rE", "err\n"}};
    for (const Case &c : cases) {
        FILE *fp = OLIBCProcPopen("/bin/sh", c.mode, "-c", "echo out; sleep 0.05; echo err >&2; exit 3",
                                  static_cast<const char *>(nullptr));
        ASSERT_NE(fp, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(fp), c.expected) << c.mode;
        const int closeOnExec = fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC;
        EXPECT_EQ(closeOnExec != 0, std::strchr(c.mode, 'e') != nullptr) << c.mode;
        EXPECT_EQ(OLIBCProcPclose(fp), 3 << 8) << c.mode;
    }
    // A program that cannot be run: exit status 127.
    FILE *fp = OLIBCProcPopen("/nonexistent", "r", static_cast<const char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(ReadAll(fp), "");
    EXPECT_EQ(OLIBCProcPclose(fp), 127 << 8);
}

TEST(ProcPopen, WriteModeFeedsStandardInput)
{
    TempDir dir;
    const std::string out = dir / "in";
    const std::string script = "cat > '" + out + "'; echo stray; echo stray >&2";
    FILE *fp = OLIBCProcPopen("/bin/sh", "w", "-c", script.c_str(), static_cast<const char *>(nullptr));
    ASSERT_NE(fp, nullptr);
    std::fputs("line one\nline two\n", fp);
    EXPECT_EQ(OLIBCProcPclose(fp), 0);
    EXPECT_EQ(ReadFile(out).value_or(""), "line one\nline two\n");
}

TEST(ProcPopen, BadModes)
{
    for (const char *mode : {"rw", "", "x", "rx", "w+", "B", "e"}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCProcPopen("/bin/true", mode, static_cast<const char *>(nullptr)), nullptr) << mode;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER) << mode;
    }
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPopen(nullptr, "r", static_cast<const char *>(nullptr)), nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(OLIBCProcPopen("/bin/true", nullptr, static_cast<const char *>(nullptr)), nullptr);
}

// A second popen child holds no descriptor of the first stream, so the first
// child sees the end of its input as soon as the parent closes it.
TEST(ProcPopen, ChildrenDoNotInheritEachOthersPipes)
{
    FILE *first = OLIBCProcPopen("/bin/cat", "w", static_cast<const char *>(nullptr));
    ASSERT_NE(first, nullptr);
    struct stat firstPipe {};
    ASSERT_EQ(fstat(fileno(first), &firstPipe), 0);

    FILE *second =
        OLIBCProcPopen("/bin/sh", "r", "-c", "echo $$; for f in /proc/$$/fd/*; do readlink $f; done; exec sleep 10",
                       static_cast<const char *>(nullptr));
    ASSERT_NE(second, nullptr);
    std::string fds;
    char line[256];
    ASSERT_NE(OLIBCProcFgets(line, sizeof line, second), nullptr);
    const pid_t secondPid = std::atoi(line);
    // Three standard descriptors: read exactly those lines; the shell then sleeps.
    for (int i = 0; i < 3 && OLIBCProcFgets(line, sizeof line, second); ++i) fds += line;
    EXPECT_EQ(fds.find("pipe:[" + std::to_string(firstPipe.st_ino) + "]"), std::string::npos) << fds;

    // cat ends at once although the second child is still alive.
    EXPECT_EQ(OLIBCProcPclose(first), 0);
    ASSERT_GT(secondPid, 0);
    kill(secondPid, SIGTERM);
    const int status = OLIBCProcPclose(second);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ProcPclose, RefusesAStreamItDidNotOpen)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "f", "abc\n"));
    FILE *fp = std::fopen((dir / "f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPclose(fp), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_NOT_POPEN);
    char buf[8];
    EXPECT_NE(std::fgets(buf, sizeof buf, fp), nullptr) << "the stream is still open";
    EXPECT_STREQ(buf, "abc\n");
    EXPECT_EQ(std::fclose(fp), 0);

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
}

void OnAlarm(int) {}

TEST(ProcFgets, RestoresErrnoEvenWhenEveryReadIsInterrupted)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_NE(fp, nullptr);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = OnAlarm;  // no SA_RESTART: reads end with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{{0, 20000}, {0, 20000}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    char buf[16];
    errno = EDOM;
    char *got = OLIBCProcFgets(buf, sizeof buf, fp);
    const int after = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(after, EDOM);

    // And after an ordinary line.
    ASSERT_EQ(write(fds[1], "hi\n", 3), 3);
    close(fds[1]);
    errno = ERANGE;
    EXPECT_STREQ(OLIBCProcFgets(buf, sizeof buf, fp), "hi\n");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(OLIBCProcFgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(errno, ERANGE);
    std::fclose(fp);

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcFgets(buf, 0, stdin), nullptr);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
}

}  // namespace
