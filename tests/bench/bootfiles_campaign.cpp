// Fault campaign over whole normal updates of the boot-file kinds: the USB
// boot partition, UBI volumes with raw NAND copies, and the eMMC boot
// partition with the raw NOR flash.
//
//   bench_bootfiles_campaign [--kinds usb,ubi,emmc] [--cmd-step N] [--device-step N]
//                            [--sample N] [--only once|always|kill] [--disk] [--quiet] [--why]
//
// For each kind one clean normal update (images and staging) gives the fault
// points: every command the run starts (counted by a stand-in put in place
// of each tool in the appliance, testbed/cmdfault), and every erase, write,
// range and FIS request of the kind's flash (the emulator's operation log).
// For each point, on fresh devices:
//   once    that command start, or that device operation, fails once;
//   always  it fails from there on (every later start of the same tool, every
//           later such operation on the device);
//   kill    the updater is killed at that command start (SIGKILL), or the
//           power fails at that device operation; then a reboot (mounts, /tmp
//           and the semaphore gone; disks, volumes and flash kept) and one
//           rerun without faults.
// Every run must end with the kind's devices (boot file system, volume, raw
// partitions, chip) as a whole old or as a whole new: status 0 only with
// every device new; any other status with every device old, or with a
// message file naming what was not restored ("NOT restored") and never that
// text when every device is old; and the rerun after a kill must end 0 with
// every device new. Prints one row per point (--quiet: violations only) and
// a summary line per kind and in all (--why: with the syslog of each run
// that broke a rule); exits 1 on any violation, 77 where the
// appliance cannot be built, 2 on a usage error or when a clean update
// fails. --cmd-step N and --device-step N take every N-th command start and
// device operation (each device's first and last operation always);
// --sample N then keeps N points of each kind, spread evenly (the ctest
// slice). With --disk the data volume, the boot partition, the eMMC disk
// and the UBI volume are disks that lose power (testbed::PowerLossDisk): with
// the flash when its power fails, and at once when the updater is killed, so
// the rerun finds only what the run had made durable.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/boot_partition.h"
#include "testbed/fixture/ext2_disk.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/power_loss_disk.h"
#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/test_data.h"

namespace {

using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::FlashOp;
using testbed::Pattern;
using Files = std::map<std::string, std::string>;

enum class Kind { Usb, Ubi, Emmc };

// --disk: every disk of the appliance loses power in a kill.
bool gDisk = false;
// The points --at picks (numbers as in the whole campaign's table).
std::string gAt;
const char *Name(Kind k) { return k == Kind::Usb ? "usb" : k == Kind::Ubi ? "ubi" : "emmc"; }

// The tools a run may start; those the appliance has are replaced by the
// counting stand-in.
const char *const kTools[] = {
    "/bin/sh",
    "/bin/cp",
    "/bin/mv",
    "/bin/rm",
    "/bin/mkdir",
    "/bin/grep",
    "/bin/sync",
    "/bin/mount",
    "/bin/umount",
    "/bin/tar",
    "/bin/dd",
    "/bin/cat",
    "/bin/chmod",
    "/bin/touch",
    "/bin/ln",
    "/bin/get_key_value",
    "/usr/bin/cksum",
    "/usr/bin/xz",
    "/sbin/sfdisk",
    "/usr/orva/bin/flash_erase",
    "/usr/orva/bin/nandwrite",
    "/usr/orva/bin/nanddump",
    "/sbin/fis",
};

const std::string kSfdisk = "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n";
const std::string kVersion = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";

const Files &OldBootFiles()
{
    static const Files f = {{"zImage", Pattern(20001, 1)},
                            {"rd.gz", Pattern(30003, 2)},
                            {"vendor", Pattern(5005, 3)},
                            {"checksum.orva", "0 0 old 0 0\n"}};
    return f;
}
const Files &PackageImages()
{
    static const Files f = {
        {"zImage", Pattern(24003, 11)}, {"rd.bin", Pattern(26001, 12)}, {"vendor", Pattern(4483, 13)}};
    return f;
}

// The devices of a kind, each as a whole: name -> bytes (a file system as
// its files, name and content, one after another).
using State = std::map<std::string, std::string>;

std::string Flatten(const Files &files)
{
    std::string s;
    for (const auto &[name, content] : files) s += name + '\0' + std::to_string(content.size()) + '\0' + content;
    return s;
}

Files HostTree(const std::string &dir)
{
    Files f;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        f[std::filesystem::relative(it->path(), dir).string()] = s.str();
    }
    return f;
}

// One appliance of a kind on devices and a volume that outlive it.
class Bench {
public:
    explicit Bench(Kind kind) : kind_(kind) {}
    ~Bench()
    {
        boot_.reset();
        app_.reset();
        flash_.reset();
        emmc_.reset();
        ubiDisk_.reset();
        volumeDisk_.reset();
    }

    bool Start(std::string *error)
    {
        cfg_.volumes = {{"/volume1", 0, false, volume_.path()}};
        if (gDisk) {
            volumeDisk_ = std::make_unique<testbed::PowerLossDisk>();
            if (!volumeDisk_->create(volume_ / "volume.img", 64ull << 20, {"mkfs.ext4", "-q", "-F"})) {
                *error = "volume disk: " + volumeDisk_->error();
                return false;
            }
        }
        cfg_.version = kVersion;
        if (kind_ == Kind::Usb) {
            cfg_.dynModule = "1";
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        } else if (kind_ == Kind::Ubi) {
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
            cfg_.procCmdline = "console=ttyS0 skip_uboot_upd\n";
            FlashLayout layout = FlashLayout::UbiNand();
            layout.find("zImage")->content = OldBootFiles().at("zImage");
            layout.find("rd.gz")->content = OldBootFiles().at("rd.gz");
            layout.find("vendor")->content = OldBootFiles().at("vendor");
            flash_ = std::make_unique<FlashEmulator>(layout);
            if (gDisk) {
                // UBIFS survives a cut on its own: a journaled file system
                // stands for it.
                ubiDisk_ = std::make_unique<testbed::Ext2Disk>(OldBootFiles(), 8ull << 20, true, "ext4");
                if (!ubiDisk_->ok()) {
                    *error = "UBI volume disk: " + ubiDisk_->error();
                    return false;
                }
            } else {
                for (const auto &[name, content] : OldBootFiles()) ubi_.write(name, content);
            }
        } else {
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"yes\"\n";
            flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
            emmc_ = std::make_unique<testbed::Ext2Disk>(OldBootFiles(), 8ull << 20, gDisk);
            if (!emmc_->ok()) {
                *error = "eMMC disk: " + emmc_->error();
                return false;
            }
        }
        if (flash_ && !flash_->ok()) {
            *error = "flash: " + flash_->error();
            return false;
        }
        if (flash_) cfg_.procMtd = flash_->procMtd();
        if (!Boot(error)) return false;
        if (gDisk && flash_) {
            for (testbed::PowerLossDisk *d : Disks()) {
                if (!d->followPowerOf(*flash_)) {
                    *error = "a disk cannot follow the flash's power";
                    return false;
                }
            }
        }
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        std::vector<std::string> listed;
        for (const auto &[name, content] : PackageImages()) {
            pkg.file(name, content);
            listed.push_back(name);
        }
        pkg.only(listed);
        pkg.archive(testbed::MakeArchiveContent(64u << 10, testbed::ArchiveContent::kFast));
        if (!pkg.build(error, nullptr)) return false;
        // The package was unpacked long before the run: on the disk already.
        if (gDisk && (!app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater") ||
                      app_->shell("sync -f /volume1") != 0)) {
            *error = "cannot settle the package on the volume's disk";
            return false;
        }
        return true;
    }

    // The disks that lose power (--disk), those the kind has.
    std::vector<testbed::PowerLossDisk *> Disks()
    {
        std::vector<testbed::PowerLossDisk *> d;
        if (volumeDisk_) d.push_back(volumeDisk_.get());
        if (ubiDisk_) d.push_back(ubiDisk_->powerLoss());
        if (emmc_ && emmc_->powerLoss()) d.push_back(emmc_->powerLoss());
        if (boot_ && boot_->powerLoss()) d.push_back(boot_->powerLoss());
        return d;
    }

    // The power fails on every disk now (the updater was just killed).
    bool CutDisks()
    {
        bool ok = true;
        for (testbed::PowerLossDisk *d : Disks()) ok = d->cutNow() && ok;
        return ok;
    }

    bool Boot(std::string *error)
    {
        if (volumeDisk_) cfg_.volumes = {volumeDisk_->asVolume()};
        app_ = std::make_unique<Appliance>(cfg_);
        if (!app_->ok()) {
            *error = "appliance: " + app_->error();
            return false;
        }
        bool ok = app_->writeFile("/etc/testbed/sfdisk.table", kSfdisk) && app_->bind(cmd_.path(), "/run/cmdfault");
        if (flash_) ok = ok && flash_->bindDevices(*app_);
        if (kind_ == Kind::Ubi && ubiDisk_) ok = ok && app_->addUbiVolumeDevice("ubi0:patch", ubiDisk_->device());
        else if (kind_ == Kind::Ubi) ok = ok && app_->bind(ubi_.path(), Appliance::ubiVolumePath("ubi0:patch"));
        if (kind_ == Kind::Emmc) ok = ok && app_->bind(emmc_->device(), "/dev/sda4");
        if (kind_ == Kind::Usb) {
            if (!boot_) {
                boot_ = std::make_unique<testbed::BootPartition>(*app_, "ext2", OldBootFiles(), 16ull << 20,
                                                                 "/dev/orvaboot2", gDisk);
                ok = ok && boot_->ok();
            } else {
                ok = ok && boot_->reboot(*app_);
            }
        }
        if (!ok) {
            *error = "devices: " + app_->error() + (boot_ ? boot_->error() : "");
            return false;
        }
        return WrapTools(error);
    }

    bool Reboot(std::string *error)
    {
        app_.reset();
        // The boot partition's disk comes back in Boot.
        for (testbed::PowerLossDisk *d :
             {volumeDisk_.get(), ubiDisk_ ? ubiDisk_->powerLoss() : nullptr, emmc_ ? emmc_->powerLoss() : nullptr}) {
            if (d && !d->reboot()) {
                *error = "disk reboot: " + d->error();
                return false;
            }
        }
        if (flash_ && !flash_->restart(kind_ == Kind::Emmc)) {
            *error = "flash restart: " + flash_->error();
            return false;
        }
        if (!Boot(error)) return false;
        // The program comes afresh (what the cut left of a copy made during
        // the run is no program).
        return !volumeDisk_ || app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater'") == 0;
    }

    // The stand-in in place of every tool the appliance has; the tools
    // themselves kept under /run/cmdfault/orig.
    bool WrapTools(std::string *error)
    {
        std::string script = "for p in";
        for (const char *t : kTools) script += std::string(" ") + t;
        script +=
            "; do [ -x \"$p\" ] || continue; r=$(readlink -f \"$p\"); echo \"$r\"; "
            "[ -e \"/run/cmdfault/orig$r\" ] && continue; mkdir -p \"/run/cmdfault/orig$(dirname \"$r\")\" && "
            "cp -a \"$r\" \"/run/cmdfault/orig$r\" || exit 1; done";
        std::string out;
        if (app_->shell(script, &out) != 0) {
            *error = "cannot keep the tools: " + out;
            return false;
        }
        std::set<std::string> paths;
        std::istringstream in(out);
        for (std::string p; std::getline(in, p);)
            if (!p.empty()) paths.insert(p);
        // The shell last: the copies above needed it.
        for (bool shell : {false, true}) {
            for (const std::string &p : paths) {
                const bool isShell = p.find("/sh") != std::string::npos || p.find("dash") != std::string::npos ||
                                     p.find("bash") != std::string::npos;
                if (isShell != shell) continue;
                if (!app_->installProgram(testbed::BinDir() + "/cmdfault/cmdfault", p)) {
                    *error = "cannot install the stand-in at " + p;
                    return false;
                }
            }
        }
        return true;
    }

    // mode: "count", "once N", "always N", "kill N".
    testbed::RunResult Run(const std::string &mode)
    {
        cmd_.write("mode", mode + "\n");
        std::filesystem::remove(cmd_ / "count");
        std::filesystem::remove(cmd_ / "log");
        std::filesystem::remove(cmd_ / "always-tool");
        testbed::RunOptions o;
        o.timeoutSeconds = 300;
        testbed::RunResult r = app_->run(o);
        cmd_.write("mode", "count\n");
        return r;
    }

    std::vector<std::string> CommandLog() const
    {
        std::vector<std::string> lines;
        std::ifstream in(cmd_ / "log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    State Devices()
    {
        State s;
        if (kind_ == Kind::Usb) {
            const auto files = boot_->files();
            s["boot"] = files ? Flatten(*files) : "<unreadable>";
        } else if (kind_ == Kind::Ubi) {
            if (ubiDisk_) {
                Files f;
                for (const std::string &n : ubiDisk_->topNames()) f[n] = ubiDisk_->readFile(n).value_or("<unreadable>");
                s["volume"] = Flatten(f);
            } else {
                s["volume"] = Flatten(HostTree(ubi_.path()));
            }
            for (const char *part : {"zImage", "rd.gz", "vendor"}) {
                const testbed::FlashPart *p = flash_->layout().find(part);
                s[part] = flash_->readFlash(p->base, p->size);
            }
        } else {
            std::string out;
            app_->shell("umount /tmp/bootmnt 2>/dev/null; true", &out);
            Files f;
            for (const std::string &n : emmc_->topNames()) f[n] = emmc_->readFile(n).value_or("<unreadable>");
            s["sda4"] = Flatten(f);
            s["chip"] = flash_->readFlash(0xF8000000u, 16u << 20);
        }
        return s;
    }

    std::string Message() { return app_->readFile("/tmp/update.message").value_or(""); }
    FlashEmulator *flash() { return flash_.get(); }

private:
    Kind kind_;
    testbed::TempDir volume_{"campaign-volume"}, cmd_{"campaign-cmd"}, ubi_{"campaign-ubi"};
    testbed::ApplianceConfig cfg_;
    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<testbed::Ext2Disk> emmc_;
    std::unique_ptr<testbed::Ext2Disk> ubiDisk_;          // --disk: the UBI volume
    std::unique_ptr<testbed::PowerLossDisk> volumeDisk_;  // --disk: the data volume
    std::unique_ptr<testbed::BootPartition> boot_;
    std::unique_ptr<Appliance> app_;
};

struct Point {
    bool command = true;  // a command start; else a device operation
    uint64_t n = 0;       // command start number
    FlashOp op = FlashOp::Erase;
    int dev = 0;
    uint64_t k = 0;  // the k-th such operation on the device
    uint64_t bytesBefore = 0, length = 0;
    std::string what;
};

// old, new, mixed (every device old or new), torn (a device neither).
std::string Classify(const State &now, const State &oldState, const State &newState, std::string *which)
{
    bool allOld = true, allNew = true, torn = false;
    for (const auto &[dev, bytes] : now) {
        const bool isOld = bytes == oldState.at(dev), isNew = bytes == newState.at(dev);
        allOld = allOld && isOld;
        allNew = allNew && isNew;
        if (!isOld && !isNew) {
            torn = true;
            *which += (which->empty() ? "" : ",") + dev;
        }
    }
    return allNew ? "new" : allOld ? "old" : torn ? "torn" : "mixed";
}

struct Outcome {
    int status = -1;
    std::string state, which;
    bool notRestored = false;
    bool ran = false;
    std::vector<std::string> syslog;
};

std::string Cell(const Outcome &o)
{
    if (!o.ran) return "-";
    char buf[96];
    snprintf(buf, sizeof buf, "%3d %-5s%s%s%s", o.status, o.state.c_str(), o.which.empty() ? "" : "(", o.which.c_str(),
             o.which.empty() ? "" : ")");
    std::string s = buf;
    if (o.notRestored) s += " named";
    return s;
}

// The verdict on one run: empty, or what is wrong.
std::string Judge(const Outcome &o, bool mustBeNew)
{
    if (mustBeNew) return o.status == 0 && o.state == "new" ? "" : "the rerun did not end 0 with every device new";
    if (o.status == 0) return o.state == "new" ? "" : "ended 0 without every device new";
    if (o.state == "old") return o.notRestored ? "says NOT restored with every device old" : "";
    return o.notRestored ? "" : "ended " + std::to_string(o.status) + " with devices " + o.state + " and no message";
}

std::vector<Point> Points(const std::vector<std::string> &commands, const std::vector<std::string> &oplog, Kind kind,
                          uint64_t cmdStep, uint64_t deviceStep)
{
    std::vector<Point> points;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (cmdStep > 1 && (i + 1) % cmdStep != 1 && i + 1 != commands.size()) continue;
        Point p;
        p.n = i + 1;
        p.what = commands[i].substr(0, 60);
        points.push_back(p);
    }
    if (kind == Kind::Usb) return points;
    std::vector<Point> ops;
    std::map<std::pair<std::string, int>, uint64_t> counts;
    uint64_t programmed = 0;
    for (const std::string &line : oplog) {
        int dev;
        char op[16];
        if (sscanf(line.c_str(), "mtd%d %15s", &dev, op) != 2) continue;
        const std::string name = op;
        Point p;
        p.command = false;
        p.dev = dev;
        p.bytesBefore = programmed;
        p.what = line.substr(0, 60);
        unsigned long long off = 0, len = 0;
        if (name == "erase") p.op = FlashOp::Erase;
        else if (name == "range") p.op = FlashOp::Range;
        else if (name == "fis") p.op = FlashOp::Fis;
        else if (name == "write" && sscanf(line.c_str(), "mtd%*d write %llx %llx", &off, &len) == 2) {
            p.op = FlashOp::Write;
            p.length = len;
            programmed += len;
        } else {
            continue;
        }
        p.k = ++counts[{name, dev}];
        ops.push_back(p);
    }
    std::map<std::pair<int, int>, uint64_t> last;
    for (const Point &p : ops) last[{(int)p.op, p.dev}] = p.k;
    for (const Point &p : ops) {
        if (deviceStep <= 1 || p.k == 1 || p.k == last[{(int)p.op, p.dev}] || p.k % deviceStep == 0)
            points.push_back(p);
    }
    return points;
}

struct Tally {
    size_t points = 0, runs = 0, violations = 0;
    size_t onceNew = 0, onceOld = 0, onceNamed = 0;
    size_t alwaysNew = 0, alwaysOld = 0, alwaysNamed = 0;
    size_t killRepaired = 0;
};

// The campaign over one kind; false when it could not run.
bool Campaign(Kind kind, uint64_t cmdStep, uint64_t deviceStep, size_t sample, const std::string &only, bool quiet,
              bool why, Tally *t)
{
    State oldState, newState;
    std::vector<Point> points;
    {
        Bench b(kind);
        std::string error;
        if (!b.Start(&error)) {
            fprintf(stderr, "%s: %s\n", Name(kind), error.c_str());
            return false;
        }
        oldState = b.Devices();
        if (b.flash()) b.flash()->clearOpLog();
        const testbed::RunResult r = b.Run("count");
        if (r.status != 0) {
            fprintf(stderr, "%s: the clean update ended %d\n", Name(kind), r.status);
            for (const std::string &l : r.syslog) fprintf(stderr, "  %s\n", l.c_str());
            return false;
        }
        newState = b.Devices();
        points = Points(b.CommandLog(), b.flash() ? b.flash()->opLog() : std::vector<std::string>{}, kind, cmdStep,
                        deviceStep);
    }
    // --at: only the points of those numbers (as the table numbers them).
    std::vector<size_t> numbers;
    if (!gAt.empty()) {
        std::vector<size_t> at;
        for (const char *p = gAt.c_str(); *p;) {
            char *end = nullptr;
            const unsigned long long n = strtoull(p, &end, 10);
            if (end == p) break;
            if (n >= 1 && n <= points.size()) at.push_back(static_cast<size_t>(n));
            p = *end == ',' ? end + 1 : end;
        }
        std::vector<Point> kept;
        for (size_t n : at) kept.push_back(points[n - 1]);
        points = kept;
        numbers = at;
    }
    if (sample > 0 && points.size() > sample) {
        std::vector<Point> kept;
        for (size_t i = 0; i < sample; ++i) kept.push_back(points[(2 * i + 1) * points.size() / (2 * sample)]);
        points = kept;
    }
    t->points = points.size();
    printf("%s: %zu fault points\n", Name(kind), points.size());
    printf("%-5s %-4s %-44s | %-22s | %-22s | %-22s | %s\n", "kind", "#", "fault point", "fail once", "fail always",
           "kill + reboot + rerun", "verdict");
    for (size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        Outcome once, always, kill;
        std::vector<std::string> wrong;
        auto finish = [&](Bench &b, const testbed::RunResult &r, Outcome *o) {
            o->ran = true;
            o->status = r.timedOut ? -2 : r.status;
            o->state = Classify(b.Devices(), oldState, newState, &o->which);
            o->notRestored = b.Message().find("NOT restored") != std::string::npos;
            o->syslog = r.syslog;
            ++t->runs;
        };
        for (const char *mode : {"once", "always"}) {
            if (!only.empty() && only != mode) continue;
            const bool isOnce = !strcmp(mode, "once");
            Bench b(kind);
            std::string error;
            if (!b.Start(&error)) {
                fprintf(stderr, "%s: %s\n", Name(kind), error.c_str());
                return false;
            }
            Outcome &o = isOnce ? once : always;
            testbed::RunResult r;
            if (p.command) {
                r = b.Run(std::string(mode) + " " + std::to_string(p.n));
            } else {
                b.flash()->failOp(p.op, p.dev, p.k, 5, isOnce ? 1 : 0);
                r = b.Run("count");
                b.flash()->clearFaults();
            }
            finish(b, r, &o);
            const std::string v = Judge(o, false);
            if (!v.empty()) wrong.push_back(std::string(mode) + ": " + v);
            if (!v.empty() && why)
                for (const std::string &l : o.syslog) wrong.push_back("    " + l);
            size_t &isNew = isOnce ? t->onceNew : t->alwaysNew, &isOld = isOnce ? t->onceOld : t->alwaysOld,
                   &named = isOnce ? t->onceNamed : t->alwaysNamed;
            if (o.status == 0 && o.state == "new") ++isNew;
            else if (o.state == "old") ++isOld;
            else if (o.notRestored) ++named;
        }
        if (only.empty() || only == "kill") {
            Bench b(kind);
            std::string error;
            if (!b.Start(&error)) {
                fprintf(stderr, "%s: %s\n", Name(kind), error.c_str());
                return false;
            }
            testbed::RunResult first;
            if (p.command) {
                first = b.Run("kill " + std::to_string(p.n));
            } else {
                if (p.op == FlashOp::Write)
                    b.flash()->powerCutAfter(p.bytesBefore + std::max<uint64_t>(p.length / 2, 1));
                else b.flash()->powerCutAt(p.op, p.dev, p.k);
                first = b.Run("count");
            }
            ++t->runs;
            // A kill is a power cut for the disks: what the kernel still held
            // for them is gone.
            if (gDisk && !b.CutDisks()) {
                fprintf(stderr, "%s: a disk's power could not be cut\n", Name(kind));
                return false;
            }
            std::string firstState;
            if (first.status == 0) {
                std::string which;
                firstState = Classify(b.Devices(), oldState, newState, &which);
            }
            if (!b.Reboot(&error)) {
                fprintf(stderr, "%s: %s\n", Name(kind), error.c_str());
                return false;
            }
            finish(b, b.Run("count"), &kill);
            std::string v = Judge(kill, true);
            if (first.status == 0 && firstState != "new") v += (v.empty() ? "" : "; ") + std::string("first run 0");
            if (v.empty()) ++t->killRepaired;
            else wrong.push_back("kill: " + v);
            if (!v.empty() && why)
                for (const std::string &l : kill.syslog) wrong.push_back("    " + l);
        }
        t->violations += !wrong.empty();
        if (!quiet || !wrong.empty()) {
            char name[64];
            if (p.command) snprintf(name, sizeof name, "cmd %llu", (unsigned long long)p.n);
            else snprintf(name, sizeof name, "op %s", p.what.c_str());
            std::string point = name;
            if (p.command) point += " " + p.what.substr(p.what.find(' ') + 1);
            printf("%-5s %-4zu %-44.44s | %-22s | %-22s | %-22s | %s\n", Name(kind),
                   numbers.empty() ? i + 1 : numbers[i], point.c_str(), Cell(once).c_str(), Cell(always).c_str(),
                   Cell(kill).c_str(), wrong.empty() ? "ok" : "VIOLATION");
            for (const std::string &w : wrong) printf("        %s\n", w.c_str());
            fflush(stdout);
        }
    }
    printf(
        "%s: %zu fault points, %zu runs: fail once %zu ended 0 new, %zu ended old, %zu named what was not restored; "
        "fail always %zu ended 0 new, %zu ended old, %zu named; kill %zu/%zu repaired by one rerun; %zu violations\n",
        Name(kind), t->points, t->runs, t->onceNew, t->onceOld, t->onceNamed, t->alwaysNew, t->alwaysOld,
        t->alwaysNamed, t->killRepaired, t->points, t->violations);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t cmdStep = 1, deviceStep = 1;
    size_t sample = 0;
    std::string only, kinds = "usb,ubi,emmc";
    bool quiet = false, showWhy = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cmd-step" && i + 1 < argc) cmdStep = strtoull(argv[++i], nullptr, 10);
        else if (a == "--device-step" && i + 1 < argc) deviceStep = strtoull(argv[++i], nullptr, 10);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--sample" && i + 1 < argc) sample = strtoull(argv[++i], nullptr, 10);
        else if (a == "--kinds" && i + 1 < argc) kinds = argv[++i];
        else if (a == "--quiet") quiet = true;
        else if (a == "--why") showWhy = true;
        else if (a == "--disk") gDisk = true;
        else if (a == "--at" && i + 1 < argc) gAt = argv[++i];
        else {
            fprintf(stderr,
                    "usage: %s [--kinds usb,ubi,emmc] [--cmd-step N] [--device-step N] [--sample N] "
                    "[--only once|always|kill] [--at N,N...] [--disk] [--quiet] [--why]\n",
                    argv[0]);
            return 2;
        }
    }
    std::string why = testbed::Unsupported();
    if (why.empty()) why = FlashEmulator::Unsupported();
    if (why.empty()) why = testbed::Ext2Disk::Unsupported();
    if (why.empty()) why = testbed::BootPartition::Unsupported("ext2");
    if (why.empty() && gDisk) why = testbed::PowerLossDisk::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "boot-file campaign: cannot run here: %s\n", why.c_str());
        return 77;
    }
    Tally all;
    std::string summary;
    for (Kind k : {Kind::Usb, Kind::Ubi, Kind::Emmc}) {
        if (("," + kinds + ",").find(std::string(",") + Name(k) + ",") == std::string::npos) continue;
        Tally t;
        if (!Campaign(k, cmdStep, deviceStep, sample, only, quiet, showWhy, &t)) return 2;
        all.points += t.points;
        all.runs += t.runs;
        all.violations += t.violations;
        summary += std::string(summary.empty() ? "" : ", ") + Name(k) + " " + std::to_string(t.violations) + "/" +
                   std::to_string(t.points);
    }
    printf(
        "campaign: %zu fault points (command step %llu, device step %llu), %zu runs; violations by kind (points "
        "with one / points): %s; %zu violations\n",
        all.points, (unsigned long long)cmdStep, (unsigned long long)deviceStep, all.runs, summary.c_str(),
        all.violations);
    return all.violations == 0 ? 0 : 1;
}
