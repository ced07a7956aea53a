// Fault campaign over whole normal updates of the boot-file kinds: the USB
// boot partition, UBI volumes with raw NAND copies, and the eMMC boot
// partition with the raw NOR flash; and, with --seams, the campaign across
// the seams of a whole update on every kind (raw NOR flash too).
//
//   bench_bootfiles_campaign [--kinds usb,ubi,emmc] [--cmd-step N] [--device-step N]
//                            [--sample N] [--only once|always|kill] [--disk] [--quiet] [--why]
//   bench_bootfiles_campaign --seams [--kinds raw,usb,ubi,emmc] [--record-step N] [--reruns same,other,stop,fault]
//                            [--sample N] [--at N,N...] [--slice K/N] [--quiet] [--why]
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
//
// The seam campaign (--seams) cuts a whole update at every progress record
// and judges the runs after it. Every disk loses power (--disk), the
// appliance has a second volume /volume2 with the same package unpacked in
// its update folder, and the package carries the boot loader
// ("RedBoot.msys": the NOR flash's "u-boot" of a USB-boot appliance, the
// NAND's "u-boot" on UBI, the RedBoot partition of the raw chip on raw
// flash and eMMC) and every piece the staging moves or unpacks (archive,
// packages, index database, disk pack image; the archive moved on raw flash
// and USB, unpacked on UBI and eMMC). The kinds: raw (the RedBoot FIS
// chip), usb, ubi, emmc. One clean run gives the progress records; a row is
// a record and a way to rerun. For each row, on fresh devices: the update
// runs until it has written that record, where the power of every disk and
// of the flash fails and the updater is killed; a reboot; then a rerun
//   same    from the same volume (/volume1);
//   other   from the other volume ("-v /volume2", its own package);
//   stop    from the same volume, with a stop request (SIGTERM) as it
//           writes its record number 1 + (R - 1) % (records - 2), R the
//           cut's record;
//   fault   from the same volume with a fault: on odd cut records every
//           flash write from the rerun's first fails (EIO), on even ones
//           the rerun's command start number 1 + 7R % commands and every
//           later start of that tool fail;
// and, unless that rerun ended 0 with the update applied, a final rerun
// without faults from the same volume as the rerun. The judge, after each
// step: a moved piece of either package never without a copy (in the
// update folder, under its staged name or that name's temporary one); after
// a cut at the success record every device new and everything staged; after
// each rerun every device (boot files, raw partitions, loader) whole old or
// whole new, status 0 only with every device new (or every one but the
// loader, where the run logged that it skipped the loader for want of its
// checksum, as the loader's rules say), the archive staged on the
// run's volume (a piece whose move failed stays in the update folder, the
// run going on) and no message of a restore; any other status with every
// device old and nothing staged there, or with a message naming what is not
// restored ("NOT restored", or the loader's "could not be restored"), or,
// where the update had ended new before the rerun, everything left as it
// was and nothing said of a restore;
// "restored completely and verified" only with every device old, "NOT
// restored" never with every device old; the same and other reruns and the
// final rerun must end 0 with the update applied. --record-step N takes
// every N-th record (and the last); --reruns picks the ways to rerun;
// --sample N keeps N rows spread over the records, the rerun ways taken in
// turn; --at N,N... the rows of those numbers; --slice K/N the K-th of N
// parts of the rows (campaign_slice.h). Prints one row per row (--quiet:
// violations only; --why: the runs of a row that broke a rule) and a
// summary line per kind and in all, with the time taken.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include "testbed/fixture/run_checks.h"
#include "testbed/fixture/test_data.h"
#include "campaign_slice.h"

namespace {

using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::FlashOp;
using testbed::Pattern;
using Files = std::map<std::string, std::string>;

enum class Kind { Usb, Ubi, Emmc, Raw };

// --disk: every disk of the appliance loses power in a kill.
bool gDisk = false;
// --seams: the seam campaign's appliance (a second volume, the loader and
// every staged piece in the package).
bool gSeams = false;
// The points --at picks (numbers as in the whole campaign's table).
std::string gAt;
const char *Name(Kind k) { return k == Kind::Usb ? "usb" : k == Kind::Ubi ? "ubi" : k == Kind::Emmc ? "emmc" : "raw"; }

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

// The root file system's archive, unpacked.
const std::string &Archive()
{
    static const std::string a = testbed::MakeArchiveContent(64u << 10, testbed::ArchiveContent::kFast);
    return a;
}

// --seams: the package's boot loader, and the old one of a USB-boot
// appliance's NOR flash (FlashLayout::UsbLoader: "u-boot" at 0x50000).
const std::string &NewLoader()
{
    static const std::string l = Pattern(0x2F123, 22);
    return l;
}
const std::string &UsbOldLoader()
{
    static const std::string l = Pattern(0x28000, 21);
    return l;
}
constexpr uint32_t kUsbLoaderBase = 0x50000, kUsbLoaderSize = 0x40000;

// --seams: the pieces the staging moves beside the archive: the name in
// the package, the staged name on the volume, the file looked at (inside a
// folder) and its content.
struct Piece {
    const char *package, *staged, *inside, *content;
};
const Piece kPieces[] = {
    {"packages", "OrvaUpgradePackages", "/a.opk", "package a"},
    {"indexdb.tgz", "OrvaUpgradeIndexdb.tgz", "", "index database"},
    {"orvahdpack_img.tgz", "OrvaUpgradeOrvahdpackImg.tgz", "", "disk pack image"},
};
// The archive is moved on these kinds (the package's extract sizes add up
// to nothing), unpacked on the others.
bool MovesArchive(Kind k) { return k == Kind::Raw || k == Kind::Usb; }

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
        volume2Disk_.reset();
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
            if (gSeams) {
                volume2Disk_ = std::make_unique<testbed::PowerLossDisk>();
                if (!volume2Disk_->create(volume_ / "volume2.img", 64ull << 20, {"mkfs.ext4", "-q", "-F"})) {
                    *error = "second volume disk: " + volume2Disk_->error();
                    return false;
                }
            }
        }
        cfg_.version = kVersion;
        if (kind_ == Kind::Usb) {
            cfg_.dynModule = "1";
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
            if (gSeams) {
                // The loader in the NOR flash beside the USB boot partition.
                flash_ = std::make_unique<FlashEmulator>(FlashLayout::UsbLoader(UsbOldLoader()));
                cfg_.procCmdline = "console=ttyS0,115200 root=/dev/md0 rw\n";
            }
        } else if (kind_ == Kind::Ubi) {
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
            cfg_.procCmdline = gSeams ? "console=ttyS0\n" : "console=ttyS0 skip_uboot_upd\n";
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
        } else if (kind_ == Kind::Raw) {
            cfg_.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
            flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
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
        if (gSeams) {
            pkg.file("RedBoot.msys", NewLoader());
            listed.push_back("RedBoot.msys");
        }
        pkg.only(listed);
        pkg.archive(Archive());
        if (gSeams) {
            for (const Piece &p : kPieces) {
                const std::string name = p.package;
                if (name == "packages") pkg.packages({{std::string(p.inside + 1), p.content}});
                else if (name == "indexdb.tgz") pkg.indexdb(p.content);
                else pkg.hdpackImage(p.content);
            }
            if (MovesArchive(kind_))
                for (const char *key :
                     {"extractsize", "packageextractsize", "indexdbextractsize", "orvahdpackimgextractsize"})
                    pkg.set(key, "0");
        }
        if (!pkg.build(error, nullptr)) return false;
        // The package was unpacked long before the run: on the disk already.
        if (gDisk && (!app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater") ||
                      app_->shell("sync -f /volume1") != 0)) {
            *error = "cannot settle the package on the volume's disk";
            return false;
        }
        if (gSeams) {
            hda1_ = app_->readFile(app_->updateDir() + "/hda1.tgz").value_or("");
            std::string out;
            if (hda1_.empty() || app_->shell("cp -a /volume1/upd@te /volume2/ && sync -f /volume2", &out) != 0) {
                *error = "cannot unpack the package on the second volume: " + out;
                return false;
            }
        }
        return true;
    }

    // Start(), saying on standard error why it failed.
    bool Started()
    {
        std::string error;
        if (Start(&error)) return true;
        fprintf(stderr, "%s: %s\n", Name(kind_), error.c_str());
        return false;
    }

    // The disks that lose power (--disk), those the kind has.
    std::vector<testbed::PowerLossDisk *> Disks()
    {
        std::vector<testbed::PowerLossDisk *> d;
        if (volumeDisk_) d.push_back(volumeDisk_.get());
        if (volume2Disk_) d.push_back(volume2Disk_.get());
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

    // The power fails now on every disk and on the flash.
    bool CutAll()
    {
        const bool disks = CutDisks();
        return (!flash_ || flash_->cutPowerNow()) && disks;
    }

    bool Boot(std::string *error)
    {
        if (volumeDisk_) cfg_.volumes = {volumeDisk_->asVolume()};
        if (volume2Disk_) cfg_.volumes.push_back(volume2Disk_->asVolume("/volume2"));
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
             {volumeDisk_.get(), volume2Disk_.get(), ubiDisk_ ? ubiDisk_->powerLoss() : nullptr,
              emmc_ ? emmc_->powerLoss() : nullptr}) {
            if (d && !d->reboot()) {
                *error = "disk reboot: " + d->error();
                return false;
            }
        }
        if (flash_ && !flash_->restart(kind_ == Kind::Emmc || kind_ == Kind::Raw)) {
            *error = "flash restart: " + flash_->error();
            return false;
        }
        if (!Boot(error)) return false;
        // The program comes afresh (what the cut left of a copy made during
        // the run is no program).
        return !volumeDisk_ ||
               app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater' /volume2/upd@te/updater") == 0;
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

    // mode: "count", "once N", "always N", "kill N". The package of the
    // update folder on volume, run with "-v volume" unless it is /volume1.
    // onProgress is called with every record the run writes, the run paused
    // there until it returns.
    testbed::RunResult Run(const std::string &mode, const std::string &volume = "/volume1",
                           std::function<void(const std::string &)> onProgress = {})
    {
        cmd_.write("mode", mode + "\n");
        std::filesystem::remove(cmd_ / "count");
        std::filesystem::remove(cmd_ / "log");
        std::filesystem::remove(cmd_ / "always-tool");
        testbed::RunOptions o;
        o.timeoutSeconds = 300;
        if (volume != "/volume1") {
            o.argv0 = volume + "/upd@te/updater";
            o.args = {"-v", volume};
        }
        if (onProgress) {
            o.onProgress = std::move(onProgress);
            o.progressPauses = true;
        }
        // Each run of the seam campaign is judged by its own message: an
        // earlier run's in the same boot is not left for it.
        if (gSeams) app_->shell("rm -f /tmp/update.message");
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
            if (flash_) s["u-boot"] = flash_->readFlash(kUsbLoaderBase, kUsbLoaderSize);
        } else if (kind_ == Kind::Raw) {
            s["chip"] = flash_->readFlash(0xF8000000u, 16u << 20);
        } else if (kind_ == Kind::Ubi) {
            if (ubiDisk_) {
                Files f;
                for (const std::string &n : ubiDisk_->topNames()) f[n] = ubiDisk_->readFile(n).value_or("<unreadable>");
                s["volume"] = Flatten(f);
            } else {
                s["volume"] = Flatten(HostTree(ubi_.path()));
            }
            for (const char *part : {"zImage", "rd.gz", "vendor", "u-boot"}) {
                const testbed::FlashPart *p = flash_->layout().find(part);
                if (gSeams || std::string(part) != "u-boot") s[part] = flash_->readFlash(p->base, p->size);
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
    Appliance &app() { return *app_; }

    // --seams: what the package staged on volume: "whole" (the archive, as
    // moved or unpacked, and every piece), "archive" (the archive whole, not
    // every piece: a piece whose move failed stays in the update folder and
    // the run goes on), "none" (no staged name there) or "part".
    std::string Staging(const std::string &volume)
    {
        const bool moved = MovesArchive(kind_);
        size_t whole = 0, present = 0;
        for (const char *name : {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz"}) present += app_->exists(volume + "/" + name);
        const bool archive = app_->readFile(volume + (moved ? "/OrvaUpgrade.tar.gz" : "/OrvaUpgrade.tar")) ==
                             (moved ? hda1_ : Archive());
        whole += archive;
        for (const Piece &p : kPieces) {
            present += app_->exists(volume + "/" + p.staged);
            whole += app_->readFile(volume + "/" + p.staged + p.inside) == std::string(p.content);
        }
        return whole == 1 + std::size(kPieces) ? "whole" : archive ? "archive" : present == 0 ? "none" : "part";
    }

    // --seams: the moved pieces of the package on volume of which no copy is
    // left (in the update folder, under the staged name or under its
    // temporary name), each after a blank; empty when none is lost.
    std::string LostPieces(const std::string &volume)
    {
        auto somewhere = [&](const std::string &package, const std::string &staged, const std::string &inside,
                             const std::string &content) {
            for (const std::string &path : {volume + "/upd@te/" + package + inside, volume + "/" + staged + inside,
                                            volume + "/.updating." + staged + inside})
                if (app_->readFile(path) == content) return true;
            return false;
        };
        std::string lost;
        if (!somewhere("hda1.tgz", "OrvaUpgrade.tar.gz", "", hda1_)) lost += " hda1.tgz";
        for (const Piece &p : kPieces)
            if (!somewhere(p.package, p.staged, p.inside, p.content)) lost += std::string(" ") + p.package;
        return lost;
    }

private:
    Kind kind_;
    testbed::TempDir volume_{"campaign-volume"}, cmd_{"campaign-cmd"}, ubi_{"campaign-ubi"};
    testbed::ApplianceConfig cfg_;
    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<testbed::Ext2Disk> emmc_;
    std::unique_ptr<testbed::Ext2Disk> ubiDisk_;           // --disk: the UBI volume
    std::unique_ptr<testbed::PowerLossDisk> volumeDisk_;   // --disk: the data volume
    std::unique_ptr<testbed::PowerLossDisk> volume2Disk_;  // --seams: the second volume
    std::string hda1_;                                     // --seams: the package's archive as packed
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

// The numbers --at lists that lie in 1..count, in its order.
std::vector<size_t> AtNumbers(size_t count)
{
    std::vector<size_t> at;
    for (const char *p = gAt.c_str(); *p;) {
        char *end = nullptr;
        const unsigned long long n = strtoull(p, &end, 10);
        if (end == p) break;
        if (n >= 1 && n <= count) at.push_back(static_cast<size_t>(n));
        p = *end == ',' ? end + 1 : end;
    }
    return at;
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
        if (!b.Started()) return false;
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
        const std::vector<size_t> at = AtNumbers(points.size());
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
            if (!b.Started()) return false;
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
            if (!b.Started()) return false;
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

// ---- The seam campaign (--seams) ----

enum class Rerun { Same, Other, Stop, Fault };
const char *Name(Rerun m)
{
    return m == Rerun::Same ? "same" : m == Rerun::Other ? "other" : m == Rerun::Stop ? "stop" : "fault";
}

constexpr const char kRestored[] = "The old system was restored completely and verified.";
constexpr const char kLoaderLost[] = "The boot loader could not be restored.";

// What a step (a cut and the reboot after it, a rerun) left behind.
struct SeamStep {
    bool ran = false;
    int status = -1;
    std::string state, which;  // Classify's
    std::string staging;       // Bench::Staging of the run's volume
    std::string message;       // the message file's text
    std::string lost;          // moved pieces of either package without a copy
    bool loaderSkipped = false;  // only the loader old, the run having logged that it
                                 // skipped it for want of its checksum (the loader's rule)
    testbed::RunResult run;
    bool ClaimsOld() const { return message.find(kRestored) != std::string::npos; }
    bool Names() const
    {
        return message.find("NOT restored") != std::string::npos || message.find(kLoaderLost) != std::string::npos;
    }
    bool Applied() const { return status == 0 && state == "new" && staging == "whole"; }
};

SeamStep Observe(Bench &b, const testbed::RunResult &r, const std::string &volume, const State &oldState,
                 const State &newState)
{
    SeamStep s;
    s.ran = true;
    s.status = r.timedOut ? -2 : r.status;
    s.message = b.Message();
    const State now = b.Devices();
    s.state = Classify(now, oldState, newState, &s.which);
    if (s.state == "mixed") {
        bool onlyLoaderOld = now.count("u-boot") != 0 && now.at("u-boot") == oldState.at("u-boot");
        for (const auto &[dev, bytes] : now)
            if (dev != "u-boot" && bytes != newState.at(dev)) onlyLoaderOld = false;
        const auto logged = [&r](const char *text) {
            for (const std::string &l : r.syslog)
                if (l.find(text) != std::string::npos) return true;
            return false;
        };
        s.loaderSkipped = onlyLoaderOld && logged("Fail to get checksum of") &&
                          logged("Skipping RedBoot.msys due to the checksum matches");
    }
    s.staging = b.Staging(volume);
    for (const char *v : {"/volume1", "/volume2"}) {
        const std::string lost = b.LostPieces(v);
        if (!lost.empty()) s.lost += std::string(" ") + v + ":" + lost;
    }
    s.run = r;
    return s;
}

std::string Devices(const SeamStep &s) { return s.state + (s.which.empty() ? "" : "(" + s.which + ")"); }

// What is wrong with a rerun that ended by itself; mustApply: it had to
// end 0 with the update applied; before: what the rerun found (null: not
// judged against it). A rerun that fails where the update had already
// ended new (every device new, everything staged) and leaves it so, saying
// nothing of a restore, is right: there is nothing mixed to name.
std::vector<std::string> JudgeSeam(const SeamStep &s, bool mustApply, const SeamStep *before = nullptr)
{
    std::vector<std::string> wrong;
    if (!s.lost.empty()) wrong.push_back("the only copy of a moved piece is gone:" + s.lost);
    std::string said = s.message;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (s.status == 0) {
        if (s.state != "new" && !s.loaderSkipped) wrong.push_back("ended 0 with devices " + Devices(s));
        else if (s.staging != "whole" && s.staging != "archive")
            wrong.push_back("ended 0 with every device new and the staging " + s.staging);
        if (s.ClaimsOld() || s.Names()) wrong.push_back("ended 0 saying " + said);
        return wrong;
    }
    const std::string ended = "ended " + std::to_string(s.status);
    if (mustApply) wrong.push_back(ended + ", not 0 with the update applied");
    const bool endedNewBefore =
        before != nullptr && before->state == "new" && (before->staging == "whole" || before->staging == "archive");
    if (!mustApply && endedNewBefore && s.state == "new" && s.staging == before->staging && !s.ClaimsOld() &&
        !s.Names())
        return wrong;
    if (s.ClaimsOld() && s.state != "old") wrong.push_back(ended + " saying " + said + " with devices " + Devices(s));
    if (s.Names() && s.state == "old") wrong.push_back(ended + " saying " + said + " with every device old");
    if (s.state != "old" && !s.Names())
        wrong.push_back(ended + " with devices " + Devices(s) + " and no message naming them");
    if (s.state == "old" && s.staging != "none")
        wrong.push_back(ended + " with every device old and the staging " + s.staging);
    return wrong;
}

std::string StepCell(const SeamStep &s, bool cut = false)
{
    if (!s.ran) return "-";
    std::string cell = cut ? std::string() : std::to_string(s.status) + " ";
    cell += Devices(s) + " staged:" + s.staging;
    if (s.ClaimsOld()) cell += " said-old";
    if (s.Names()) cell += " named";
    return cell;
}

struct SeamTally {
    size_t points = 0, rows = 0, runs = 0, violations = 0;
    size_t applied = 0, endedOld = 0, named = 0;               // how the reruns (before a final one) ended
    std::map<std::string, std::pair<size_t, size_t>> byRerun;  // rows with a violation, rows
};

// The seam campaign over one kind; false when it could not run.
bool SeamCampaign(Kind kind, size_t recordStep, const std::vector<Rerun> &reruns, const std::string &rerunList,
                  size_t sample, const bench::CampaignSlice &slice, bool quiet, bool why, SeamTally *t)
{
    State oldState, newState;
    std::vector<std::string> records;
    size_t commands = 0;
    {
        Bench b(kind);
        if (!b.Started()) return false;
        oldState = b.Devices();
        const testbed::RunResult r = b.Run("count");
        newState = b.Devices();
        const std::string staging = b.Staging("/volume1");
        std::string unchanged;
        for (const auto &[dev, bytes] : newState)
            if (bytes == oldState.at(dev)) unchanged += " " + dev;
        if (r.status != 0 || staging != "whole" || !unchanged.empty()) {
            fprintf(stderr, "%s: the clean update ended %d, the staging %s, unchanged:%s\n%s\n", Name(kind), r.status,
                    staging.c_str(), unchanged.empty() ? " nothing" : unchanged.c_str(), testbed::Describe(r).c_str());
            return false;
        }
        records = r.progress;
        commands = b.CommandLog().size();
    }
    // The rows: every record taken, with every way to rerun.
    struct Row {
        size_t number, record;
        Rerun rerun;
    };
    std::vector<size_t> points;
    for (size_t k = 1; k <= records.size(); ++k)
        if (recordStep <= 1 || k % recordStep == 0 || k == records.size()) points.push_back(k);
    std::vector<Row> rows;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t m = 0; m < reruns.size(); ++m) rows.push_back({rows.size() + 1, points[i], reruns[m]});
    if (!gAt.empty()) {
        std::vector<Row> kept;
        for (size_t n : AtNumbers(rows.size())) kept.push_back(rows[n - 1]);
        rows = kept;
    } else if (sample > 0 && !points.empty()) {
        std::vector<Row> kept;
        for (size_t i = 0; i < sample; ++i) {
            const size_t p = (2 * i + 1) * points.size() / (2 * sample);
            kept.push_back(rows[p * reruns.size() + i % reruns.size()]);
        }
        rows = kept;
    }
    std::set<size_t> cutAt;  // the records this run cuts at
    for (size_t i = 0; i < rows.size(); ++i)
        if (slice.Takes(i)) cutAt.insert(rows[i].record);
    t->points = cutAt.size();
    printf("%s: %zu progress records, %zu cut points, %zu rows%s\n", Name(kind), records.size(), cutAt.size(),
           slice.Count(rows.size()), slice.Text().c_str());
    printf("%-5s %-4s %-14s %-10s | %-34s | %-40s | %-40s | %s\n", "kind", "#", "cut at", "rerun", "after the cut",
           "rerun", "final rerun", "verdict");
    fflush(stdout);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!slice.Takes(i)) continue;
        const Row &row = rows[i];
        std::string label = records[row.record - 1];
        label = label.substr(0, label.find(':', 2));
        Bench b(kind);
        std::string error;
        if (!b.Started()) return false;
        // The run cut at the record: the power of every disk and of the
        // flash fails there and the updater dies.
        size_t seen = 0;
        bool success = false;
        const testbed::RunResult cutRun = b.Run("count", "/volume1", [&](const std::string &record) {
            if (++seen != row.record) return;
            success = !record.empty() && record[0] == 'R';
            b.CutAll();
            const pid_t pid = testbed::UpdaterPid(b.app().initPid());
            if (pid > 0) kill(pid, SIGKILL);
        });
        ++t->runs;
        if (!b.Reboot(&error)) {
            fprintf(stderr, "%s row %zu: %s\n", Name(kind), row.number, error.c_str());
            return false;
        }
        const SeamStep cut = Observe(b, cutRun, "/volume1", oldState, newState);
        std::vector<std::string> wrong;
        if (seen < row.record)
            wrong.push_back("the cut run wrote only " + std::to_string(seen) +
                            " records: not cut where the clean run was");
        if (!cut.lost.empty()) wrong.push_back("after the cut: the only copy of a moved piece is gone:" + cut.lost);
        if (success && (cut.state != "new" || cut.staging != "whole"))
            wrong.push_back("cut after the success record: devices " + Devices(cut) + ", staging " + cut.staging);
        // The rerun.
        const std::string volume = row.rerun == Rerun::Other ? "/volume2" : "/volume1";
        std::string how = Name(row.rerun);
        testbed::RunResult rr;
        if (row.rerun == Rerun::Stop) {
            const size_t at = 1 + (row.record - 1) % (records.size() > 3 ? records.size() - 2 : 1);
            size_t n = 0;
            pid_t sent = 0;
            rr = b.Run("count", volume, [&](const std::string &) {
                if (++n != at || sent > 0) return;
                sent = testbed::UpdaterPid(b.app().initPid());
                if (sent > 0) kill(sent, SIGTERM);
            });
            how = "stop@" + std::to_string(at) + (sent > 0 ? "" : "(none)");
        } else if (row.rerun == Rerun::Fault && row.record % 2 == 1 && b.flash()) {
            how = "flash-eio";
            b.flash()->failOp(FlashOp::Write, -1, 1, EIO, 0);
            rr = b.Run("count", volume);
            b.flash()->clearFaults();
        } else if (row.rerun == Rerun::Fault) {
            const size_t n = 1 + (row.record * 7) % std::max<size_t>(commands, 1);
            how = "cmd" + std::to_string(n);
            rr = b.Run("always " + std::to_string(n), volume);
        } else {
            rr = b.Run("count", volume);
        }
        ++t->runs;
        const SeamStep rerun = Observe(b, rr, volume, oldState, newState);
        for (const std::string &w : JudgeSeam(rerun, row.rerun == Rerun::Same || row.rerun == Rerun::Other, &cut))
            wrong.push_back("rerun: " + w);
        if (rerun.status == 0 && rerun.state == "new") ++t->applied;
        else if (rerun.state == "old") ++t->endedOld;
        else if (rerun.Names()) ++t->named;
        SeamStep last;
        if (!rerun.Applied()) {
            last = Observe(b, b.Run("count", volume), volume, oldState, newState);
            ++t->runs;
            for (const std::string &w : JudgeSeam(last, true)) wrong.push_back("final rerun: " + w);
        }
        const bool bad = !wrong.empty();
        ++t->rows;
        t->violations += bad;
        auto &[withOne, all] = t->byRerun[Name(row.rerun)];
        withOne += bad;
        ++all;
        if (!quiet || bad) {
            printf("%-5s %-4zu %-14s %-10s | %-34s | %-40s | %-40s | %s\n", Name(kind), row.number,
                   (std::to_string(row.record) + " " + label).c_str(), how.c_str(), StepCell(cut, true).c_str(),
                   StepCell(rerun).c_str(), StepCell(last).c_str(), bad ? "VIOLATION" : "ok");
            for (const std::string &w : wrong) printf("        %s\n", w.c_str());
            if (bad)
                printf(
                    "        reproduce: bench_bootfiles_campaign --seams --kinds %s --record-step %zu --reruns %s --at %zu --why\n",
                    Name(kind), recordStep, rerunList.c_str(), row.number);
            if (bad && why) {
                printf("  the rerun:\n%s\n", testbed::Describe(rerun.run).c_str());
                if (last.ran) printf("  the final rerun:\n%s\n", testbed::Describe(last.run).c_str());
            }
            fflush(stdout);
        }
    }
    std::string byRerun;
    for (const auto &[name, counts] : t->byRerun)
        byRerun += (byRerun.empty() ? "" : ", ") + name + " " + std::to_string(counts.first) + "/" +
                   std::to_string(counts.second);
    printf(
        "%s: %zu cut points, %zu rows, %zu runs: reruns ended 0 with the update applied %zu, ended with every device "
        "old %zu, named what was not restored %zu; violations by rerun (rows with one / rows): %s; %zu violations\n",
        Name(kind), t->points, t->rows, t->runs, t->applied, t->endedOld, t->named, byRerun.c_str(), t->violations);
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t cmdStep = 1, deviceStep = 1;
    size_t sample = 0, recordStep = 1;
    std::string only, kinds, rerunList = "same,other,stop,fault";
    bool quiet = false, showWhy = false;
    bench::CampaignSlice slice;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seams") gSeams = gDisk = true;
        else if (a == "--record-step" && i + 1 < argc) recordStep = strtoull(argv[++i], nullptr, 10);
        else if (a == "--reruns" && i + 1 < argc) rerunList = argv[++i];
        else if (a == "--slice" && i + 1 < argc && slice.Parse(argv[i + 1])) ++i;
        else if (a == "--cmd-step" && i + 1 < argc) cmdStep = strtoull(argv[++i], nullptr, 10);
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
                    "[--only once|always|kill] [--at N,N...] [--disk] [--quiet] [--why]\n"
                    "       %s --seams [--kinds raw,usb,ubi,emmc] [--record-step N] [--reruns same,other,stop,fault] "
                    "[--sample N] [--at N,N...] [--slice K/N] [--quiet] [--why]\n",
                    argv[0], argv[0]);
            return 2;
        }
    }
    if (kinds.empty()) kinds = gSeams ? "raw,usb,ubi,emmc" : "usb,ubi,emmc";
    std::vector<Rerun> reruns;
    for (Rerun m : {Rerun::Same, Rerun::Other, Rerun::Stop, Rerun::Fault})
        if (("," + rerunList + ",").find(std::string(",") + Name(m) + ",") != std::string::npos) reruns.push_back(m);
    if (gSeams && reruns.empty()) {
        fprintf(stderr, "%s: --reruns takes same, other, stop and fault\n", argv[0]);
        return 2;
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
    if (gSeams) {
        const auto start = std::chrono::steady_clock::now();
        SeamTally all;
        std::string summary;
        for (Kind k : {Kind::Raw, Kind::Usb, Kind::Ubi, Kind::Emmc}) {
            if (("," + kinds + ",").find(std::string(",") + Name(k) + ",") == std::string::npos) continue;
            SeamTally t;
            if (!SeamCampaign(k, recordStep, reruns, rerunList, sample, slice, quiet, showWhy, &t)) return 2;
            all.points += t.points;
            all.rows += t.rows;
            all.runs += t.runs;
            all.violations += t.violations;
            std::string byRerun;
            for (const auto &[name, counts] : t.byRerun)
                byRerun += " " + name + " " + std::to_string(counts.first) + "/" + std::to_string(counts.second);
            summary += std::string(summary.empty() ? "" : ",") + " " + Name(k) + byRerun;
        }
        const long seconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        printf(
            "seam campaign: %zu cut points (record step %zu%s), %zu rows, %zu runs in %ld s; violations by kind and "
            "rerun (rows with one / rows):%s; %zu violations\n",
            all.points, recordStep, slice.Text().c_str(), all.rows, all.runs, seconds, summary.c_str(), all.violations);
        return all.violations == 0 ? 0 : 1;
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
