// Shared pieces of the end-to-end tests of the boot-file devices (UBI
// volumes on NAND, eMMC boot partition): image bytes, progress records,
// syslog look-ups and a package builder for the update directory.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "run_checks.h"
#include "test_data.h"

namespace bootfiles {

// Progress values, log matchers and the run description come from the fixture.
using testbed::Describe;
using testbed::LoggedContaining;
using testbed::Pattern;
using testbed::ProgressValues;

// The appliance of a device with the flash: a running 5.0 build 100 system
// (one the update may replace, for runs with the checks) with this
// orvainfo.conf and kernel command line (nullopt: the host's), the flash's
// partitions in /proc/mtd and its devices bound.
inline void StartAppliance(testbed::FlashEmulator &flash, const std::string &orvainfo,
                           std::optional<std::string> cmdline, std::unique_ptr<testbed::Appliance> *app)
{
    testbed::ApplianceConfig cfg;
    cfg.orvainfo = orvainfo;
    cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
    cfg.procMtd = flash.procMtd();
    cfg.procCmdline = std::move(cmdline);
    *app = std::make_unique<testbed::Appliance>(cfg);
    ASSERT_TRUE((*app)->ok()) << (*app)->error();
    ASSERT_TRUE(flash.bindDevices(**app));
}

// Writes the images into the update directory and makes it a package
// (checksum.orva and VERSION with these keys).
inline void MakePackage(testbed::Appliance &app, const std::vector<std::pair<std::string, std::string>> &images,
                        std::vector<testbed::ChecksumLine> *lines,
                        std::vector<std::pair<std::string, std::string>> version = {})
{
    for (const auto &[name, bytes] : images) ASSERT_TRUE(app.writeFile(app.updateDir() + "/" + name, bytes));
    testbed::PackageOptions opts;
    opts.version = std::move(version);
    std::string error;
    ASSERT_TRUE(testbed::BuildPackage(app.hostPath(app.updateDir()), opts, &error, lines)) << error;
}

inline std::string LineOf(const std::vector<testbed::ChecksumLine> &lines, const std::string &name)
{
    for (const auto &l : lines)
        if (l.name == name) return l.text();
    return "";
}

// Whether anything is mounted on the directory inside the appliance.
inline bool Mounted(testbed::Appliance &app, const std::string &dir)
{
    std::string out;
    app.shell("cat /proc/mounts", &out);
    return out.find(" " + dir + " ") != std::string::npos;
}

// The two ways a boot-file sequence ends after mounting its volume and
// before writing anything: a required image missing from the package (19),
// or no image backup folder possible on the volume (15).
struct EarlyEnd {
    const char *what;
    int status;
    const char *line;  // the sequence's message
};

inline void ArrangeEarlyEnd(testbed::Appliance &app, int status)
{
    if (status == 19) {
        ASSERT_EQ(app.shell("rm -f " + app.updateDir() + "/rd.bin"), 0);
        testbed::PackageOptions opts;
        opts.files = {"zImage", "vendor"};
        std::string error;
        ASSERT_TRUE(testbed::BuildPackage(app.hostPath(app.updateDir()), opts, &error)) << error;
    } else {
        ASSERT_TRUE(app.writeFile("/volume1/orvab@ckup", "a file where the backup folder goes"));
    }
}

// Sets the immutable attribute on a file of the ext2 file system on device:
// the file reads as before, but cannot be replaced or removed.
inline bool MakeImmutable(testbed::Appliance &app, const std::string &device, const std::string &name)
{
    std::string out;
    const int rc = app.shell("mkdir -p /tmp/immutable && mount -t ext2 " + device +
                                 " /tmp/immutable && chattr +i /tmp/immutable/" + name +
                                 "; rc=$?; umount /tmp/immutable; exit $rc",
                             &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

// Replaces the tool at path inside the appliance with a script that runs
// action (shell commands) at the tool's nth run, then the real tool as every
// other time.
inline void InterceptToolRun(testbed::Appliance &app, const std::string &path, int nth, const std::string &action)
{
    const std::string real = "/run/killer." + std::to_string(std::hash<std::string>{}(path)) + ".real";
    std::string out;
    ASSERT_EQ(app.shell("cp -p " + path + " " + real, &out), 0) << out;
    const std::string script =
        "#!/bin/sh\n"
        "n=$(cat /run/killer.count 2>/dev/null || echo 0); n=$((n+1)); echo $n >/run/killer.count\n"
        "if [ \"$n\" = \"" +
        std::to_string(nth) + "\" ]; then\n" + action + "\nfi\nexec " + real + " \"$@\"\n";
    ASSERT_TRUE(app.writeFile(path, script, 0755));
}

// Kills the updater (the first ancestor of the tool that is not a shell) at
// the tool's nth run: a run cut at a chosen step.
inline void KillUpdaterAtRun(testbed::Appliance &app, const std::string &path, int nth)
{
    InterceptToolRun(app, path, nth,
                     "  p=$PPID\n"
                     "  while [ \"$p\" -gt 1 ]; do\n"
                     "    case \"$(cat /proc/$p/comm)\" in sh|dash|bash) ;; *) kill -9 $p; exit 1;; esac\n"
                     "    p=$(cut -d' ' -f4 /proc/$p/stat)\n"
                     "  done");
}

// Whether the run was killed (by SIGKILL; under emulation the stand-in
// reports the emulator's death as 128 + 9).
inline bool WasKilled(const testbed::RunResult &r) { return r.termSignal == SIGKILL || r.status == 128 + SIGKILL; }

// A run that is to be killed (its mounts stay).
inline testbed::RunResult RunKilled(testbed::Appliance &app, std::vector<std::string> args)
{
    testbed::RunOptions o;
    o.args = std::move(args);
    o.timeoutSeconds = 300;
    return app.run(o);
}

// A run whose updater gets the signal as it writes the progress record
// that starts with the given text (once); the signal must have been sent.
inline testbed::RunResult RunSignalledAtRecord(testbed::Appliance &app, const std::string &record, int signo)
{
    pid_t signalled = 0;
    testbed::RunResult r = testbed::RunSignalledAt(app, {}, 300, record, signo, &signalled);
    EXPECT_GT(signalled, 0) << Describe(r);
    return r;
}

// A run that ends by itself: it leaves nothing mounted at /tmp/bootmnt,
// where it mounts what (for the message).
inline testbed::RunResult RunToTheEnd(testbed::Appliance &app, std::vector<std::string> args, const char *what)
{
    testbed::RunResult r = RunKilled(app, std::move(args));
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(Mounted(app, "/tmp/bootmnt")) << what << " stayed mounted";
    return r;
}

// Puts back the tools KillUpdaterAtRun replaced; whatever the killed run
// left in the appliance (its mount at /tmp/bootmnt, /tmp) stays, as for a
// rerun in the same boot.
inline void PutBackTools(testbed::Appliance &app, const std::vector<std::string> &tools)
{
    std::string out;
    for (const std::string &t : tools) {
        const std::string real = "/run/killer." + std::to_string(std::hash<std::string>{}(t)) + ".real";
        ASSERT_EQ(app.shell("cp -p " + real + " " + t + " && rm -f " + real, &out), 0) << out;
    }
    app.shell("rm -f /run/killer.count", &out);
}

// Puts back the tools KillUpdaterAtRun replaced, then does what a reboot
// does to a killed run's leftovers: the mount at /tmp/bootmnt and /tmp are
// gone (the disks, volumes and flash stay).
inline void RebootAfterKill(testbed::Appliance &app, const std::vector<std::string> &tools)
{
    PutBackTools(app, tools);
    if (testing::Test::HasFatalFailure()) return;
    std::string out;
    app.shell("while umount /tmp/bootmnt 2>/dev/null; do :; done; rm -rf /tmp/*", &out);
}

// How many file systems are mounted on the directory inside the appliance.
inline int MountsOn(testbed::Appliance &app, const std::string &dir)
{
    std::string out;
    app.shell("cat /proc/mounts", &out);
    int n = 0;
    for (size_t at = out.find(" " + dir + " "); at != std::string::npos; at = out.find(" " + dir + " ", at + 1)) ++n;
    return n;
}

// A point at which a run is killed: the tool's nth run.
struct ToolRun {
    const char *tool;
    int nth;
    std::string Name() const { return std::string(tool) + " run " + std::to_string(nth); }
};

// The updater killed at the tool's nth run with the boot file system
// mounted, then a rerun in the same boot: the killed run leaves the recovery
// record on the volume and its mount at /tmp/bootmnt; with the tool put
// back, the rerun (the fixture's run, with the same arguments) ends 0 and
// leaves nothing mounted there.
inline void KillThenRerunInTheSameBoot(testbed::Appliance &app, const std::string &tool, int nth,
                                       const std::vector<std::string> &args,
                                       const std::function<testbed::RunResult(std::vector<std::string>)> &rerun)
{
    KillUpdaterAtRun(app, tool, nth);
    if (testing::Test::HasFatalFailure()) return;
    const testbed::RunResult killed = RunKilled(app, args);
    ASSERT_TRUE(WasKilled(killed)) << Describe(killed);
    ASSERT_TRUE(testbed::JournalHas(app, "boot-files"));
    ASSERT_EQ(MountsOn(app, "/tmp/bootmnt"), 1) << "the dead run's mount is gone";
    PutBackTools(app, {tool});
    if (testing::Test::HasFatalFailure()) return;
    const testbed::RunResult r = rerun(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(MountsOn(app, "/tmp/bootmnt"), 0);
}

// How a package's kernel can be unfit to install, made with a shell command
// in the update directory after the package was built.
struct BadImage {
    const char *what;
    const char *command;
};
inline const BadImage kBadKernels[] = {
    {"half a kernel", "head -c 60000 zImage > z && mv z zImage"},
    {"a FIFO", "rm zImage && mkfifo zImage"},
    {"a link to another file", "rm zImage && ln -s /etc/passwd zImage"},
    {"a line of another name only", "sed -i 's/ zImage/ ZIMAGE/' checksum.orva"},
    {"an empty kernel under a line that says so",
     ": > zImage && sed -i '/ zImage /d' checksum.orva && set -- $(/usr/bin/cksum -o 3 zImage) && "
     "echo \"$1 $2 zImage 0 2767\" >> checksum.orva"},
    {"two lines of the kernel that disagree", "sed -n '/ zImage /s/^[0-9]*/1/p' checksum.orva >> checksum.orva"},
};

// Makes the package's kernel unfit as bad says (the package is rebuilt
// first, the kernel removed before: nothing is written through a link).
inline void SpoilKernel(testbed::Appliance &app, const std::vector<std::pair<std::string, std::string>> &images,
                        std::vector<testbed::ChecksumLine> *lines, const BadImage &bad)
{
    ASSERT_EQ(app.shell("rm -f " + app.updateDir() + "/zImage"), 0);
    MakePackage(app, images, lines);
    std::string out;
    ASSERT_EQ(app.shell("cd " + app.updateDir() + " && " + bad.command, &out), 0) << out;
}

// Whether the flash emulator's operation log has no erase and no write.
inline void ExpectNoFlashChange(const std::vector<std::string> &ops)
{
    for (const std::string &op : ops) {
        EXPECT_EQ(op.find(" write "), std::string::npos) << op;
        EXPECT_EQ(op.find(" erase "), std::string::npos) << op;
    }
}

// The pieces a normal update stages on the volume, added to the package in
// the update directory (whose checksum file and VERSION are written again;
// the images' lines stay as they were).
struct StagedPieces {
    std::string unpacked;  // what "hda1.tgz" unpacks to
};

inline void AddStagedPieces(testbed::Appliance &app, StagedPieces *pieces, bool createVolume,
                            std::vector<testbed::ChecksumLine> *lines)
{
    pieces->unpacked = testbed::MakeArchiveContent(3 << 20, testbed::ArchiveContent::kFast, 9);
    testbed::PackageBuilder pkg(app.hostPath(app.updateDir()));
    pkg.archive(pieces->unpacked).packages({{"a.opk", "package a"}}).indexdb("index database").hdpackImage("pack");
    if (createVolume) pkg.createVolume("2048\n");
    std::string error;
    ASSERT_TRUE(pkg.build(&error, lines)) << error;
}

// The boot files after the package's three images were installed over
// before: the images under the names the package gives them, and the
// checksum file rebuilt from the package's lines of the images, by file name.
inline std::map<std::string, std::string> WithNewImages(std::map<std::string, std::string> files,
                                                        const std::vector<testbed::ChecksumLine> &lines,
                                                        const std::string &kernel, const std::string &ramdisk,
                                                        const std::string &vendor)
{
    files["zImage"] = kernel;
    files["rd.bin"] = ramdisk;
    files["vendor"] = vendor;
    files["checksum.orva"] = LineOf(lines, "zImage") + LineOf(lines, "rd.bin") + LineOf(lines, "vendor");
    return files;
}

// The top of the volume after a normal update staged everything, and after
// the staging was undone: the backup of the boot images and the update
// directory stay.
inline const std::vector<std::string> kStagedVolume = {".assistant_install_create_vol",
                                                       ".manutil_install_package",
                                                       ".manutil_volume_size",
                                                       "OrvaUpgrade.tar",
                                                       "OrvaUpgradeIndexdb.tgz",
                                                       "OrvaUpgradeOrvahdpackImg.tgz",
                                                       "OrvaUpgradePackages",
                                                       "orvab@ckup",
                                                       "upd@te"};
inline const std::vector<std::string> kUnstagedVolume = {"orvab@ckup", "upd@te"};

// The names at the top of the volume, sorted.
inline std::vector<std::string> VolumeEntries(testbed::Appliance &app, const std::string &volume = "/volume1")
{
    return testbed::DirectoryEntries(app, volume);
}

// After a finished normal update: the archive unpacked, the pieces moved,
// the volume-creation markers; the staging bar from 0 up to 70, then 100.
inline void ExpectStaged(testbed::Appliance &app, const testbed::RunResult &r, const StagedPieces &pieces)
{
    const std::vector<int> c = ProgressValues(r, 'C');
    ASSERT_GE(c.size(), 3u) << Describe(r);
    EXPECT_EQ(c.front(), 0);
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << Describe(r);
    EXPECT_EQ(std::vector<int>(c.end() - 2, c.end()), (std::vector<int>{70, 100})) << Describe(r);
    EXPECT_TRUE(app.readFile("/volume1/OrvaUpgrade.tar") == pieces.unpacked);
    EXPECT_EQ(app.readFile("/volume1/OrvaUpgradePackages/a.opk").value_or(""), "package a");
    EXPECT_EQ(app.readFile("/volume1/OrvaUpgradeIndexdb.tgz").value_or(""), "index database");
    EXPECT_EQ(app.readFile("/volume1/OrvaUpgradeOrvahdpackImg.tgz").value_or(""), "pack");
    EXPECT_EQ(app.readFile("/volume1/.manutil_volume_size").value_or(""), "size=2048\n\n");
    EXPECT_TRUE(app.exists("/volume1/.manutil_install_package"));
    EXPECT_TRUE(app.exists("/volume1/.assistant_install_create_vol"));
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:") << Describe(r);
}

}  // namespace bootfiles
