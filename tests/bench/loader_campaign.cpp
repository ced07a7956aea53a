// Fault campaign over the boot loader of a whole update on the simulated
// appliance.
//
//   bench_loader_campaign [--write-step N] [--only once|always|cut]
//                         [--disk [--record-step N]] [--point N] [--slice K/N] [--quiet] [--why]
//
// A device that boots from USB, its loader in the MTD partition "u-boot"
// (mtd2 of the flash emulator): the update installs new boot images, then
// the new loader. The clean run gives the erases and writes of the loader's
// partition; for each of them, on a fresh appliance and chip:
//   once    the operation fails once (EIO): the run must end 0 with the new
//           loader;
//   always  it fails from there on (the restore's requests too): the run
//           must end 0 only with the old or the new loader, and whenever the
//           loader is neither, the message file and the update log must say
//           that it could not be restored;
//   cut     the power fails there; the run goes on against a dead chip (the
//           same rules as "always"), then the power comes back, /tmp is
//           emptied as by a reboot, and one rerun on the same volume must
//           end 0 with the new loader.
// With --disk the data volume and the boot partition are disks that lose
// power with the flash (testbed::PowerLossDisk), and the update is a normal
// one (not -r) whose package also has an archive to stage on the volume: a
// cut is followed by a reboot (the appliance gone with its page cache, /tmp,
// mounts and semaphore; disks and flash kept as the cut left them) and the
// rerun finds only what the run made durable. The rerun must then also leave
// the boot partition as the clean run did and the archive staged. --disk
// adds a power cut of the disks and the flash together at every progress
// record of the clean run (the run paused there; --record-step N: every
// N-th and the last), the staging's included: a run cut after its success
// record must have left all of it new on the disks, and one rerun must end
// 0 with all of it new.
// A loader is judged byte for byte over the whole partition. Prints one
// row per point and a summary line; exits 1 on any violation, 77 where the
// appliance cannot be built, 2 on a usage error or when the clean update
// fails. --write-step N takes only every N-th write (and the first and the
// last). --point N runs only the N-th point of the table, --slice K/N the
// K-th of N slices of the points (campaign_slice.h); --why prints the
// runs of a point that broke a rule (progress, syslog).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/boot_partition.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/power_loss_disk.h"
#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/run_checks.h"
#include "testbed/fixture/test_data.h"
#include "campaign_slice.h"

namespace {

using testbed::FlashOp;
using testbed::Padded;
using testbed::Pattern;

constexpr uint32_t kLoaderBase = 0x50000;
constexpr uint32_t kLoaderSize = 0x40000;
constexpr int kLoaderMtd = 2;
constexpr const char kLoaderLost[] = "The boot loader could not be restored.";

// --disk: the volume and the boot partition lose power with the flash.
bool gDisk = false;

const std::string &OldLoader()
{
    static const std::string loader = Pattern(0x28000, 21);
    return loader;
}
const std::string &NewLoader()
{
    static const std::string loader = Pattern(0x30000, 22);
    return loader;
}

testbed::FlashLayout Layout() { return testbed::FlashLayout::UsbLoader(OldLoader()); }

struct Point {
    FlashOp op;
    std::string opName;
    uint64_t k;         // the k-th such operation on the loader's device
    size_t record = 0;  // --disk: a cut at this progress record instead (from 1)
};

struct Outcome {
    int status = -1;
    std::string loader;     // old, new, mixed
    bool reported = false;  // message file and update log say it is lost
    std::string boot;       // --disk: the boot partition's files, one after another
    bool staged = false;    // --disk: the archive staged on the volume, whole
};

// One USB-boot appliance with its chip, boot partition and package.
class Bench {
public:
    bool Start(std::string *error)
    {
        flash_ = std::make_unique<testbed::FlashEmulator>(Layout());
        if (!flash_->ok()) return Fail(error, "flash: " + flash_->error());
        cfg_.dynModule = "1";
        cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg_.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
        cfg_.procMtd = flash_->procMtd();
        cfg_.procCmdline = "console=ttyS0,115200 root=/dev/md0 rw\n";
        if (gDisk) {
            volumeDisk_ = std::make_unique<testbed::PowerLossDisk>();
            if (!volumeDisk_->create(dir_ / "volume.img", 64ull << 20, {"mkfs.ext4", "-q", "-F"}))
                return Fail(error, "volume disk: " + volumeDisk_->error());
        }
        if (!Boot(error)) return false;
        if (gDisk && (!volumeDisk_->followPowerOf(*flash_) || !boot_->powerLoss()->followPowerOf(*flash_)))
            return Fail(error, "a disk cannot follow the flash's power");
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        pkg.file("zImage", Pattern(50000, 11)).file("rd.bin", Pattern(70000, 12)).file("vendor", Pattern(1200, 13));
        pkg.file("RedBoot.msys", NewLoader());
        pkg.only({"zImage", "rd.bin", "vendor", "RedBoot.msys"});
        if (gDisk) pkg.archive(Archive());
        std::string why;
        if (!pkg.build(&why)) return Fail(error, "package: " + why);
        // The package was unpacked long before the run: on the disk already.
        if (gDisk && (!app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater") ||
                      app_->shell("sync -f /volume1") != 0))
            return Fail(error, "cannot settle the package on the volume's disk");
        flash_->clearOpLog();
        return true;
    }

    ~Bench()
    {
        boot_.reset();
        app_.reset();
        flash_.reset();
        volumeDisk_.reset();
    }

    // --disk: after a cut, the power back as after a reboot: a new appliance
    // on the disks and the chip as the cut left them.
    bool Reboot(std::string *error)
    {
        app_.reset();
        if (!volumeDisk_->reboot()) return Fail(error, "volume disk reboot: " + volumeDisk_->error());
        if (!flash_->restart() || !flash_->clearFaults()) return Fail(error, "flash restart: " + flash_->error());
        if (!Boot(error)) return false;
        // The program comes afresh (what the cut left of a copy made during
        // the run is no program).
        if (app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater'") != 0)
            return Fail(error, "cannot remove the program");
        return true;
    }

    // The whole update: with -r, or (--disk) a normal one that stages the
    // archive. With cutAt, the power of the disks and the flash fails at
    // that progress record; *succeeded tells whether it was the success
    // record.
    testbed::RunResult Run(size_t cutAt = 0, bool *succeeded = nullptr, size_t *records = nullptr)
    {
        testbed::RunOptions o;
        if (!gDisk) o.args = {"-r", "/volume1"};
        o.timeoutSeconds = 300;
        size_t seen = 0;
        o.onProgress = [&](const std::string &record) {
            if (++seen != cutAt) return;
            if (succeeded) *succeeded = !record.empty() && record[0] == 'R';
            CutAll();
        };
        o.progressPauses = cutAt > 0;
        testbed::RunResult r = app_->run(o);
        if (records) *records = seen;
        return r;
    }

    // Every disk and the flash lose power at once.
    void CutAll()
    {
        volumeDisk_->cutNow();
        boot_->powerLoss()->cutNow();
        flash_->cutPowerNow();
    }

    static const std::string &Archive()
    {
        static const std::string unpacked = testbed::MakeArchiveContent(64u << 10, testbed::ArchiveContent::kFast);
        return unpacked;
    }

    // The power comes back; /tmp starts empty, as after a reboot.
    bool PowerBack()
    {
        std::string out;
        return flash_->powerOn() && flash_->clearFaults() &&
               app_->shell("rm -f /tmp/update.message /tmp/update.progress", &out) == 0;
    }

    Outcome Judge(const testbed::RunResult &r) const
    {
        Outcome o;
        o.status = r.timedOut ? -2 : r.status;
        const std::string now = flash_->readFlash(kLoaderBase, kLoaderSize);
        if (now == Padded(NewLoader(), kLoaderSize)) o.loader = "new";
        else if (now == Padded(OldLoader(), kLoaderSize)) o.loader = "old";
        else o.loader = "mixed";
        const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
        const std::string msg = app_->readFile("/tmp/update.message").value_or("");
        o.reported = log.find(kLoaderLost) != std::string::npos && msg.find(kLoaderLost) != std::string::npos;
        if (gDisk) {
            o.staged = app_->readFile("/volume1/OrvaUpgrade.tar") == Archive();
            const auto files = boot_->files();
            if (!files) {
                o.boot = "<unreadable: " + boot_->error() + ">";
            } else {
                for (const auto &[name, content] : *files) o.boot += name + '\0' + content + '\0';
            }
        }
        return o;
    }

    testbed::FlashEmulator &flash() { return *flash_; }

private:
    // The appliance on the chip, the volume and the boot partition (made
    // the first time, rebooted after).
    bool Boot(std::string *error)
    {
        // The volume's disk is on a new loop device after each reboot.
        if (volumeDisk_) cfg_.volumes = {volumeDisk_->asVolume()};
        app_ = std::make_unique<testbed::Appliance>(cfg_);
        if (!app_->ok()) return Fail(error, "appliance: " + app_->error());
        if (!flash_->bindDevices(*app_)) return Fail(error, "cannot bind the flash");
        // The system disk's partitions, for the normal update's analysis.
        if (!app_->writeFile("/etc/testbed/sfdisk.table",
                             "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"))
            return Fail(error, "cannot write the partition table");
        if (boot_) {
            if (!boot_->reboot(*app_)) return Fail(error, "boot partition reboot: " + boot_->error());
            return true;
        }
        boot_ = std::make_unique<testbed::BootPartition>(
            *app_, "ext2",
            std::map<std::string, std::string>{{"zImage", Pattern(20000, 1)},
                                               {"rd.gz", Pattern(30000, 2)},
                                               {"vendor", Pattern(900, 3)},
                                               {"checksum.orva", "old checksum lines\n"}},
            16ull << 20, "/dev/orvaboot2", gDisk);
        if (!boot_->ok()) return Fail(error, "boot partition: " + boot_->error());
        return true;
    }

    static bool Fail(std::string *error, const std::string &why)
    {
        *error = why;
        return false;
    }

    testbed::TempDir dir_{"loader-campaign"};
    testbed::ApplianceConfig cfg_;
    std::unique_ptr<testbed::FlashEmulator> flash_;
    std::unique_ptr<testbed::PowerLossDisk> volumeDisk_;  // --disk: the data volume
    std::unique_ptr<testbed::Appliance> app_;
    std::unique_ptr<testbed::BootPartition> boot_;
};

// Never 0 with a loader that is neither old nor new; never such a loader
// without telling the user.
bool Sound(const Outcome &o) { return o.loader != "mixed" ? true : o.status != 0 && o.reported; }

std::vector<Point> FaultPoints(const std::vector<std::string> &log, uint64_t writeStep)
{
    std::vector<Point> all;
    std::map<std::string, uint64_t> counts;
    for (const std::string &line : log) {
        int dev;
        char op[16];
        if (std::sscanf(line.c_str(), "mtd%d %15s", &dev, op) != 2 || dev != kLoaderMtd) continue;
        const std::string name = op;
        if (name != "erase" && name != "write") continue;
        all.push_back({name == "erase" ? FlashOp::Erase : FlashOp::Write, name, ++counts[name]});
    }
    std::vector<Point> picked;
    for (const Point &p : all) {
        if (p.op != FlashOp::Write || writeStep <= 1 || p.k == 1 || p.k == counts["write"] || p.k % writeStep == 0)
            picked.push_back(p);
    }
    return picked;
}

int Abort(const std::string &error)
{
    std::fprintf(stderr, "loader campaign: %s\n", error.c_str());
    return 2;
}

std::string Cell(const Outcome &o)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%3d %-5s%s", o.status, o.loader.c_str(), o.reported ? " told" : "");
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t writeStep = 1;
    std::string only;
    bool quiet = false, why = false;
    size_t onlyPoint = 0, recordStep = 1;
    bench::CampaignSlice slice;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--write-step" && i + 1 < argc) writeStep = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--quiet") quiet = true;
        else if (a == "--disk") gDisk = true;
        else if (a == "--why") why = true;
        else if (a == "--point" && i + 1 < argc) onlyPoint = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--slice" && i + 1 < argc && slice.Parse(argv[i + 1])) ++i;
        else if (a == "--record-step" && i + 1 < argc) recordStep = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: %s [--write-step N] [--only once|always|cut] [--disk [--record-step N]] [--point N] "
                         "[--slice K/N] [--quiet] [--why]\n",
                         argv[0]);
            return 2;
        }
    }
    std::string unsupported = testbed::Unsupported();
    if (unsupported.empty()) unsupported = testbed::FlashEmulator::Unsupported();
    if (unsupported.empty()) unsupported = testbed::BootPartition::Unsupported("ext2");
    if (unsupported.empty() && gDisk) unsupported = testbed::PowerLossDisk::Unsupported();
    if (!unsupported.empty()) {
        std::fprintf(stderr, "loader campaign: cannot run here: %s\n", unsupported.c_str());
        return 77;
    }

    std::vector<Point> points;
    std::string newBoot;  // --disk: the boot partition the clean run leaves
    {
        Bench b;
        std::string error;
        if (!b.Start(&error)) {
            std::fprintf(stderr, "loader campaign: %s\n", error.c_str());
            return 2;
        }
        size_t records = 0;
        const testbed::RunResult r = b.Run(0, nullptr, &records);
        const Outcome o = b.Judge(r);
        if (r.status != 0 || o.loader != "new" || (gDisk && !o.staged)) {
            std::fprintf(stderr, "loader campaign: the clean update ended %d with the %s loader%s\n%s\n", r.status,
                         o.loader.c_str(), gDisk && !o.staged ? ", the archive not staged" : "",
                         testbed::Describe(r).c_str());
            return 2;
        }
        points = FaultPoints(b.flash().opLog(), writeStep);
        if (gDisk && (only.empty() || only == "cut"))
            for (size_t k = 1; k <= records; ++k)
                if (recordStep <= 1 || k % recordStep == 0 || k == records)
                    points.push_back({FlashOp::Write, "record", 0, k});
        newBoot = o.boot;
        if (gDisk && (newBoot.empty() || newBoot.rfind("<unreadable", 0) == 0))
            return Abort("the boot partition after the clean update: " + newBoot);
    }

    std::printf("%-4s %-18s | %-16s | %-16s | %-16s | %-16s | %s\n", "#", "fault point", "fail once", "fail always",
                "power cut", "rerun", "verdict");
    size_t onceOk = 0, alwaysWhole = 0, alwaysTold = 0, cutOk = 0, recordOk = 0, violations = 0, runs = 0;
    size_t recordPoints = 0;
    for (size_t i = 0; i < points.size(); ++i) recordPoints += slice.Takes(i) && points[i].record > 0;
    const size_t taken = slice.Count(points.size());
    const size_t flashPoints = taken - recordPoints;
    for (size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        if ((onlyPoint && i + 1 != onlyPoint) || !slice.Takes(i)) continue;
        Outcome once, always, cut, rerun;
        testbed::RunResult cutRun, rerunRun;
        std::string error;
        bool ok = true;
        if (p.record == 0 && (only.empty() || only == "once")) {
            Bench b;
            if (!b.Start(&error)) return Abort(error);
            b.flash().failOp(p.op, kLoaderMtd, p.k, EIO, 1);
            once = b.Judge(b.Run());
            ++runs;
            const bool good = once.status == 0 && once.loader == "new";
            onceOk += good;
            ok = ok && good;
        }
        if (p.record == 0 && (only.empty() || only == "always")) {
            Bench b;
            if (!b.Start(&error)) return Abort(error);
            b.flash().failOp(p.op, kLoaderMtd, p.k, EIO, 0);
            always = b.Judge(b.Run());
            ++runs;
            alwaysWhole += always.loader != "mixed";
            alwaysTold += always.loader == "mixed" && always.reported;
            ok = ok && Sound(always);
        }
        bool afterSuccess = true;  // a cut after the success record left all new
        if (only.empty() || only == "cut") {
            Bench b;
            if (!b.Start(&error)) return Abort(error);
            bool succeeded = false;
            if (p.record > 0) {
                cutRun = b.Run(p.record, &succeeded);
            } else {
                b.flash().powerCutAt(p.op, kLoaderMtd, p.k);
                cutRun = b.Run();
            }
            cut = b.Judge(cutRun);
            ++runs;
            if (gDisk ? !b.Reboot(&error) : !b.PowerBack())
                return Abort(gDisk ? error : std::string("the power did not come back"));
            if (succeeded) {
                const Outcome after = b.Judge(testbed::RunResult());
                afterSuccess = after.loader == "new" && after.boot == newBoot && after.staged;
            }
            rerunRun = b.Run();
            rerun = b.Judge(rerunRun);
            ++runs;
            const bool good = Sound(cut) && afterSuccess && rerun.status == 0 && rerun.loader == "new" &&
                              (!gDisk || (rerun.boot == newBoot && rerun.staged));
            (p.record > 0 ? recordOk : cutOk) += good;
            ok = ok && good;
        }
        violations += !ok;
        if (!quiet || !ok) {
            char name[48];
            if (p.record > 0) std::snprintf(name, sizeof name, "record %zu", p.record);
            else
                std::snprintf(name, sizeof name, "mtd%d %s #%llu", kLoaderMtd, p.opName.c_str(),
                              static_cast<unsigned long long>(p.k));
            std::string rerunCell = Cell(rerun);
            if (gDisk && !rerun.boot.empty() && rerun.boot != newBoot) rerunCell += " boot";
            if (gDisk && !rerun.staged) rerunCell += " unstaged";
            if (!afterSuccess) rerunCell += " lost";
            std::printf("%-4zu %-18s | %-16s | %-16s | %-16s | %-16s | %s\n", i + 1, name, Cell(once).c_str(),
                        Cell(always).c_str(), Cell(cut).c_str(), rerunCell.c_str(), ok ? "ok" : "VIOLATION");
            if (why && !ok)
                std::printf("  the cut run:\n%s\n  the rerun:\n%s\n", testbed::Describe(cutRun).c_str(),
                            testbed::Describe(rerunRun).c_str());
            std::fflush(stdout);
        }
    }
    std::string records;
    if (gDisk) {
        records = "; power cut at " + std::to_string(recordOk) + "/" + std::to_string(recordPoints) +
                  " progress records repaired by one rerun (all new where the success record was written)";
    }
    std::printf(
        "loader campaign: %zu fault points (write step %llu%s%s), %zu runs: fail once %zu/%zu ended 0 with the new "
        "loader; fail always %zu left a whole loader, %zu left a broken one and said so; power cut %zu/%zu never "
        "reported good when broken and repaired by one rerun%s; %zu violations\n",
        taken, static_cast<unsigned long long>(writeStep), slice.Text().c_str(),
        gDisk ? ", volume and boot partition on disks that lose power" : "", runs, onceOk, flashPoints, alwaysWhole,
        alwaysTold, cutOk, flashPoints, records.c_str(), violations);
    return violations == 0 ? 0 : 1;
}
