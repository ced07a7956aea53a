// Archive staging and the post-update actions of the real updater in the
// simulated appliance: real xz archives made by the package builder, sized
// tmpfs volumes, a real ext2 system disk on a loop device. The flash stage
// is skipped ("noflashupdate"); whole runs with it are in the flash tests.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "package_builder.h"
#include "ext2_disk.h"
#include "run_checks.h"

namespace {

using testbed::Appliance;
using testbed::ApplianceConfig;
using testbed::ArchiveContent;
using testbed::Describe;
using testbed::LoggedContaining;
using testbed::LoggedExactly;
using testbed::PackageBuilder;
using testbed::ProgressRecord;
using testbed::ProgressRecords;
using testbed::ProgressValues;
using testbed::RunOptions;
using testbed::RunResult;

constexpr const char kVolume[] = "/volume1";
constexpr const char kUpdate[] = "/volume1/upd@te";
constexpr const char kUnique[] = "orva_powerpc_testbed";  // the package builder's default
const char *const kStagedNames[] = {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz", "OrvaUpgradePackages",
                                    "OrvaUpgradeIndexdb.tgz", "OrvaUpgradeOrvahdpackImg.tgz"};

bool LoggedPart(const RunResult &r, const std::string &part)
{
    return std::any_of(r.syslog.begin(), r.syslog.end(),
                       [&](const std::string &m) { return m.find(part) != std::string::npos; });
}

class Staging : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = testbed::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // A running 5.0 build 4000 of the package's model, whose system
    // partition holds any update; the update directory has the program and
    // "noflashupdate".
    void Make(uint64_t volumeBytes = 256ull << 20, int minorVersion = 0)
    {
        ApplianceConfig cfg;
        cfg.volumes = {{kVolume, volumeBytes}};
        cfg.orvainfo = std::string("unique=\"") + kUnique + "\"\nsupportraid=\"no\"\n";
        cfg.version = "majorversion=\"5\"\nminorversion=\"" + std::to_string(minorVersion) +
                      "\"\nbuildphase=\"0\"\nbuildnumber=\"4000\"\n";
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(app_->writeFile("/etc/testbed/sfdisk.table",
                                    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
                                    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n"));
        ASSERT_TRUE(app_->installProgram(testbed::DefaultUpdaterBinary(), std::string(kUpdate) + "/updater"));
        ASSERT_TRUE(app_->writeFile(std::string(kUpdate) + "/noflashupdate", ""));
        pkg_ = std::make_unique<PackageBuilder>(app_->hostPath(kUpdate));
    }

    // Sizes of nothing in the package's VERSION: without -x the archive is
    // moved, not unpacked.
    void SizesOfNothing()
    {
        pkg_->set("extractsize", "0")
            .set("packageextractsize", "0")
            .set("indexdbextractsize", "0")
            .set("orvahdpackimgextractsize", "0");
    }

    void Build()
    {
        std::string error;
        ASSERT_TRUE(pkg_->build(&error)) << error;
    }

    RunResult Run(std::vector<std::string> args = {})
    {
        RunResult r = testbed::RunUpdater(*app_, std::move(args), 300);
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    // KiB free on the volume as the updater computes it.
    uint64_t FreeKiB()
    {
        struct statfs st {};
        EXPECT_EQ(statfs(app_->hostPath(kVolume).c_str(), &st), 0);
        return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize) / 1024;
    }

    std::string OnVolume(const std::string &name) const { return std::string(kVolume) + "/" + name; }
    std::string InUpdate(const std::string &name) const { return std::string(kUpdate) + "/" + name; }

    // Leftovers of an earlier run under every staged name.
    void PutStagedLeftovers()
    {
        for (const char *name : kStagedNames) {
            const std::string path = OnVolume(name) + (std::string(name) == "OrvaUpgradePackages" ? "/old.opk" : "");
            ASSERT_TRUE(app_->writeFile(path, "left from an earlier run"));
        }
    }

    void ExpectNothingStaged()
    {
        for (const char *name : kStagedNames) EXPECT_FALSE(app_->exists(OnVolume(name))) << name;
    }

    // Pieces are written under a temporary name and renamed when whole.
    void ExpectNoTemporaryNames()
    {
        for (const char *name : kStagedNames)
            EXPECT_FALSE(app_->exists(OnVolume(std::string(".updating.") + name))) << name;
    }

    std::unique_ptr<Appliance> app_;
    std::unique_ptr<PackageBuilder> pkg_;
};

// Without -x the archive is extracted when the volume has the four sizes
// free plus 10240 KiB, and moved otherwise; sizes that add up to nothing
// move it too.
TEST_F(Staging, ExtractOrMoveByFreeSpace)
{
    struct Case {
        const char *what;
        int64_t margin;  // KiB free beyond the sizes; <0: all sizes 0
        bool extract;
    } cases[] = {
        {"exactly the margin free", 10240, true},
        {"one KiB less", 10239, false},
        {"sizes of nothing", -1, false},
    };
    const std::string unpacked = testbed::MakeArchiveContent(3 << 20, ArchiveContent::kFast, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make(64ull << 20);
        if (HasFatalFailure()) return;
        pkg_->archive(unpacked).packages({{"a.opk", "package a"}}).indexdb("index").hdpackImage("pack");
        Build();
        if (HasFatalFailure()) return;
        // VERSION is rewritten in place below: its blocks do not change.
        const uint64_t freeKiB = FreeKiB();
        const int64_t sum = c.margin < 0 ? 0 : static_cast<int64_t>(freeKiB) - c.margin;
        pkg_->set("extractsize", std::to_string(c.margin < 0 ? 0 : sum - 3))
            .set("packageextractsize", c.margin < 0 ? "0" : "1")
            .set("indexdbextractsize", c.margin < 0 ? "0" : "1")
            .set("orvahdpackimgextractsize", c.margin < 0 ? "0" : "1");
        Build();
        if (HasFatalFailure()) return;
        ASSERT_EQ(FreeKiB(), freeKiB);

        const RunResult r = Run();
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(app_->exists(OnVolume("OrvaUpgrade.tar")), c.extract) << Describe(r);
        EXPECT_EQ(app_->exists(OnVolume("OrvaUpgrade.tar.gz")), !c.extract) << Describe(r);
        EXPECT_EQ(app_->exists(InUpdate("hda1.tgz")), c.extract);
        if (c.extract) {
            EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar")) == unpacked);
            EXPECT_TRUE(LoggedExactly(r, "Decompress hda1.tgz to OrvaUpgrade.tar")) << Describe(r);
        } else {
            EXPECT_TRUE(LoggedExactly(r, "Move hda1.tgz to OrvaUpgrade.tar.gz")) << Describe(r);
            EXPECT_FALSE(LoggedExactly(r, "Decompress hda1.tgz to OrvaUpgrade.tar")) << Describe(r);
        }
        if (c.margin == 10239) {
            EXPECT_TRUE(LoggedExactly(
                r, "Require " + std::to_string(freeKiB + 1) + " KB > free space " + std::to_string(freeKiB) + " KB"))
                << Describe(r);
        }
        EXPECT_EQ(LoggedExactly(r, "Bad parameters 0"), c.margin < 0) << Describe(r);
        // The other pieces are moved in every case.
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/a.opk")).value_or(""), "package a");
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeOrvahdpackImg.tgz")).value_or(""), "pack");
        // An extraction adds its measured values between 0 and 70.
        const std::vector<int> bar = ProgressValues(r, 'C');
        if (c.extract) {
            ASSERT_GE(bar.size(), 4u) << Describe(r);
            EXPECT_EQ(bar.front(), 0);
            EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << Describe(r);
            EXPECT_EQ(std::vector<int>(bar.end() - 2, bar.end()), (std::vector<int>{70, 100})) << Describe(r);
        } else {
            EXPECT_EQ(bar, (std::vector<int>{0, 70, 100})) << Describe(r);
        }
        app_.reset();
    }
}

// -x extracts even when the volume cannot hold the result: xz fails, every
// staged name is removed (leftovers of earlier runs too), and the run ends
// with C -26 before anything else is moved.
TEST_F(Staging, ForcedExtractionOnFullVolumeFails)
{
    struct stat st {};
    ASSERT_EQ(stat(testbed::DefaultUpdaterBinary().c_str(), &st), 0);
    Make(static_cast<uint64_t>(st.st_size) + (6ull << 20));
    PutStagedLeftovers();
    pkg_->archive(testbed::MakeArchiveContent(32 << 20, ArchiveContent::kFast)).packages({{"a.opk", "a"}});
    Build();
    const RunResult r = Run({"-x"});
    ASSERT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
    const std::vector<int> c = ProgressValues(r, 'C');
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), -26);
    EXPECT_EQ(std::count(c.begin(), c.end(), 70), 0) << Describe(r);
    ExpectNothingStaged();
    EXPECT_TRUE(app_->exists(InUpdate("packages/a.opk")));
    EXPECT_TRUE(LoggedPart(
        r, "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/.updating.OrvaUpgrade.tar) fail."))
        << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
    EXPECT_FALSE(LoggedExactly(r, "==== Finish updater post-action ====")) << Describe(r);
}

// Without "hda1.tgz" the bar goes straight to C 70 and the other pieces are
// still staged.
TEST_F(Staging, NoArchiveStillStagesThePieces)
{
    Make();
    pkg_->packages({{"a.opk", "package a"}, {"b.opk", "package b"}}).indexdb("index").hdpackImage("pack");
    Build();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'C'), (std::vector<int>{0, 70, 100})) << Describe(r);
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/a.opk")).value_or(""), "package a");
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/b.opk")).value_or(""), "package b");
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeOrvahdpackImg.tgz")).value_or(""), "pack");
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgrade.tar")));
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgrade.tar.gz")));
    EXPECT_FALSE(app_->exists(InUpdate("packages")));
    EXPECT_FALSE(app_->exists(InUpdate("indexdb.tgz")));
    EXPECT_FALSE(app_->exists(InUpdate("orvahdpack_img.tgz")));
}

// Pieces staged by an earlier update that never booted: a folder (or a
// link) under a staged name is replaced, not filled with this update's
// piece.
TEST_F(Staging, LeftoverStagedFolderIsReplaced)
{
    Make();
    pkg_->packages({{"a.opk", "package a"}}).indexdb("index");
    Build();
    ASSERT_TRUE(app_->writeFile(OnVolume("OrvaUpgradePackages/old.opk"), "left from an earlier run"));
    ASSERT_TRUE(app_->writeFile(OnVolume("elsewhere/keep"), "not staged"));
    std::string out;
    ASSERT_EQ(app_->shell("ln -s elsewhere " + OnVolume("OrvaUpgradeIndexdb.tgz"), &out), 0) << out;
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/a.opk")).value_or(""), "package a");
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgradePackages/old.opk")));
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgradePackages/packages")));
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
    EXPECT_EQ(app_->readFile(OnVolume("elsewhere/keep")).value_or(""), "not staged");
    EXPECT_FALSE(app_->exists(OnVolume("elsewhere/indexdb.tgz")));
}

// A piece that cannot be moved is logged and the run goes on: the other
// pieces are staged and the update still ends 0. Each staged name is a
// read-only mount here, which neither mv nor the removal of a leftover can
// replace.
TEST_F(Staging, AFailedMoveIsLoggedAndTheRunEndsWell)
{
    Make();
    pkg_->archive(testbed::MakeArchiveContent(64u << 10, ArchiveContent::kFast))
        .packages({{"a.opk", "package a"}})
        .indexdb("index")
        .hdpackImage("pack");
    Build();
    struct Case {
        const char *staged;
        const char *line;
    } cases[] = {
        {"OrvaUpgradePackages", "mv packages to /volume1/OrvaUpgradePackages fail."},
        {"OrvaUpgradeIndexdb.tgz", "mv indexdb.tgz to /volume1/OrvaUpgradeIndexdb.tgz fail."},
        {"OrvaUpgradeOrvahdpackImg.tgz", "mv orvahdpack_img.tgz to /volume1/OrvaUpgradeOrvahdpackImg.tgz fail."},
    };
    for (const Case &c : cases) {
        const std::string target = OnVolume(c.staged);
        const bool folder = std::string(c.staged) == "OrvaUpgradePackages";
        std::string out;
        ASSERT_EQ(
            app_->shell(std::string(folder ? "mkdir -p /tmp/ro/" : "mkdir -p /tmp/ro && touch /tmp/ro/") + c.staged +
                            " && " + (folder ? "mkdir " : "touch ") + target + " && mount --bind /tmp/ro/" + c.staged +
                            " " + target + " && mount -o remount,bind,ro " + target,
                        &out),
            0)
            << out;
    }
    const RunResult r = Run();
    for (const Case &c : cases) app_->shell(std::string("umount ") + OnVolume(c.staged));
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:") << Describe(r);
    const std::vector<int> bar = ProgressValues(r, 'C');
    ASSERT_GE(bar.size(), 3u) << Describe(r);
    EXPECT_EQ(std::vector<int>(bar.end() - 2, bar.end()), (std::vector<int>{70, 100})) << Describe(r);
    for (const Case &c : cases) EXPECT_TRUE(LoggedExactly(r, c.line)) << c.line << "\n" << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Congratulations!! The update has been completed!!")) << Describe(r);
    // The archive was staged; the pieces stay where they were.
    EXPECT_TRUE(app_->exists(OnVolume("OrvaUpgrade.tar")));
    EXPECT_TRUE(app_->exists(InUpdate("packages/a.opk")));
    EXPECT_TRUE(app_->exists(InUpdate("indexdb.tgz")));
    EXPECT_TRUE(app_->exists(InUpdate("orvahdpack_img.tgz")));
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgradePackages/packages")));
}

// The extraction's progress is measured from the growing target once a
// second: for an archive that takes seconds to unpack the bar moves between
// 0 and 70 and never goes back.
TEST_F(Staging, ExtractionProgressIsMeasured)
{
    // Sized so that this machine's xz takes about three seconds.
    uint64_t bytes = 24ull << 20;
    {
        testbed::TempDir tmp("xz-speed");
        std::string error;
        ASSERT_TRUE(
            testbed::WriteXz(tmp / "probe.xz", testbed::MakeArchiveContent(bytes, ArchiveContent::kSlow), &error))
            << error;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(std::system(("/usr/bin/xz -cd " + tmp / "probe.xz" + " > /dev/null").c_str()), 0);
        const double seconds =
            std::max(0.05, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        bytes = std::clamp<uint64_t>(static_cast<uint64_t>(bytes * 3.0 / seconds), 16ull << 20, 400ull << 20);
    }
    const std::string unpacked = testbed::MakeArchiveContent(bytes, ArchiveContent::kSlow);
    Make(bytes + (bytes / 2) + (64ull << 20));
    pkg_->archive(unpacked);
    Build();
    const RunResult r = Run({"-x"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::vector<int> c = ProgressValues(r, 'C');
    ASSERT_GE(c.size(), 3u) << Describe(r);
    EXPECT_EQ(c.front(), 0);
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << Describe(r);
    EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](int v) { return v > 0 && v < 70; })) << Describe(r);
    EXPECT_EQ(c[c.size() - 2], 70);
    EXPECT_EQ(c.back(), 100);
    const auto staged = app_->readFile(OnVolume("OrvaUpgrade.tar"));
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->size(), unpacked.size());
    EXPECT_TRUE(*staged == unpacked);
}

// An extract size of 0 leaves the bar at 0 while unpacking and does not
// fail the run.
TEST_F(Staging, ExtractionWithoutExpectedSize)
{
    Make();
    const std::string unpacked = testbed::MakeArchiveContent(2 << 20, ArchiveContent::kFast);
    pkg_->archive(unpacked).set("extractsize", "0");
    Build();
    const RunResult r = Run({"-x"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    for (int v : ProgressValues(r, 'C')) EXPECT_TRUE(v == 0 || v == 70 || v == 100) << v;
    EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar")) == unpacked);
}

// "createvolume": the two markers and the size line as read, line end
// included.
TEST_F(Staging, CreateVolumeMarkers)
{
    Make();
    pkg_->createVolume("123456\nsecond line\n");
    Build();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    for (const char *marker : {".manutil_install_package", ".assistant_install_create_vol"}) {
        struct stat st {};
        ASSERT_EQ(stat(app_->hostPath(OnVolume(marker)).c_str(), &st), 0) << marker;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // Created with mode 0770, less the umask of the update service.
        EXPECT_EQ(st.st_mode & 07777 & ~0770u, 0u) << marker;
        EXPECT_EQ(st.st_mode & 0700u, 0700u) << marker;
    }
    EXPECT_EQ(app_->readFile(OnVolume(".manutil_volume_size")).value_or("(missing)"), "size=123456\n\n");
}

// The package tool goes on a running 5.1 system only; the post-update
// actions also run for a group update.
TEST_F(Staging, PackageToolRemovedOn51)
{
    for (int minor : {0, 1}) {
        SCOPED_TRACE(minor);
        Make(256ull << 20, minor);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app_->writeFile("/usr/orva/bin/orvapkg", "#!/bin/sh\n", 0755));
        const RunResult r = Run({"-g"});
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(app_->exists("/usr/orva/bin/orvapkg"), minor == 0);
        app_.reset();
    }
}

// The live processes of the appliance (its PID namespace) whose command
// name is comm, with the command name of their parent. Zombies, which the
// appliance's init has yet to reap, are not counted.
std::vector<std::pair<pid_t, std::string>> Processes(pid_t initPid, const std::string &comm)
{
    auto link = [](const std::string &path) {
        char buf[256];
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string ns = link("/proc/" + std::to_string(initPid) + "/ns/pid");
    auto stat = [](pid_t pid, std::string *name, pid_t *ppid) {
        const auto text = testbed::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        if (!text) return false;
        const size_t open = text->find('('), close = text->rfind(')');
        if (open == std::string::npos || close == std::string::npos) return false;
        *name = text->substr(open + 1, close - open - 1);
        *ppid = static_cast<pid_t>(std::atoi(text->c_str() + close + 4));  // ") S ppid"
        return close + 2 < text->size() && (*text)[close + 2] != 'Z';
    };
    std::vector<std::pair<pid_t, std::string>> found;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
    if (!proc) return found;
    while (const dirent *e = readdir(proc.get())) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        std::string name, parentName;
        pid_t ppid = 0, grand = 0;
        if (pid <= 0 || !stat(pid, &name, &ppid) || name != comm) continue;
        if (link("/proc/" + std::to_string(pid) + "/ns/pid") != ns) continue;
        if (!stat(ppid, &parentName, &grand)) parentName.clear();
        found.emplace_back(pid, parentName);
    }
    return found;
}

// The process the updater forked for the extraction: an "updater" whose
// parent is an "updater". 0 when there is none.
pid_t ExtractionChild(pid_t initPid)
{
    for (const auto &[pid, parent] : Processes(initPid, "updater"))
        if (parent == "updater") return pid;
    return 0;
}

// The updater itself. 0 when it is not running.
pid_t Updater(pid_t initPid)
{
    for (const auto &[pid, parent] : Processes(initPid, "updater"))
        if (parent != "updater") return pid;
    return 0;
}

// The power fails: every process of the run ends at once.
void CutTheRun(pid_t initPid)
{
    for (const char *comm : {"updater", "sh", "xz"})
        for (const auto &[pid, parent] : Processes(initPid, comm)) kill(pid, SIGKILL);
}

// An extraction child ended by a signal has not finished its work: the
// polling ends, and the staging fails as for a failed xz.
TEST_F(Staging, ExtractionChildKilledFailsTheStaging)
{
    Make();
    pkg_->archive(testbed::MakeArchiveContent(24ull << 20, ArchiveContent::kSlow));
    Build();
    RunOptions o;
    o.args = {"-x"};
    o.timeoutSeconds = 300;
    int staging = 0;
    pid_t killed = 0;
    o.onProgress = [&](const std::string &record) {
        // The second C record is the extraction's first poll.
        if (record[0] != 'C' || ++staging != 2) return;
        killed = ExtractionChild(app_->initPid());
        if (killed > 0) kill(killed, SIGKILL);
    };
    const RunResult r = app_->run(o);
    ASSERT_GT(killed, 0) << "no extraction child found\n" << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "extraction ended by signal 9")) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgrade.tar")));
}

// A termination request (TERM, INT, HUP) to the updater alone during the
// extraction: the extraction child and xz are stopped, nothing is left under
// a staged or temporary name, and the run ends through its failure path
// with the staging's status, its records and its log lines.
TEST_F(Staging, TerminationDuringExtractionStopsAndRemovesEverything)
{
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        Make();
        if (HasFatalFailure()) return;
        pkg_->archive(testbed::MakeArchiveContent(24ull << 20, ArchiveContent::kSlow))
            .packages({{"a.opk", "package a"}})
            .indexdb("index");
        Build();
        if (HasFatalFailure()) return;
        RunOptions o;
        o.args = {"-x"};
        o.timeoutSeconds = 120;
        int staging = 0;
        pid_t signalled = 0;
        o.onProgress = [&](const std::string &record) {
            if (record[0] != 'C' || ++staging != 2 || !ExtractionChild(app_->initPid())) return;
            signalled = Updater(app_->initPid());
            if (signalled > 0) kill(signalled, signo);
        };
        const RunResult r = app_->run(o);
        ASSERT_GT(signalled, 0) << "no extraction found\n" << Describe(r);
        EXPECT_EQ(r.status, 26) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
        EXPECT_TRUE(LoggedExactly(r, "terminated by signal " + std::to_string(signo) + ": stopping the extraction"))
            << Describe(r);
        EXPECT_TRUE(LoggedExactly(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
        const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
        EXPECT_NE(log.find("Failed to accomplish the update! (errno = 26)\n"), std::string::npos) << log;
        ExpectNothingStaged();
        ExpectNoTemporaryNames();
        EXPECT_TRUE(app_->exists(InUpdate("packages/a.opk")));
        EXPECT_TRUE(app_->exists(InUpdate("indexdb.tgz")));
        // Nothing the run started outlives it. A process killed as the run
        // ends may take a moment to go (under emulation, qemu's threads end
        // one by one); one still there seconds later is a leak.
        for (const char *comm : {"updater", "xz"}) {
            size_t left = Processes(app_->initPid(), comm).size();
            for (int tries = 0; left != 0 && tries < 50; ++tries) {
                usleep(100 * 1000);
                left = Processes(app_->initPid(), comm).size();
            }
            EXPECT_EQ(left, 0u) << comm;
        }
        app_.reset();
    }
}

// The power fails at every second of an extraction, each time followed by a
// rerun: the next boot never finds a partial archive under a staged name,
// and the rerun stages the whole archive. (Each rerun's archive is removed
// again by the next cut run before it unpacks.) The seconds are dealt out
// to kExtractionCutSlices tests (slice k takes the seconds k, k +
// kExtractionCutSlices, ...), each within its own time limit: together they
// cut at every second.
class ExtractionCut : public Staging, public testing::WithParamInterface<int> {};

constexpr int kExtractionCutSlices = 2;

TEST_P(ExtractionCut, AtEverySecondThenRerun)
{
    const std::string unpacked = testbed::MakeArchiveContent(24ull << 20, ArchiveContent::kSlow, 3);
    Make();
    pkg_->archive(unpacked);
    Build();
    int cuts = 0, violations = 0;
    const int from = GetParam() + 1;
    for (int second = from;; second += kExtractionCutSlices) {
        SCOPED_TRACE(second);
        RunOptions o;
        o.args = {"-x"};
        o.timeoutSeconds = 120;
        int polls = 0;
        bool cut = false;
        o.onProgress = [&](const std::string &record) {
            // The first C record is the stage's start, the later ones the
            // extraction's polls, a second apart.
            if (record[0] != 'C' || record.compare(0, 4, "C:70") == 0 || ++polls != second + 1) return;
            CutTheRun(app_->initPid());
            cut = true;
        };
        const RunResult first = app_->run(o);
        if (!cut) {
            ASSERT_EQ(first.status, 0) << Describe(first);
            break;
        }
        ++cuts;
        // What the next boot would find.
        const auto tar = app_->readFile(OnVolume("OrvaUpgrade.tar"));
        const bool partial = tar.has_value() && *tar != unpacked;
        EXPECT_FALSE(partial) << "a partial OrvaUpgrade.tar of " << tar->size() << " bytes";
        EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgrade.tar.gz")));

        const RunResult rerun = Run({"-x"});
        EXPECT_EQ(rerun.status, 0) << Describe(rerun);
        const bool whole = app_->readFile(OnVolume("OrvaUpgrade.tar")) == unpacked;
        EXPECT_TRUE(whole);
        ExpectNoTemporaryNames();
        violations += partial || rerun.status != 0 || !whole;
        ASSERT_LT(second, 60) << "the extraction never ends";
    }
    // Two seconds at least: a cut in each slice.
    EXPECT_GE(cuts, 1) << "the extraction took less than " << from << " seconds";
    std::printf(
        "staging kills: %d cuts at every %d seconds of the extraction from second %d, each followed by a rerun; "
        "%d violations\n",
        cuts, kExtractionCutSlices, from, violations);
}

INSTANTIATE_TEST_SUITE_P(CutExtraction, ExtractionCut, testing::Range(0, kExtractionCutSlices),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Slice" + std::to_string(info.param + 1) + "of" +
                                    std::to_string(kExtractionCutSlices);
                         });

// After a cut extraction, a rerun that moves the archive instead leaves only
// the archive it moved: no partial OrvaUpgrade.tar beside it.
TEST_F(Staging, CutExtractionThenARerunThatMoves)
{
    const std::string unpacked = testbed::MakeArchiveContent(24ull << 20, ArchiveContent::kSlow, 4);
    Make();
    pkg_->archive(unpacked);
    Build();
    const std::string archive = app_->readFile(InUpdate("hda1.tgz")).value_or("");
    RunOptions o;
    o.args = {"-x"};
    o.timeoutSeconds = 120;
    int staging = 0;
    o.onProgress = [&](const std::string &record) {
        if (record[0] == 'C' && ++staging == 3) CutTheRun(app_->initPid());
    };
    const RunResult first = app_->run(o);
    ASSERT_NE(first.status, 0) << Describe(first);
    // Sizes of nothing: the rerun moves the archive.
    SizesOfNothing();
    Build();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Move hda1.tgz to OrvaUpgrade.tar.gz")) << Describe(r);
    EXPECT_FALSE(app_->exists(OnVolume("OrvaUpgrade.tar")));
    EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == archive);
    ExpectNoTemporaryNames();
}

// A moved piece has its only copy under the temporary name until it is
// renamed: a run killed right after mv moved the archive there, and a stop
// request right after the move, both leave the archive where it can still be
// staged (back in the update folder, or staged by the rerun), never deleted.
TEST_F(Staging, AMovedPieceKeepsItsOnlyCopyAcrossAKillAndAStop)
{
    const std::string unpacked = testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 6);
    for (const bool kill : {true, false}) {
        SCOPED_TRACE(kill ? "killed after the move" : "stopped after the move");
        Make();
        if (HasFatalFailure()) return;
        pkg_->archive(unpacked).indexdb("index");
        SizesOfNothing();
        Build();
        if (HasFatalFailure()) return;
        const std::string archive = app_->readFile(InUpdate("hda1.tgz")).value_or("");
        ASSERT_FALSE(archive.empty());
        std::string out;
        if (kill) {
            // mv does its work, then the updater dies before the rename.
            ASSERT_EQ(app_->shell("cp -p /bin/mv /tmp/mv.real", &out), 0) << out;
            ASSERT_TRUE(app_->writeFile("/bin/mv",
                                        "#!/bin/sh\n/tmp/mv.real \"$@\"; rc=$?\np=$PPID\n"
                                        "while [ \"$p\" -gt 1 ]; do\n"
                                        "  case \"$(cat /proc/$p/comm)\" in sh|dash|bash) ;; *) kill -9 $p; exit $rc;; esac\n"
                                        "  p=$(cut -d' ' -f4 /proc/$p/stat)\n"
                                        "done\nexit $rc\n",
                                        0755));
            const RunResult cut = Run();
            ASSERT_NE(cut.status, 0) << Describe(cut);
            ASSERT_EQ(app_->shell("cp -p /tmp/mv.real /bin/mv", &out), 0) << out;
            ASSERT_FALSE(app_->exists(InUpdate("hda1.tgz")));
            ASSERT_TRUE(app_->readFile(OnVolume(".updating.OrvaUpgrade.tar.gz")) == archive);
            const RunResult r = Run();
            ASSERT_EQ(r.status, 0) << Describe(r);
            EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == archive);
            EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
        } else {
            // The stop request arrives as the archive has been moved.
            RunOptions o;
            o.timeoutSeconds = 120;
            o.progressPauses = true;
            o.onProgress = [&](const std::string &record) {
                if (record.rfind("C:70:", 0) != 0) return;
                const pid_t updater = Updater(app_->initPid());
                if (updater > 0) ::kill(updater, SIGTERM);
            };
            const RunResult r = app_->run(o);
            ASSERT_EQ(r.status, 26) << Describe(r);
            ExpectNothingStaged();
            EXPECT_TRUE(app_->readFile(InUpdate("hda1.tgz")) == archive);
            EXPECT_EQ(app_->readFile(InUpdate("indexdb.tgz")).value_or(""), "index");
        }
        ExpectNoTemporaryNames();
        EXPECT_FALSE(app_->exists(OnVolume(".updating.OrvaUpgrade.tar.gz.from")));
        app_.reset();
    }
}

// A run cut once the archive it moved has its staged name (record 'C' 70)
// leaves the package without it: the staged archive is its only copy. A
// rerun that is stopped in its own staging puts it back into the package
// with the rest, and the run after it stages everything again; the record
// of the move is gone once the update has ended.
TEST_F(Staging, AMovedPieceAnEarlierRunStagedGoesBackWhenTheRerunStops)
{
    Make();
    pkg_->archive(testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 7)).indexdb("index");
    SizesOfNothing();
    Build();
    const std::string archive = app_->readFile(InUpdate("hda1.tgz")).value_or("");
    ASSERT_FALSE(archive.empty());
    const auto runSignalledAt = [&](int signo) {
        RunOptions o;
        o.timeoutSeconds = 120;
        o.progressPauses = true;
        bool sent = false;
        o.onProgress = [&](const std::string &record) {
            if (sent || record.rfind("C:70:", 0) != 0) return;
            sent = true;
            if (signo == SIGKILL) {
                CutTheRun(app_->initPid());
            } else if (const pid_t updater = Updater(app_->initPid()); updater > 0) {
                ::kill(updater, signo);
            }
        };
        const RunResult r = app_->run(o);
        EXPECT_TRUE(sent) << Describe(r);
        return r;
    };
    const RunResult cut = runSignalledAt(SIGKILL);
    ASSERT_NE(cut.status, 0) << Describe(cut);
    ASSERT_FALSE(app_->exists(InUpdate("hda1.tgz")));
    ASSERT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == archive);

    const RunResult stopped = runSignalledAt(SIGTERM);
    ASSERT_EQ(stopped.status, 26) << Describe(stopped);
    EXPECT_TRUE(app_->readFile(InUpdate("hda1.tgz")) == archive) << Describe(stopped);
    EXPECT_EQ(app_->readFile(InUpdate("indexdb.tgz")).value_or(""), "index");
    ExpectNothingStaged();
    ExpectNoTemporaryNames();
    EXPECT_FALSE(app_->exists(OnVolume(".updating.OrvaUpgrade.tar.gz.from")));

    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == archive);
    EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
    EXPECT_FALSE(app_->exists(OnVolume(".updating.OrvaUpgrade.tar.gz.from")));
    EXPECT_FALSE(app_->exists(OnVolume(".updating.OrvaUpgradeIndexdb.tgz.from")));
}

// A run cut once its moved archive has its staged name leaves the package
// without it (a run without a flash stage keeps no journal to undo it). A
// second package, started from a folder of its own, stages its archive
// under that name: the first package's archive goes back into its folder
// first, never removed as a leftover while it is its only copy.
TEST_F(Staging, AnotherPackageStagingOverACutRunsMovedArchivePutsItBackFirst)
{
    Make();
    pkg_->archive(testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 8));
    SizesOfNothing();
    Build();
    const std::string first = app_->readFile(InUpdate("hda1.tgz")).value_or("");
    ASSERT_FALSE(first.empty());
    // Nothing but the updater runs at that record: its end is the cut.
    pid_t killed = 0;
    const RunResult cut = testbed::RunSignalledAt(*app_, {}, 120, "C:70:", SIGKILL, &killed);
    ASSERT_GT(killed, 0) << Describe(cut);
    ASSERT_NE(cut.status, 0) << Describe(cut);
    ASSERT_FALSE(app_->exists(InUpdate("hda1.tgz")));
    ASSERT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == first);

    const std::string other = "/volume1/other";
    ASSERT_TRUE(app_->installProgram(testbed::DefaultUpdaterBinary(), other + "/updater"));
    ASSERT_TRUE(app_->writeFile(other + "/noflashupdate", ""));
    PackageBuilder second(app_->hostPath(other));
    second.archive(testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 9))
        .set("extractsize", "0")
        .set("packageextractsize", "0")
        .set("indexdbextractsize", "0")
        .set("orvahdpackimgextractsize", "0");
    std::string error;
    ASSERT_TRUE(second.build(&error)) << error;
    const std::string secondArchive = app_->readFile(other + "/hda1.tgz").value_or("");
    ASSERT_FALSE(secondArchive.empty());
    ASSERT_NE(secondArchive, first);

    RunOptions o2;
    o2.argv0 = other + "/updater";
    o2.timeoutSeconds = 120;
    const RunResult r = app_->run(o2);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(app_->readFile(OnVolume("OrvaUpgrade.tar.gz")) == secondArchive);
    EXPECT_TRUE(app_->readFile(InUpdate("hda1.tgz")) == first) << Describe(r);
    ExpectNoTemporaryNames();
}

// Whatever an earlier run left under a temporary name, or under the staged
// names of the pieces this update carries (a stale archive, a folder under
// an archive's name, a link), is gone before this update stages: the
// archive, moved or extracted, lands as a file under its name and nothing
// else is left beside it.
TEST_F(Staging, LeftoversUnderEveryNameAreRemovedFirst)
{
    const std::string unpacked = testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 5);
    for (const bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "extracted" : "moved");
        Make();
        if (HasFatalFailure()) return;
        pkg_->archive(unpacked).indexdb("index").hdpackImage("pack");
        if (!extract) {
            SizesOfNothing();
        }
        Build();
        if (HasFatalFailure()) return;
        const std::string archive = app_->readFile(InUpdate("hda1.tgz")).value_or("");
        ASSERT_TRUE(app_->writeFile(OnVolume("OrvaUpgrade.tar.gz/inside"), "a folder left under the name"));
        ASSERT_TRUE(app_->writeFile(OnVolume("OrvaUpgrade.tar"), "a partial archive of an earlier run"));
        ASSERT_TRUE(app_->writeFile(OnVolume(".updating.OrvaUpgrade.tar"), "cut short"));
        ASSERT_TRUE(app_->writeFile(OnVolume(".updating.OrvaUpgradePackages/x.opk"), "cut short"));
        ASSERT_TRUE(app_->writeFile(OnVolume("OrvaUpgradePackages/old.opk"), "an earlier update's"));
        ASSERT_TRUE(app_->writeFile(OnVolume("elsewhere/keep"), "not staged"));
        std::string out;
        ASSERT_EQ(app_->shell("ln -s elsewhere " + OnVolume("OrvaUpgradeOrvahdpackImg.tgz"), &out), 0) << out;

        const RunResult r = Run(extract ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << Describe(r);
        struct stat st {};
        const std::string staged = OnVolume(extract ? "OrvaUpgrade.tar" : "OrvaUpgrade.tar.gz");
        ASSERT_EQ(lstat(app_->hostPath(staged).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(app_->readFile(staged) == (extract ? unpacked : archive));
        EXPECT_FALSE(app_->exists(OnVolume(extract ? "OrvaUpgrade.tar.gz" : "OrvaUpgrade.tar")));
        // This update stages no packages: those an earlier one staged stay.
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/old.opk")).value_or(""), "an earlier update's");
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeIndexdb.tgz")).value_or(""), "index");
        EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradeOrvahdpackImg.tgz")).value_or(""), "pack");
        EXPECT_EQ(app_->readFile(OnVolume("elsewhere/keep")).value_or(""), "not staged");
        EXPECT_FALSE(app_->exists(OnVolume("elsewhere/orvahdpack_img.tgz")));
        ExpectNoTemporaryNames();
        app_.reset();
    }
}

// An archive that is not a regular file, or a link out of the update
// folder, is refused before anything is staged, with the staging's status;
// a link that stays inside the folder is staged as the file it leads to.
// Any other piece that is not a regular file (a folder for "packages") is
// left where it is, named in the log, and the run goes on without it: an
// earlier update's piece of that name stays on the volume.
TEST_F(Staging, PiecesThatAreNotRegularFilesAreRefusedOrLeft)
{
    struct Case {
        const char *what;
        const char *make;  // shell command in the update folder
        std::vector<std::string> args;
        const char *left;    // the piece left where it is; nullptr: the archive's case
        const char *staged;  // its staged name
        bool refused;        // the archive refused
    } cases[] = {
        {"hda1.tgz a FIFO, extracted", "rm hda1.tgz && mkfifo hda1.tgz", {"-x"}, nullptr, nullptr, true},
        {"hda1.tgz a FIFO, moved", "rm hda1.tgz && mkfifo hda1.tgz", {}, nullptr, nullptr, true},
        {"hda1.tgz a device", "rm hda1.tgz && mknod hda1.tgz c 1 3", {"-x"}, nullptr, nullptr, true},
        {"hda1.tgz a link out of the folder", "rm hda1.tgz && ln -s /etc/passwd hda1.tgz", {}, nullptr, nullptr, true},
        {"hda1.tgz a link inside the folder",
         "mkdir real && mv hda1.tgz real/ && ln -s real/hda1.tgz hda1.tgz",
         {},
         nullptr,
         nullptr,
         false},
        {"indexdb.tgz a FIFO", "mkfifo indexdb.tgz", {}, "indexdb.tgz", "OrvaUpgradeIndexdb.tgz", false},
        {"orvahdpack_img.tgz a device", "mknod orvahdpack_img.tgz c 1 3", {"-x"}, "orvahdpack_img.tgz",
         "OrvaUpgradeOrvahdpackImg.tgz", false},
        {"packages a link out of the folder", "rm -r packages && ln -s /etc packages", {}, "packages",
         "OrvaUpgradePackages", false},
        {"packages a file", "rm -r packages && echo x > packages", {}, "packages", "OrvaUpgradePackages", false},
        {"orvahdpack_img.tgz a link beside the folder",
         "echo x > ../outside.tgz && ln -s ../outside.tgz orvahdpack_img.tgz",
         {},
         "orvahdpack_img.tgz",
         "OrvaUpgradeOrvahdpackImg.tgz",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        if (HasFatalFailure()) return;
        pkg_->archive(testbed::MakeArchiveContent(1 << 20, ArchiveContent::kFast, 6)).packages({{"a.opk", "a"}});
        SizesOfNothing();
        Build();
        if (HasFatalFailure()) return;
        const std::string archive = app_->readFile(InUpdate("hda1.tgz")).value_or("");
        std::string out;
        ASSERT_EQ(app_->shell(std::string("cd ") + kUpdate + " && " + c.make, &out), 0) << out;
        std::string earlier;
        if (c.left) {
            earlier = OnVolume(c.staged) + (std::string(c.left) == "packages" ? "/old.opk" : "");
            ASSERT_EQ(app_->shell("mkdir -p \"$(dirname '" + earlier + "')\" && echo earlier > '" + earlier + "'", &out),
                      0)
                << out;
        }
        struct stat before {};
        if (c.left) {
            ASSERT_EQ(lstat(app_->hostPath(InUpdate(c.left)).c_str(), &before), 0);
        }
        RunOptions o;
        o.args = c.args;
        o.timeoutSeconds = 30;
        const RunResult r = app_->run(o);
        if (c.refused) {
            EXPECT_EQ(r.status, 26) << Describe(r);
            EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
            EXPECT_TRUE(LoggedContaining(r, ": nothing is staged")) << Describe(r);
            ExpectNothingStaged();
            ExpectNoTemporaryNames();
            app_.reset();
            continue;
        }
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:") << Describe(r);
        struct stat st {};
        const std::string staged = OnVolume(c.args.empty() ? "OrvaUpgrade.tar.gz" : "OrvaUpgrade.tar");
        ASSERT_EQ(lstat(app_->hostPath(staged).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (c.args.empty()) {
            EXPECT_TRUE(app_->readFile(staged) == archive);
        }
        ExpectNoTemporaryNames();
        if (!c.left) {
            app_.reset();
            continue;
        }
        EXPECT_TRUE(LoggedContaining(r, InUpdate(c.left) + " ")) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, ": it is left where it is")) << Describe(r);
        EXPECT_FALSE(LoggedContaining(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
        // The piece is where it was, as it was; the earlier update's stays.
        ASSERT_EQ(lstat(app_->hostPath(InUpdate(c.left)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, before.st_mode);
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(app_->readFile(earlier).value_or(""), "earlier\n");
        // What a link led to is where it was.
        EXPECT_TRUE(app_->exists("/etc/passwd"));
        // The other pieces are staged.
        if (std::string(c.left) != "packages") {
            EXPECT_EQ(app_->readFile(OnVolume("OrvaUpgradePackages/a.opk")).value_or(""), "a");
        }
        app_.reset();
    }
}

class SystemPatch : public Staging {
protected:
    void SetUp() override
    {
        Staging::SetUp();
        if (IsSkipped()) return;
        const std::string why = testbed::Ext2Disk::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        disk_ =
            std::make_unique<testbed::Ext2Disk>(std::map<std::string, std::string>{{"etc/hostname", "appliance\n"}});
        ASSERT_TRUE(disk_->ok()) << disk_->error();
    }
    void TearDown() override
    {
        app_.reset();  // nothing mounted from the disk outlives it
        disk_.reset();
    }

    // The update directory's regular files (VERSION, checksum.orva, the
    // program, the marker) and more up to count; "RedBoot.msys", a folder and
    // a link are never counted.
    std::vector<std::string> PutFiles(int count, const std::string &longName = "")
    {
        std::vector<std::string> names = {"VERSION", "checksum.orva", "noflashupdate", "updater"};
        if (!longName.empty()) names.push_back(longName);
        names.push_back("notes with 'quotes' and $(touch pwned).txt");
        names.push_back(std::string(63, 'n'));
        for (int i = 0; static_cast<int>(names.size()) < count; ++i) names.push_back("patch" + std::to_string(i));
        for (size_t i = 4; i < names.size(); ++i) pkg_->file(names[i], "content of " + names[i]);
        pkg_->file("RedBoot.msys", "boot loader").file("sub/inside", "x").symlink("link", "VERSION");
        // Names with blanks cannot stand in a checksum file, which staging
        // does not read.
        pkg_->only({"noflashupdate"});
        return names;
    }

    // The names under /.orva/patch of the system disk; nullopt when absent.
    std::optional<std::vector<std::string>> Backup()
    {
        std::string out;
        const int rc = app_->shell(
            "mkdir -p /tmp/disk && mount /dev/sda1 /tmp/disk && "
            "{ if [ -d /tmp/disk/.orva/patch ]; then ls -A /tmp/disk/.orva/patch; else echo '(none)'; fi; }; "
            "umount /tmp/disk",
            &out);
        EXPECT_EQ(rc, 0) << out;
        if (out == "(none)\n") return std::nullopt;
        std::vector<std::string> names;
        for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
            names.push_back(out.substr(at, end - at));
        return names;
    }

    bool RootMounted() { return app_->readFile("/proc/mounts").value_or("").find(" /tmpRoot ") != std::string::npos; }

    std::unique_ptr<testbed::Ext2Disk> disk_;
};

TEST_F(SystemPatch, SixteenFilesAreCopied)
{
    Make();
    ASSERT_TRUE(app_->bind(disk_->device(), "/dev/sda1"));
    std::vector<std::string> names = PutFiles(16);
    Build();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "successfully backup image for System Migration in path (/tmpRoot/.orva/patch)."))
        << Describe(r);
    auto copied = Backup();
    ASSERT_TRUE(copied.has_value());
    std::sort(names.begin(), names.end());
    std::sort(copied->begin(), copied->end());
    EXPECT_EQ(*copied, names);
    EXPECT_FALSE(RootMounted());
    EXPECT_FALSE(app_->exists("/pwned"));
    EXPECT_FALSE(app_->exists(InUpdate("pwned")));
}

// An appliance that sets "usbnook" keeps no system patch copy: the
// installed system is neither mounted nor written.
TEST_F(SystemPatch, UsbnookSkipsTheCopy)
{
    Make();
    ASSERT_TRUE(app_->bind(disk_->device(), "/dev/sda1"));
    ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf",
                                std::string("unique=\"") + kUnique + "\"\nsupportraid=\"no\"\nusbnook=\"yes\"\n"));
    PutFiles(4);
    Build();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(LoggedPart(r, "backup image for System Migration")) << Describe(r);
    EXPECT_FALSE(LoggedPart(r, "fail to mount root partition")) << Describe(r);
    EXPECT_FALSE(Backup().has_value());
    EXPECT_FALSE(RootMounted());
}

// Seventeen names, or a name longer than its 63-character entry: the listing
// fails and nothing is copied; the run goes on.
TEST_F(SystemPatch, ListingRefusedCopiesNothing)
{
    struct Case {
        const char *what;
        int count;
        std::string longName;
        const char *line;
    } cases[] = {
        {"seventeen files", 17, "", "not enough space for rgszPathInfo[][]"},
        {"a 64-character name", 16, std::string(64, 'L'), "name too long for rgszPathInfo[][]: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app_->bind(disk_->device(), "/dev/sda1"));
        PutFiles(c.count, c.longName);
        Build();
        if (HasFatalFailure()) return;
        const RunResult r = Run();
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_TRUE(LoggedExactly(r, c.line + c.longName)) << Describe(r);
        EXPECT_TRUE(LoggedExactly(r, "fail to get system patch file names")) << Describe(r);
        EXPECT_FALSE(Backup().has_value());
        EXPECT_FALSE(RootMounted());
        app_.reset();
    }
}

}  // namespace
