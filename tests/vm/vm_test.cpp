// The board's static updater in the virtual machine (testbed/vm): a real
// big-endian kernel's MTD, RedBoot parser, NAND simulator, UBI, UBIFS and
// ext2, and the real mtd-utils and busybox at the appliance's paths. On every
// kind of boot device: a whole update, a failed one rolled back (on eMMC
// also one that fails once both devices were written), and power cuts
// followed by a reboot and a rerun.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/fixture/run_checks.h"
#include "testbed/vm/machine.h"
#include "testbed/vm/update.h"

namespace {

using testbed::vm::Boot;
using testbed::vm::BootDevice;
using testbed::vm::BootPlan;
using testbed::vm::Update;

// A kind of boot device, and a progress value to cut the power at (0: none).
struct Case {
    BootDevice kind;
    int cut = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << testbed::vm::Name(c.kind);
    if (c.cut) *os << " cut at " << c.cut;
}

std::string CaseName(const testing::TestParamInfo<Case> &info)
{
    std::string n = testbed::vm::Name(info.param.kind);
    if (info.param.cut) n += "_cut_at_" + std::to_string(info.param.cut);
    return n;
}

class Vm : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const std::string why = testbed::vm::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void Start(bool spoil = false)
    {
        u_ = std::make_unique<Update>(GetParam().kind, spoil);
        std::string error;
        ASSERT_TRUE(u_->prepare(&error)) << error;
    }

    Boot Run() { return Run(u_->plan()); }
    Boot Run(const BootPlan &plan)
    {
        Boot b = u_->machine().boot(plan);
        EXPECT_TRUE(b.error.empty()) << Describe(b);
        return b;
    }

    void ExpectHolds(Update::Images which)
    {
        std::string why;
        EXPECT_TRUE(u_->holds(which, &why)) << why;
    }

    std::unique_ptr<Update> u_;
};

// A whole update: exit status 0, the last progress record, the new images;
// on raw flash the kernel at the next boot reads the FIS directory the
// program rewrote (and at this boot it read the old one).
TEST_P(Vm, WholeUpdate)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const Boot b = Run();
    ASSERT_EQ(b.run.status, 0) << Describe(b);
    EXPECT_EQ(b.run.finalProgress.substr(0, 4), "R:0:") << Describe(b);
    if (GetParam().kind == BootDevice::kRawFlash) {
        const auto old = testbed::vm::ParseProcMtd(b.procMtd);
        ASSERT_EQ(old.size(), 6u) << b.procMtd;
        EXPECT_EQ(old[1].name, "zImage");
        EXPECT_EQ(old[1].size, 0x200000u);
        EXPECT_TRUE(testbed::LoggedContaining(b.run, "NEED RESIZE THE PARTITION")) << Describe(b);
    }
    ExpectHolds(Update::kNew);
}

class VmFail : public Vm {};

// A failed update rolls back to the old images. Raw flash: after the resize
// of zImage and rd.gz (partition ranges and FIS entries changed), the first
// twelve erase requests fail (the kernel's fault switch): the four erase
// requests of each of zImage's three attempts; the rollback must bring back
// the old directory, which the kernel then reads, and a rerun without the
// fault updates. UBI: the erase of zImage's raw copy fails. USB boot
// partition: a termination request once the installation has begun (the
// program takes it once the images are installed, or after the pause before
// their verification), so the partition is rolled back and the run ends with
// 26. eMMC: without the checksum file's update (-r) the verification of the
// installed partition fails, the partition is restored and the run ends
// with 21 before the raw flash is written. On USB and eMMC the NOR flash
// stays as it was.
TEST_P(VmFail, FailedUpdateRollsBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    BootPlan plan = u_->plan();
    int status = 0;            // the exit status the program gives (0: any failure)
    std::string finalProgress;  // and its final progress record's start
    switch (GetParam().kind) {
    case BootDevice::kRawFlash:
        plan.before = "echo 12 >/proc/sys/kernel/orva_fail_erase_count; echo 1 >/proc/sys/kernel/orva_fail_erase";
        break;
    case BootDevice::kUbiNand:
        // mtd-utils' flash_erase asks for the whole device first and then
        // block by block: the one and the four of zImage's raw copy fail.
        plan.before = "echo 5 >/proc/sys/kernel/orva_fail_erase_count; echo 1 >/proc/sys/kernel/orva_fail_erase";
        break;
    case BootDevice::kUsbBoot:
        plan.termAtProgress = 40;
        status = 26;
        finalProgress = "P:-26:";
        break;
    case BootDevice::kEmmc:
        plan.args = std::vector<std::string>{"-r", "/volume1"};
        status = 21;
        finalProgress = "P:-21:";
        break;
    }
    const Boot b = Run(plan);
    if (status != 0) {
        EXPECT_EQ(b.run.status, status) << Describe(b);
        EXPECT_EQ(b.run.finalProgress.substr(0, finalProgress.size()), finalProgress) << Describe(b);
    } else {
        EXPECT_NE(b.run.status, 0) << Describe(b);
        EXPECT_NE(b.run.status, -1) << Describe(b);
    }
    if (plan.termAtProgress) {
        EXPECT_TRUE(b.termed) << Describe(b);
        EXPECT_TRUE(testbed::LoggedContaining(b.run, "terminated by signal 15: the update is stopped")) << Describe(b);
    }
    if (GetParam().kind == BootDevice::kEmmc) {
        EXPECT_TRUE(testbed::LoggedContaining(b.run, "failed to verify images")) << Describe(b);
    }
    ExpectHolds(Update::kOld);
    if (GetParam().kind != BootDevice::kRawFlash) return;
    const Boot again = Run();
    ASSERT_EQ(again.run.status, 0) << Describe(again);
    ExpectHolds(Update::kNew);
}

// An eMMC update as the update service runs it (no -g or -r: the checks,
// which measure the system volume /dev/sda1, and the backups of both
// devices): the boot partition is installed and verified, the raw flash's
// zImage is written, then every erase request of rd.gz's three attempts
// fails (the kernel's fault switch: zImage's partition takes 3 requests of
// 512 KiB, rd.gz's 16 in each attempt, the blocks that held old data). Both
// devices are rolled back to the old images and the run ends as a failed
// raw-flash write: 20 under 'P', the update log's failure line, and the
// verified rollback's message.
TEST(VmEmmc, ARawFlashFailureAfterBothDevicesWereWrittenRollsBothBack)
{
    const std::string unavailable = testbed::vm::Unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    Update u(BootDevice::kEmmc);
    std::string error;
    ASSERT_TRUE(u.prepare(&error)) << error;
    BootPlan plan;
    plan.args = std::vector<std::string>{};
    plan.before = "echo 48 >/proc/sys/kernel/orva_fail_erase_count; echo 4 >/proc/sys/kernel/orva_fail_erase";
    const Boot b = u.machine().boot(plan);
    ASSERT_TRUE(b.error.empty()) << Describe(b);
    EXPECT_EQ(b.run.status, 20) << Describe(b);
    EXPECT_EQ(b.run.finalProgress.substr(0, 6), "P:-20:") << Describe(b);
    // The checks ran and passed; zImage's raw partition was written whole,
    // rd.gz's failed; the boot partition held new images when it was rolled
    // back (an image as its backup is not restored).
    EXPECT_NE(b.log.find("Upgrade from version 5.0.0.100 to version 5.0.0.5000"), std::string::npos) << b.log;
    for (const char *line : {"UPDTDoPatch: Finish updating [zImage]", "Try to Update [/dev/mtd2] 3 counts failed",
                             "fail to patch new binaries!!", "Restoring [zImage]"})
        EXPECT_TRUE(testbed::LoggedContaining(b.run, line)) << line << "\n" << Describe(b);
    const std::string restored = "The old system was restored completely and verified.";
    EXPECT_EQ(b.message, "extramsg=\"" + restored + "\"\n") << Describe(b);
    EXPECT_NE(b.log.find(restored), std::string::npos) << b.log;
    EXPECT_NE(b.log.find("Failed to accomplish the update! (errno = 20)"), std::string::npos) << b.log;
    EXPECT_EQ(b.log.find("Congratulations"), std::string::npos) << b.log;
    std::string why;
    EXPECT_TRUE(u.holds(Update::kOld, &why)) << why;
}

// The power fails once the progress reaches a value (the updater's
// processes stopped there, the machine off without writing anything back);
// after the reboot, on raw flash the kernel reads a whole directory, and a
// rerun on the same volume ends with the new images.
class VmCut : public Vm {};

TEST_P(VmCut, PowerCutThenRerun)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    BootPlan cut = u_->plan();
    cut.cutAtProgress = GetParam().cut;
    const Boot b = Run(cut);
    EXPECT_TRUE(b.cut) << Describe(b);
    if (GetParam().kind == BootDevice::kRawFlash) {
        std::string why;
        EXPECT_TRUE(u_->kernelReadsDirectory(&why)) << why;
    }
    const Boot again = Run();
    ASSERT_EQ(again.run.status, 0) << Describe(again);
    ExpectHolds(Update::kNew);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Vm,
                         testing::Values(Case{BootDevice::kRawFlash}, Case{BootDevice::kUsbBoot},
                                         Case{BootDevice::kUbiNand}, Case{BootDevice::kEmmc}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Kinds, VmFail,
                         testing::Values(Case{BootDevice::kRawFlash}, Case{BootDevice::kUsbBoot},
                                         Case{BootDevice::kUbiNand}, Case{BootDevice::kEmmc}),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Kinds, VmCut,
                         testing::Values(Case{BootDevice::kRawFlash, 20}, Case{BootDevice::kRawFlash, 50},
                                         Case{BootDevice::kRawFlash, 80}, Case{BootDevice::kUsbBoot, 30},
                                         Case{BootDevice::kUbiNand, 30}, Case{BootDevice::kUbiNand, 60},
                                         Case{BootDevice::kEmmc, 30}, Case{BootDevice::kEmmc, 85}),
                         CaseName);

}  // namespace
