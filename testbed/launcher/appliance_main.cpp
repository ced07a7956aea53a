// appliance: builds a simulated appliance, runs the updater in it as the
// update service would, prints what the run left behind, and tears the
// appliance down.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "appliance.h"

namespace {

void Usage(FILE *to)
{
    fprintf(to,
            "usage: appliance [options] [-- updater arguments...]\n"
            "Builds a simulated appliance, copies the update package into /volume1/upd@te\n"
            "with the updater, runs it there, prints its results and tears everything down.\n"
            "Must run as root.\n"
            "\n"
            "  --volume PATH:SIZE[:ro]  a data volume (tmpfs of SIZE, e.g. 256M, not 0); repeatable,\n"
            "                           the first one replaces the default /volume1:256M\n"
            "  --volume-dir PATH:HOSTDIR  a data volume that is the host directory HOSTDIR: its\n"
            "                           files outlive the appliance (a disk across a power cut)\n"
            "  --no-volumes             no data volume at all\n"
            "  --tmp SIZE, --varlog SIZE  sizes of /tmp and /var/log\n"
            "  --initrd | --no-initrd   /initrd present (default) or absent (network install)\n"
            "  --orvainfo FILE          content of /etc.defaults/orvainfo.conf\n"
            "  --version FILE           content of /etc.defaults/VERSION\n"
            "  --dyn-module VALUE|none  /proc/sys/kernel/orva_dyn_module (default 0)\n"
            "  --install-flag VALUE     /proc/sys/kernel/orva_install_flag (default missing)\n"
            "  --install-counter        orva_install_flag keeps every write (printed after the run)\n"
            "  --proc-mtd FILE          content of /proc/mtd (default missing)\n"
            "  --cmdline FILE           content of /proc/cmdline (default the host's)\n"
            "  --errno405 N             errno of system call 405 (default 38, ENOSYS; 0 succeeds)\n"
            "  --package DIR            files copied into the update directory /volume1/upd@te\n"
            "  --updater FILE           the updater binary (default: this build's)\n"
            "  --argv0 PATH             program path and first argument (default\n"
            "                           /volume1/upd@te/updater)\n"
            "  --cwd DIR                working directory of the run (default /)\n"
            "  --copy HOST:PATH         copy a host file or tree into the appliance\n"
            "  --bind HOST:PATH         bind a host file or device onto an appliance path\n"
            "  --before CMD             shell command run in the appliance before the run\n"
            "  --after CMD              shell command run in the appliance after the run\n"
            "  --no-run                 do not run the updater (only --before/--after)\n"
            "  --interactive            at the end, a shell inside the appliance on this\n"
            "                           terminal (the appliance goes when it ends)\n"
            "  --timeout SECONDS        the run is killed after this long (default 120, above 0)\n"
            "  --progress-bar           draw a progress bar on standard error from every record\n"
            "                           of /tmp/update.progress while the run goes on\n"
            "  -h, --help               this text\n"
            "\n"
            "Exit status: the updater's, or 125 when the appliance could not be used.\n"
            "Syslog lines of every process of the appliance are printed: those of the run\n"
            "with the run, the others (before it, after it, until teardown) at the end.\n");
}

// Reads a decimal count with an optional binary suffix K, M or G, which may be followed by a
// single B: "256M" gives 268435456, "2kb" gives 2048, while "1B" and "2KX" are rejected.
bool ParseSize(const char *text, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || end == text) return false;
    uint64_t mult = 1;
    switch (toupper(static_cast<unsigned char>(*end))) {
    case '\0': break;
    case 'K': mult = 1ull << 10; break;
    case 'M': mult = 1ull << 20; break;
    case 'G': mult = 1ull << 30; break;
    default: return false;
    }
    // Rejects anything after the suffix letter other than one final B.
    if (*end && end[1] && !(toupper(static_cast<unsigned char>(end[1])) == 'B' && !end[2])) return false;
    *out = v * mult;
    return true;
}

// Appends to *out without clearing it first; returns false when the file cannot be opened or a
// read fails.
bool ReadHostFile(const char *path, std::string *out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
    bool ok = !ferror(fp);
    fclose(fp);
    return ok;
}

bool SplitPair(const char *arg, std::string *a, std::string *b)
{
    // Splits at the last colon, so the first part may itself contain colons: "/a:b:64M" gives
    // "/a:b" and "64M". A missing colon, an empty first part or an empty second part is refused.
    const char *colon = strrchr(arg, ':');
    if (!colon || colon == arg || !colon[1]) return false;
    *a = std::string(arg, colon);
    *b = colon + 1;
    return true;
}

// A record with its non-printable bytes escaped, in quotes.
std::string Quote(const std::string &s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c == '\n') {
            q += "\\n";
        } else if (c == '\t') {
            q += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            q += b;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

// One progress record as the appliance's interface shows it: the stage and a
// bar of its value, or the failure status.
void DrawProgress(const std::string &record, bool terminal)
{
    // A record is a letter, a colon, then a number; shorter records, or records without the colon
    // at index 1, draw nothing. Example "P:37": filled = 37 * 40 / 100 = 14 marks; "P:-5" prints
    // failed, status 5.
    if (record.size() < 3 || record[1] != ':') return;
    const char letter = record[0];
    const int value = atoi(record.c_str() + 2);
    const char *stage = letter == 'A'                    ? "checking the update"
                        : letter == 'P'                  ? "writing the flash"
                        : letter == 'C'                  ? "staging the archives"
                        : letter == 'R' || letter == 'S' ? "finished"
                                                         : "?";
    char line[128];
    if (value < 0) {
        snprintf(line, sizeof line, "%-22s failed, status %d", stage, -value);
    } else {
        constexpr int kWidth = 40;
        const int filled = (letter == 'R' || letter == 'S') ? kWidth : value * kWidth / 100;
        std::string bar(static_cast<size_t>(filled), '#');
        // resize pads the bar up to 40 characters and also cuts one that is longer, so a value
        // above 100 still draws 40 marks while the raw percentage is printed.
        bar.resize(kWidth, '.');
        snprintf(line, sizeof line, "%-22s [%s] %3d%%", stage, bar.c_str(),
                 (letter == 'R' || letter == 'S') ? 100 : value);
    }
    // On a terminal the bar is redrawn in place; elsewhere one line a record.
    fprintf(stderr, terminal ? "\r%-80s" : "%s\n", line);
    // The %-80s padding blanks whatever a longer earlier line left on the terminal, and the flush
    // makes each redraw appear at once.
    fflush(stderr);
}

void PrintBlock(const char *title, const std::optional<std::string> &text)
{
    // A missing file is shown differently from an empty one; a newline is added only when
    // non-empty text lacks a final one, so an empty file prints just the header line.
    if (!text) {
        printf("== %s: (missing)\n", title);
        return;
    }
    printf("== %s:\n%s", title, text->c_str());
    if (!text->empty() && text->back() != '\n') printf("\n");
}

// Why the package could not be copied into the update directory.
std::string CopyFailure(testbed::Appliance &app, const std::string &package)
{
    std::string why = "cannot copy the package " + package + ": ";
    struct stat st;
    // The checks run from the host package toward the appliance, and the first one that fails
    // gives the reason.
    if (stat(package.c_str(), &st) != 0) return why + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return why + "not a directory";
    DIR *d = opendir(package.c_str());
    if (!d) return why + strerror(errno);
    closedir(d);
    if (!app.exists(app.updateDir())) return why + "the appliance has no " + app.updateDir();
    struct statvfs vfs;
    if (statvfs(app.hostPath(app.updateDir()).c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return why + app.updateDir() + " is read-only";
    uint64_t bytes = 0;
    std::string out;
    // df runs inside the appliance, and the fourth field of its last line is the available KiB; if
    // parsing fails, bytes stays 0 and the message reports 0 KiB free.
    if (app.shell("df -k " + app.updateDir() + " | tail -1", &out) == 0) {
        unsigned long long total = 0, used = 0, avail = 0;
        char fs[256];
        if (sscanf(out.c_str(), "%255s %llu %llu %llu", fs, &total, &used, &avail) == 4) bytes = avail * 1024;
    }
    return why + "a file could not be read or written (" + std::to_string(bytes / 1024) + " KiB free in " +
           app.updateDir() + "; a volume too small, or an unreadable file)";
}

// Prints the "appliance: " prefix and fmt with its one string argument, then returns 125 so that
// callers can return the result directly as the exit status.
int Fail(const char *fmt, const char *arg)
{
    fprintf(stderr, "appliance: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    return 125;
}

}  // namespace

int main(int argc, char **argv)
{
    testbed::ApplianceConfig cfg;
    testbed::RunOptions run;
    std::string package;
    std::vector<std::pair<std::string, std::string>> copies, binds;
    std::vector<std::string> before, after;
    bool volumesGiven = false, doRun = true, interactive = false, progressBar = false;

    // i is declared outside the loop so that parsing can stop at "--" and the remaining arguments
    // can be handed to the updater.
    int i = 1;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt == "-h" || opt == "--help") {
            Usage(stdout);
            return 0;
        }
        if (opt == "--initrd") {
            cfg.initrd = true;
            continue;
        }
        if (opt == "--no-initrd") {
            cfg.initrd = false;
            continue;
        }
        // Clears every volume given so far and marks the list as given, so a later --volume
        // appends to an empty list instead of replacing the default.
        if (opt == "--no-volumes") {
            cfg.volumes.clear();
            volumesGiven = true;
            continue;
        }
        if (opt == "--no-run") {
            doRun = false;
            continue;
        }
        if (opt == "--install-counter") {
            cfg.installFlagCounter = true;
            continue;
        }
        if (opt == "--progress-bar") {
            progressBar = true;
            continue;
        }
        if (opt == "--interactive") {
            interactive = true;
            continue;
        }
        // Options that take a value; any name that is neither in this list nor handled above is
        // reported as unknown.
        static const char *const kValued[] = {
            "--volume",       "--volume-dir", "--tmp",     "--varlog",   "--orvainfo", "--version", "--dyn-module",
            "--install-flag", "--proc-mtd",   "--cmdline", "--errno405", "--package",  "--updater", "--argv0",
            "--cwd",          "--copy",       "--bind",    "--before",   "--after",    "--timeout"};
        bool known = false;
        for (const char *k : kValued) known = known || opt == k;
        if (!known) {
            Usage(stderr);
            return Fail("unknown option %s", opt.c_str());
        }
        if (i + 1 >= argc) {
            Usage(stderr);
            return Fail("option %s needs a value", opt.c_str());
        }
        // The next argument is always taken as the value, even when it begins with "--".
        const char *val = argv[++i];
        std::string a, b;
        if (opt == "--volume") {
            std::string volumeArg = val;
            bool ro = false;
            // The ":ro" suffix is removed before splitting: "/volume2:64M:ro" gives path
            // "/volume2", size "64M" and ro true. The size check keeps ":ro" on its own from
            // matching.
            if (volumeArg.size() > 3 && volumeArg.compare(volumeArg.size() - 3, 3, ":ro") == 0) {
                ro = true;
                volumeArg.resize(volumeArg.size() - 3);
            }
            uint64_t bytes = 0;
            // a[0] is safe to read because SplitPair refuses an empty first part.
            if (!SplitPair(volumeArg.c_str(), &a, &b) || a[0] != '/' || !ParseSize(b.c_str(), &bytes))
                return Fail("bad volume %s (PATH:SIZE[:ro])", val);
            if (bytes == 0) return Fail("bad volume %s: a size of 0 (tmpfs would take it as unlimited)", val);
            // The first --volume or --volume-dir drops the default list; later ones add to it.
            if (!volumesGiven) cfg.volumes.clear();
            volumesGiven = true;
            cfg.volumes.push_back({a, bytes, ro});
        } else if (opt == "--volume-dir") {
            struct stat st;
            if (!SplitPair(val, &a, &b) || a[0] != '/') return Fail("bad volume %s (PATH:HOSTDIR)", val);
            if (stat(b.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return Fail("bad volume %s: the host directory does not exist", val);
            if (!volumesGiven) cfg.volumes.clear();
            volumesGiven = true;
            // The refusal of size 0 that --volume applies is not used for a host-directory volume,
            // which is passed 0 here.
            cfg.volumes.emplace_back(a, 0, false, b);
        } else if (opt == "--tmp" || opt == "--varlog") {
            uint64_t bytes = 0;
            if (!ParseSize(val, &bytes)) return Fail("bad size %s", val);
            (opt == "--tmp" ? cfg.tmpBytes : cfg.varLogBytes) = bytes;
        } else if (opt == "--orvainfo") {
            if (!ReadHostFile(val, &cfg.orvainfo)) return Fail("cannot read %s", val);
        } else if (opt == "--version") {
            if (!ReadHostFile(val, &cfg.version)) return Fail("cannot read %s", val);
        } else if (opt == "--dyn-module") {
            // "none" empties the optional, and any other text becomes the value.
            if (!strcmp(val, "none")) cfg.dynModule.reset();
            else cfg.dynModule = val;
        } else if (opt == "--install-flag") {
            cfg.installFlag = val;
        } else if (opt == "--proc-mtd" || opt == "--cmdline") {
            std::string text;
            if (!ReadHostFile(val, &text)) return Fail("cannot read %s", val);
            (opt == "--proc-mtd" ? cfg.procMtd : cfg.procCmdline) = text;
        } else if (opt == "--errno405") {
            // atoi gives 0 for non-numeric text, and 0 means the call succeeds.
            cfg.syscall405Errno = atoi(val);
        } else if (opt == "--package") {
            package = val;
        } else if (opt == "--updater") {
            run.updaterBinary = val;
        } else if (opt == "--argv0") {
            run.argv0 = val;
        } else if (opt == "--cwd") {
            run.cwd = val;
        } else if (opt == "--copy" || opt == "--bind") {
            if (!SplitPair(val, &a, &b)) return Fail("bad %s (HOST:PATH)", val);
            (opt == "--copy" ? copies : binds).emplace_back(a, b);
        } else if (opt == "--before") {
            before.push_back(val);
        } else if (opt == "--after") {
            after.push_back(val);
        } else if (opt == "--timeout") {
            char *end = nullptr;
            errno = 0;
            const long t = strtol(val, &end, 10);
            // The whole value must be digits and lie between 1 and 86400 seconds.
            if (errno || end == val || *end || t <= 0 || t > 86400)
                return Fail("bad timeout %s (seconds, above 0)", val);
            run.timeoutSeconds = static_cast<int>(t);
        }
    }
    // Everything after "--" is passed to the updater as given; with no "--" nothing is passed.
    for (; i < argc; ++i) run.args.push_back(argv[i]);

    // An empty string means an appliance can be built here; any other text is the reason it
    // cannot.
    std::string why = testbed::Unsupported();
    if (!why.empty()) return Fail("cannot build an appliance here: %s", why.c_str());
    testbed::Appliance app(cfg);
    if (!app.ok()) return Fail("%s", app.error().c_str());
    // The package is copied before the --copy and --bind entries, so those can add to or replace
    // its files; if the copy fails, CopyFailure works out why.
    if (!package.empty() && !app.copyIn(package, app.updateDir())) return Fail("%s", CopyFailure(app, package).c_str());
    for (const auto &c : copies)
        if (!app.copyIn(c.first, c.second)) return Fail("cannot copy %s", c.first.c_str());
    for (const auto &b : binds)
        if (!app.bind(b.first, b.second)) return Fail("cannot bind %s", b.first.c_str());
    // The status of each before-command is printed but not checked, so a failing command does not
    // stop the run.
    for (const std::string &cmd : before) {
        std::string out;
        int st = app.shell(cmd, &out);
        printf("== before: %s (status %d)\n%s", cmd.c_str(), st, out.c_str());
    }

    int status = 0;
    size_t runFirst = 0, runCount = 0;  // the run's lines among all syslog lines
    if (doRun) {
        // The number of syslog lines so far marks where the run's lines begin; together with
        // runCount it lets the final listing skip lines already printed with the run.
        runFirst = app.syslogAll().size();
        // Standard error being a terminal decides between redrawing in place and printing one line
        // per record.
        const bool terminal = isatty(2);
        if (progressBar) run.onProgress = [terminal](const std::string &record) { DrawProgress(record, terminal); };
        testbed::RunResult r = app.run(run);
        // Ends the line the bar was redrawn on, so later output starts on a fresh line.
        if (progressBar && terminal) fprintf(stderr, "\n");
        if (!r.error.empty()) printf("== testbed: %s\n", r.error.c_str());
        if (r.timedOut) printf("== killed after %d seconds\n", run.timeoutSeconds);
        if (r.status >= 0) printf("== exit status: %d\n", r.status);
        else printf("== exit status: none (signal %d)\n", r.termSignal);
        printf("== progress records (%zu):\n", r.progress.size());
        for (const std::string &p : r.progress) printf("   %s\n", Quote(p).c_str());
        printf("== final progress: %s\n", Quote(r.finalProgress).c_str());
        PrintBlock("message file /tmp/update.message", app.readFile("/tmp/update.message"));
        PrintBlock("update log /var/log/orvaupdate.log", app.readFile("/var/log/orvaupdate.log"));
        if (cfg.installFlagCounter) printf("== install count writes: %s\n", Quote(app.installFlagWrites()).c_str());
        runCount = r.syslog.size();
        printf("== syslog (%zu lines):\n", r.syslog.size());
        for (const std::string &l : r.syslog) printf("   %s\n", l.c_str());
        PrintBlock("stdout", r.stdoutText);
        PrintBlock("stderr", r.stderrText);
        // A run with no exit status, because it ended by a signal, exits with 125, the same code
        // as an unusable appliance.
        status = r.status >= 0 ? r.status : 125;
    }
    // After-commands also run with --no-run.
    for (const std::string &cmd : after) {
        std::string out;
        int st = app.shell(cmd, &out);
        printf("== after: %s (status %d)\n%s", cmd.c_str(), st, out.c_str());
    }
    // Flushed before the interactive shell, so the output so far appears before the shell starts
    // writing to the terminal.
    fflush(stdout);
    if (interactive) {
        fprintf(stderr, "== a shell inside the appliance; leave it to tear the appliance down\n");
        app.shellAttached("");
    }
    // Lines of the other processes: before the run, after it (the commands
    // above, children the run left behind), until the appliance goes.
    const std::vector<std::string> all = app.syslogAll();
    std::vector<std::string> other;
    for (size_t k = 0; k < all.size(); ++k) {
        // Skips the runCount lines from runFirst, which were printed with the run; without
        // --no-run both are 0 and every line is kept.
        if (k >= runFirst && k < runFirst + runCount) continue;
        other.push_back(testbed::SyslogMessage(all[k]));
    }
    printf("== syslog of the appliance outside the run, until teardown (%zu lines):\n", other.size());
    for (const std::string &l : other) printf("   %s\n", l.c_str());
    fflush(stdout);
    // With --no-run, status stays 0 whatever the before- and after-commands returned.
    return status;
}
