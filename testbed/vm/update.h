// One whole update of a kind of boot device in the virtual machine, with
// the suite's package, and the check of what the boot device holds after it:
// what the VM's tests and its power-cut campaign (vm_campaign) share.
//
//   testbed::vm::Update u(testbed::vm::BootDevice::kUbiNand);
//   ASSERT_TRUE(u.prepare(&error)) << error;
//   Boot b = u.machine().boot({});
//   EXPECT_TRUE(u.holds(Update::kNew, &why)) << why;
//
// Raw flash: zImage grows by one block into rd.gz, so the program resizes
// both partitions and rewrites their FIS entries; the check reads the chip
// image and boots once more to see that the kernel's RedBoot parser lists
// exactly the partitions of the FIS directory on the chip. The boot-file
// kinds (USB boot partition, UBI, eMMC): new zImage, rd.bin and vendor
// (with -r the USB boot partition's checksum file is left as it was); the
// check boots once more and sums the boot file system's files (and, on NAND,
// the raw copies in mtd3..5; on USB and eMMC, for the old images, the NOR
// flash is the one before the update).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "machine.h"

namespace testbed::vm {

class Update {
public:
    enum Images { kOld, kNew };
    // spoil: a second checksum line of zImage with a wrong checksum, which
    // the installation copies into a boot file system, whose verification
    // then fails every time (boot-file kinds only).
    explicit Update(BootDevice kind, bool spoil = false);

    Machine &machine() { return machine_; }
    bool prepare(std::string *error);
    // The updater's arguments for this kind's whole update: "-r /volume1"
    // (install without the analysis and the staging), "-g" on eMMC.
    std::vector<std::string> args() const;
    // The machine's plan for a run of this update.
    BootPlan plan() const
    {
        BootPlan p;
        p.args = args();
        return p;
    }
    // Whether the boot device holds the old or the new images, judged from
    // the images and one boot of the machine; what differs in *why.
    bool holds(Images which, std::string *why);
    // NOR flash: the kernel's own RedBoot parser, at the next boot, lists
    // exactly the partitions of the FIS directory on the chip, in flash order.
    bool kernelReadsDirectory(std::string *why);
    // The package's images (file name -> content).
    const std::map<std::string, std::string> &images() const { return images_; }

private:
    bool holdsRawFlash(Images which, std::string *why);
    bool holdsBootFiles(Images which, std::string *why);

    Machine machine_;
    bool spoil_;
    std::map<std::string, std::string> images_;
    std::string checksumText_;
    std::string chipBefore_;
};

}  // namespace testbed::vm
