// The board in a virtual machine: the board's static updater on a 32-bit
// big-endian PowerPC kernel (qemu-system-ppc -M ppce500, built by build.sh
// beside this file) with the kernel's own CFI NOR driver and RedBoot FIS
// parser, the NAND simulator, UBI and UBIFS, ext2, and the real
// mtd-utils and busybox at the paths the appliance keeps them.
//
//   testbed::vm::Machine m(testbed::vm::BootDevice::kRawFlash);
//   m.package().file("zImage", kernel);          // the update package
//   ASSERT_TRUE(m.prepare(&error)) << error;     // images and first boot
//   testbed::vm::Boot b = m.boot({.args = {"-r", "/volume1"}});
//
// Every Machine owns a folder with its images: the NOR flash (qemu's pflash,
// written in place), the NAND's pages and spare bytes (the NAND simulator
// keeps them in the guest's memory: they are written in at boot and dumped
// out at power-off), the data volume /volume1 and the boot disk (virtio
// disks). A boot runs the updater as the appliance's update service does
// (from /volume1/upd@te with the given arguments) and collects its exit
// status, progress records, message file, log and syslog. A termination
// request may be sent to the updater at a progress value. A power cut stops
// the updater's processes at the chosen moment and powers the machine off
// without writing anything back; the next boot() runs on what reached the
// images.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/package_builder.h"

namespace testbed::vm {

// Empty when the machine can boot here; otherwise why not (no qemu, no
// built kernel or initramfs, no static updater), for GTEST_SKIP.
std::string Unavailable();

enum class BootDevice {
    kRawFlash,  // NOR flash with a RedBoot FIS directory (/dev/mtd0..5)
    kUsbBoot,   // the USB boot partition /dev/orvaboot2 (ext2), and the NOR flash
    kUbiNand,   // NAND: the UBI volume "patch", raw zImage, rd.gz, vendor (/dev/mtd3..5)
    kEmmc,      // the eMMC disk /dev/sda: the system volume /dev/sda1 and the boot
                // partition /dev/sda4 (ext2), and the NOR flash
};
const char *Name(BootDevice kind);

// One partition of a FIS directory, as the flash holds it.
struct FisPart {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t size = 0;
    uint32_t dataLength = 0;
    bool operator==(const FisPart &) const = default;
};

// The NOR flash of the board: 16 MiB of 64 KiB blocks at 0xF8000000, its
// FIS directory (big-endian) in the last block.
constexpr uint32_t kNorBase = 0xF8000000u;
constexpr uint32_t kNorSize = 16u << 20;
constexpr uint32_t kNorBlock = 64u << 10;
// The appliance's raw-flash layout; the directory's own entry is named as
// RedBoot names it, "FIS directory".
std::vector<FisPart> RawFlashLayout();
// The FIS directory in a NOR image: the records before the first erased one.
std::vector<FisPart> ReadFisDirectory(const std::string &image);
// Bytes of a NOR image at a FIS address.
std::string ReadNor(const std::string &image, uint32_t address, uint32_t length);
// The partitions /proc/mtd lists ("mtdN: size erasesize "name""), in order.
std::vector<FisPart> ParseProcMtd(const std::string &text);

// What one boot does.
struct BootPlan {
    // Run the updater with these arguments (argv[0] "/volume1/upd@te/updater",
    // working directory "/"); nullopt: boot, inspect and power off.
    std::optional<std::vector<std::string>> args = std::vector<std::string>{"-r", "/volume1"};
    // Power cut once the progress record's value reaches this (any letter
    // but the final 'R' records), the updater's processes stopped there.
    std::optional<int> cutAtProgress;
    // A termination request (SIGTERM to the updater, once) when the progress
    // record's value reaches this (any letter but the final 'R' records);
    // the run goes on to its end.
    std::optional<int> termAtProgress;
    // Power cut this long after the updater started (qemu killed from
    // outside, in the middle of whatever the machine does).
    std::optional<int> cutAfterMs;
    // Shell lines run in the machine just before the updater starts (e.g. a
    // fault: "echo 1 >/proc/sys/kernel/orva_fail_erase", see
    // appliance-kernel.patch).
    std::string before;
    // Shell lines run in the machine after the run (or after boot without
    // one); their output is Boot::inspect.
    std::string inspect;
    int timeoutSeconds = 150;  // a guard against a machine that hangs
};

struct Boot {
    bool booted = false;    // the machine came up and ran the plan
    bool cut = false;       // the power was cut
    bool termed = false;    // the termination request was sent
    bool timedOut = false;  // qemu was killed at the plan's timeout
    std::string error;      // why the boot failed (empty: it did not)
    RunResult run;          // the updater's run (status -1 when cut or not run)
    std::string message;    // /tmp/update.message after the run
    std::string log;        // /var/log/orvaupdate.log after the run
    std::string procMtd;    // /proc/mtd at boot
    std::string inspect;    // the output of the plan's inspect lines
    std::string console;    // the serial console, whole
    double seconds = 0;     // wall time of the boot
};
// For failure messages: the run, the console's tail, the error.
std::string Describe(const Boot &b);

class Machine {
public:
    explicit Machine(BootDevice kind);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    BootDevice kind() const { return kind_; }
    const std::string &dir() const { return dir_; }
    // The update package, written into /volume1/upd@te by prepare().
    PackageBuilder &package() { return *package_; }
    // The boot images before the update (file name -> content): the
    // contents of the raw partitions or boot file system. Set before prepare().
    std::map<std::string, std::string> &oldImages() { return oldImages_; }
    // /etc.defaults/orvainfo.conf lines beyond the kind's own.
    std::string &orvainfo() { return orvainfo_; }

    // Builds the package (its checksum lines in *lines; then edit(dir) may
    // change its files), the images (flash, the volume with the package and
    // the updater, the boot disk) and, for NAND, boots once to format UBI and
    // write the old images.
    bool prepare(std::string *error, std::vector<ChecksumLine> *lines = nullptr,
                 const std::function<bool(const std::string &packageDir)> &edit = {});
    Boot boot(const BootPlan &plan);

    // Image paths.
    std::string norImage() const { return dir_ + "/nor.img"; }
    std::string volumeImage() const { return dir_ + "/volume1.img"; }
    // The USB boot partition; on eMMC the whole disk (an MBR, the system
    // volume in partition 1, the boot partition in partition 4).
    std::string bootDiskImage() const { return dir_ + "/boot.img"; }
    // The flash the kind has (raw flash, USB, eMMC: NOR).
    bool hasNor() const { return kind_ != BootDevice::kUbiNand; }

private:
    BootDevice kind_;
    std::string dir_;
    std::unique_ptr<PackageBuilder> package_;
    std::map<std::string, std::string> oldImages_;
    std::string orvainfo_;
    bool firstBoot_ = true;
};

}  // namespace testbed::vm
