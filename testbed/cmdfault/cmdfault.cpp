// cmdfault: installed inside an appliance in place of a tool (its own copy
// at the tool's path, the tool itself kept as /run/cmdfault/orig/PATH), it
// counts every start of the tool by the updater and runs the tool, or at a
// chosen start fails or kills the updater:
//
//   /run/cmdfault/mode   "count" (or missing): count and run;
//                        "once N": the N-th start fails (status 1, the tool
//                        does not run);
//                        "always N": the N-th start and every later start of
//                        the same tool fail;
//                        "kill N": at the N-th start the updater is killed
//                        (SIGKILL) and the tool does not run.
//   /run/cmdfault/log    one line a start: "N PATH ARGS..." (N from 1).
//
// Starts by anything that is not the updater or one of its descendants (the
// test's own shell commands) are neither counted nor failed. Exit status:
// the tool's, or 1 for a failed start, 137 after a kill, 127 when the tool
// cannot be run.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kDir = "/run/cmdfault";

std::string ReadFile(const std::string &path)
{
    std::string s;
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The pid of the nearest ancestor named "updater", or 0.
pid_t UpdaterAncestor()
{
    pid_t pid = getppid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return 0;
        if (stat.compare(open + 1, close - open - 1, "updater") == 0) return pid;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) return 0;
        pid = ppid;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 127;
    self[n] = '\0';
    const std::string tool = self;
    const std::string orig = std::string(kDir) + "/orig" + tool;

    const pid_t updater = UpdaterAncestor();
    if (updater > 0) {
        const std::string countPath = std::string(kDir) + "/count";
        const int fd = open(countPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0) {
            char buf[32] = "";
            const ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
            const long count = (got > 0 ? std::atol(buf) : 0) + 1;
            const std::string text = std::to_string(count) + "\n";
            (void)!pwrite(fd, text.data(), text.size(), 0);
            std::string line = std::to_string(count) + " " + tool;
            for (int i = 1; i < argc; ++i) {
                line += " ";
                for (const char *p = argv[i]; *p; ++p) line += *p == '\n' ? ' ' : *p;
            }
            line += "\n";
            const int log = open((std::string(kDir) + "/log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (log >= 0) {
                (void)!write(log, line.data(), line.size());
                close(log);
            }
            char mode[16] = "";
            long at = 0;
            const std::string config = ReadFile(std::string(kDir) + "/mode");
            std::sscanf(config.c_str(), "%15s %ld", mode, &at);
            const std::string alwaysPath = std::string(kDir) + "/always-tool";
            bool fail = false, kill = false;
            if (!std::strcmp(mode, "once")) fail = count == at;
            else if (!std::strcmp(mode, "kill")) kill = count == at;
            else if (!std::strcmp(mode, "always")) {
                if (count == at) {
                    FILE *f = std::fopen(alwaysPath.c_str(), "we");
                    if (f) {
                        std::fputs(tool.c_str(), f);
                        std::fclose(f);
                    }
                }
                fail = count >= at && ReadFile(alwaysPath) == tool;
            }
            close(fd);
            if (kill) {
                ::kill(updater, SIGKILL);
                return 137;
            }
            if (fail) {
                std::fprintf(stderr, "cmdfault: start %ld of %s fails\n", count, tool.c_str());
                return 1;
            }
        } else if (fd >= 0) {
            close(fd);
        }
    }
    execv(orig.c_str(), argv);
    std::fprintf(stderr, "cmdfault: cannot run %s: %s\n", orig.c_str(), std::strerror(errno));
    return 127;
}
