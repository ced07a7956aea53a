// Raw-flash updates end to end: the real updater in the simulated appliance,
// its /dev/mtd0..5 served by the flash emulator.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <sys/stat.h>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/ext2_disk.h"
#include "testbed/fixture/run_checks.h"
#include "testbed/fixture/test_data.h"

namespace {

using testbed::Pattern;

using testbed::Appliance;
using testbed::Describe;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::FlashOp;
using testbed::LoggedContaining;
using testbed::ProgressRecord;
using testbed::ProgressRecords;
using testbed::RunOptions;
using testbed::RunResult;

constexpr uint32_t kBlock = 64u << 10;
constexpr uint32_t kChip = 16u << 20;
constexpr uint32_t kFlashBase = 0xF8000000u;

// The FIS directory's partition in the appliance's raw-flash layout.
const testbed::FlashPart &FisDirectoryPart()
{
    static const FlashLayout layout = FlashLayout::RawFlash();
    return *layout.find(layout.fisPart);
}
const char *const kParts[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

// A flash emulator with the appliance's layout bound into an appliance.
class RawFlash : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Starts the flash (layout as given) and the appliance.
    void Start(const FlashLayout &layout = FlashLayout::RawFlash(), testbed::ApplianceConfig cfg = {}, int devices = -1)
    {
        flash_ = std::make_unique<FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        cfg.procMtd = flash_->procMtd();
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        for (int i = 0; i < (devices < 0 ? flash_->deviceCount() : devices); ++i) {
            ASSERT_TRUE(app_->bind(flash_->devicePath(i), "/dev/mtd" + std::to_string(i)));
        }
        before_ = Chip();
        fisBefore_ = Fis();
    }

    void Image(const std::string &name, const std::string &bytes)
    {
        images_[name] = bytes;
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/" + name, bytes));
    }

    // Adds the line of the package's image name, as it is now, to the
    // package's checksum file.
    void List(const std::string &name)
    {
        std::string error;
        const auto line = testbed::MakeChecksumLine(app_->hostPath(app_->updateDir()), name, 100, &error);
        ASSERT_TRUE(line.has_value()) << error;
        const std::string sums = app_->readFile(app_->updateDir() + "/checksum.orva").value_or("");
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/checksum.orva", sums + line->text()));
    }

    RunResult Run(std::vector<std::string> args)
    {
        RunOptions o;
        o.args = std::move(args);
        o.timeoutSeconds = 300;
        return app_->run(o);
    }

    std::string Chip() const { return flash_->readFlash(kFlashBase, kChip); }

    std::map<std::string, testbed::FisRecord> Fis() const
    {
        std::map<std::string, testbed::FisRecord> m;
        for (const auto &r : flash_->fisDirectory()) m[r.name] = r;
        return m;
    }

    // The partition holds the image followed by erased bytes; its FIS entry
    // has the given geometry and the image's length.
    void ExpectWritten(const std::string &part, const std::string &image, uint32_t base, uint32_t size)
    {
        SCOPED_TRACE(part);
        auto e = flash_->fisEntry(part);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->flashBase, base);
        EXPECT_EQ(e->size, size);
        EXPECT_EQ(e->dataLength, image.size());
        const std::string now = flash_->readFlash(base, size);
        ASSERT_EQ(now.size(), size);
        EXPECT_TRUE(now.compare(0, image.size(), image) == 0) << "image bytes differ";
        EXPECT_EQ(now.find_first_not_of('\xFF', image.size()), std::string::npos) << "not erased after the image";
    }

    // The partition and its FIS entry are as before the run.
    void ExpectUntouched(const std::string &part)
    {
        SCOPED_TRACE(part);
        const auto &old = fisBefore_.at(part);
        auto e = flash_->fisEntry(part);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->flashBase, old.flashBase);
        EXPECT_EQ(e->size, old.size);
        EXPECT_EQ(e->dataLength, old.dataLength);
        // The directory's own bytes change with every entry rewritten.
        if (part != "FIS Directory") {
            EXPECT_TRUE(flash_->readFlash(old.flashBase, old.size) ==
                        before_.substr(old.flashBase - kFlashBase, old.size));
        }
    }

    // Puts a record into the FIS directory: over the entry of that name, or
    // after the last one. Words in the byte order of the program under test.
    void PutFisRecord(const std::string &match, const std::string &name, uint32_t base, uint32_t size, uint32_t datalen)
    {
        std::string dir = flash_->readFlash(FisDirectoryPart().base, FisDirectoryPart().size);
        size_t off = 0;
        for (; off + 256 <= dir.size() && dir[off] != '\xFF'; off += 256) {
            if (dir.compare(off, match.size() + 1, std::string(match.c_str(), match.size() + 1)) == 0) break;
        }
        std::string rec(256, '\0');
        rec.replace(0, std::min<size_t>(name.size(), 16), name.substr(0, 16));
        auto word = [&](size_t at, uint32_t v) { rec.replace(at, 4, testbed::TargetWord(v)); };
        word(16, base);
        word(24, size);
        word(32, datalen);
        if (dir[off] == '\xFF') {
            // A new record goes into erased flash: bits can only be cleared.
            ASSERT_TRUE(flash_->writeFlash(FisDirectoryPart().base + static_cast<uint32_t>(off), rec));
        } else {
            dir.replace(off, 256, rec);
            ASSERT_TRUE(flash_->writeFlash(FisDirectoryPart().base, dir));
        }
        before_ = Chip();
        fisBefore_ = Fis();
    }

    // Everything as before the run, byte for byte (the FIS directory too).
    void ExpectRestored()
    {
        const std::string now = Chip();
        ASSERT_EQ(now.size(), before_.size());
        size_t diff = 0;
        while (diff < now.size() && now[diff] == before_[diff]) ++diff;
        EXPECT_EQ(diff, now.size()) << "first difference at flash 0x" << std::hex << kFlashBase + diff;
        for (const char *p : kParts) ExpectUntouched(p);
    }

    void ExpectNoBackupLeft() { EXPECT_FALSE(app_->exists(app_->updateDir() + "/b@ckup")); }

    void TearDown() override
    {
        app_.reset();
        flash_.reset();
        volumeDir_.reset();
    }

    // The appliance's /volume1 on a host directory, which outlives it.
    testbed::ApplianceConfig PersistentVolume()
    {
        volumeDir_ = std::make_unique<testbed::TempDir>("rawflash-volume");
        EXPECT_FALSE(volumeDir_->path().empty());
        testbed::ApplianceConfig cfg;
        cfg.volumes = {{"/volume1", 0, false, volumeDir_->path()}};
        return cfg;
    }

    // Power back after a cut: a new appliance on the same volume, the flash
    // with the windows its directory on the chip gives.
    void Reboot()
    {
        testbed::ApplianceConfig cfg = app_->config();
        app_.reset();
        ASSERT_TRUE(flash_->restart(true)) << flash_->error();
        cfg.procMtd = flash_->procMtd();
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(flash_->bindDevices(*app_));
        // The program is installed afresh, as the board's build under
        // emulation keeps its program file outside the volume.
        ASSERT_EQ(app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater'"), 0);
    }

    // The whole chip outside the FIS directory as before the run.
    bool ChipOld() const
    {
        const std::string now = Chip();
        const uint32_t fis = 0xF8FF0000u - kFlashBase;
        return now.compare(0, fis, before_, 0, fis) == 0 && Fis().size() == fisBefore_.size();
    }

    std::unique_ptr<testbed::TempDir> volumeDir_;  // the persistent volume's host folder

    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Appliance> app_;
    std::string before_;
    std::map<std::string, testbed::FisRecord> fisBefore_;
    std::map<std::string, std::string> images_;
};

// The progress of a successful raw-flash run: A 0, A 10, P 0, 10, 20, the
// backup's 30 + 5i (unless -g), P 60, non-decreasing write values, P 100,
// the staging's C records, R 0. Without the staging (-g, -r) C 0 and the
// post-update actions' C 100 are all; with it, C 0 up to 70, then 100.
enum class Staged { kNo, kYes };

void ExpectSuccessProgress(const RunResult &r, bool backup, Staged staged)
{
    const auto p = ProgressRecords(r.progress);
    std::vector<std::pair<char, int>> head = {{'A', 0}, {'A', 10}, {'P', 0}, {'P', 10}, {'P', 20}};
    if (backup) {
        for (int i = 0; i < 6; ++i) head.push_back({'P', 30 + 5 * i});
    }
    head.push_back({'P', 60});
    ASSERT_GE(p.size(), head.size() + 3) << Describe(r);
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(p[i].letter, head[i].first) << i << "\n" << Describe(r);
        EXPECT_EQ(p[i].value, head[i].second) << i << "\n" << Describe(r);
    }
    size_t i = head.size();
    int last = 60;
    size_t writes = 0;
    for (; i < p.size() && p[i].letter == 'P'; ++i, ++writes) {
        EXPECT_GE(p[i].value, last) << "progress went back\n" << Describe(r);
        EXPECT_LE(p[i].value, 100);
        last = p[i].value;
    }
    EXPECT_GT(writes, 3u) << "no progress while writing";
    EXPECT_EQ(last, 100);
    std::vector<int> c;
    for (; i < p.size() && p[i].letter == 'C'; ++i) c.push_back(p[i].value);
    if (staged == Staged::kNo) {
        EXPECT_EQ(c, (std::vector<int>{0, 100})) << Describe(r);
    } else {
        ASSERT_GE(c.size(), 3u) << Describe(r);
        EXPECT_EQ(c.front(), 0) << Describe(r);
        EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << Describe(r);
        EXPECT_EQ(std::vector<int>(c.end() - 2, c.end()), (std::vector<int>{70, 100})) << Describe(r);
    }
    // R 0 when finished, and again as the exit record.
    ASSERT_LT(i, p.size()) << Describe(r);
    for (; i < p.size(); ++i) {
        EXPECT_EQ(p[i].letter, 'R') << Describe(r);
        EXPECT_EQ(p[i].value, 0) << Describe(r);
    }
}

class WholeUpdate : public RawFlash, public testing::WithParamInterface<bool> {};

TEST_P(WholeUpdate, WritesEveryPlannedPartition)
{
    const bool group = GetParam();
    Start();
    // The loader is written only under a line of the package that it matches.
    Image("RedBoot.msys", Pattern(0x2F123, 10));
    List("RedBoot.msys");
    Image("zImage", Pattern(0x180001, 11));
    Image("rd.bin", Pattern(0x500007, 12));
    Image("vendor", Pattern(100 * 1024, 13));
    const RunResult r = Run(group ? std::vector<std::string>{"-g"} : std::vector<std::string>{"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectSuccessProgress(r, !group, Staged::kNo);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");

    ExpectWritten("RedBoot", images_["RedBoot.msys"], 0xF8000000u, 0x40000);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x200000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8240000u, 0xA00000);
    ExpectWritten("vendor", images_["vendor"], 0xF8C40000u, 0x3A0000);
    ExpectUntouched("RedBoot Config");
    ExpectUntouched("FIS Directory");
    ExpectNoBackupLeft();
    EXPECT_EQ(
        LoggedContaining(r, "command=[/bin/dd if=\"/dev/mtd2\" of=\"/volume1/upd@te/b@ckup/mtd_rd.gz\" bs=16384]"),
        !group)
        << Describe(r);
}

INSTANTIATE_TEST_SUITE_P(GroupAndNot, WholeUpdate, testing::Bool(),
                         [](const auto &info) { return info.param ? "group" : "no_checksum"; });

// Two 1 MiB images in 2 MiB partitions: the work expected is
// 7.7 x 2 MiB = 16148070 units; each 512 KiB erased adds 5 units a byte,
// each image byte written and compared one.
TEST_F(RawFlash, ProgressWhileWriting)
{
    FlashLayout l = FlashLayout::RawFlash();
    l.find("rd.gz")->size = 0x200000;
    l.find("rd.gz")->datalen = 0x100000;
    l.find("vendor")->base = 0xF8440000u;
    l.find("vendor")->size = 0xBA0000;
    Start(l);
    Image("zImage", Pattern(0x100000, 1));
    Image("rd.bin", Pattern(0x100000, 2));
    const RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);

    const uint64_t total = 16148070, range = 5ull * 524288;
    auto value = [&](uint64_t done) { return static_cast<int>(std::min<uint64_t>(100, 60 + 40 * done / total)); };
    std::vector<int> want = {0, 10, 20, 60};
    for (int rec = 0; rec < 2; ++rec) {
        uint64_t done = rec * (5ull * 0x200000 + 2 * 0x100000);  // earlier erases, earlier images twice
        want.push_back(value(done));
        for (int k = 0; k < 4; ++k) want.push_back(value(done += range));
    }
    want.push_back(100);
    std::vector<int> got;
    for (const ProgressRecord &p : ProgressRecords(r.progress)) {
        if (p.letter == 'P') got.push_back(p.value);
    }
    EXPECT_EQ(got, want) << Describe(r);
    EXPECT_EQ(want[9], 91);  // the second record's first attempt
}

// Images of no bytes: nothing weighs the work, and no such image can be
// written (the copy refuses an empty length). The run fails and is rolled
// back; the progress arithmetic must not divide by the empty total.
// Empty images are refused before anything is backed up or erased, listed
// (a line of 0 bytes) or not.
TEST_F(RawFlash, EmptyImagesAreRefusedBeforeAnythingIsErased)
{
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "unlisted");
        Start();
        Image("zImage", "");
        Image("vendor", "");
        if (listed) List("zImage");
        const RunResult r = Run({"-r", "/volume1"});
        ASSERT_EQ(r.status, 19) << Describe(r);
        EXPECT_EQ(r.termSignal, 0);
        EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-19") << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "image [zImage] is empty")) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "image [vendor] is empty")) << Describe(r);
        EXPECT_FALSE(LoggedContaining(r, "Try to Erase")) << Describe(r);
        EXPECT_TRUE(Chip() == before_);
        ExpectNoBackupLeft();
    }
}

TEST_F(RawFlash, StageStartFailures)
{
    {
        SCOPED_TRACE("no FIS directory device");
        Start(FlashLayout::RawFlash(), {}, 5);
        Image("zImage", Pattern(0x1000, 1));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 18) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-18") << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "fail to get partition info")) << Describe(r);
        ExpectRestored();
    }
    {
        // A directory of no entries (all erased) cannot be read into a
        // plan: the stage ends before any plan is made.
        SCOPED_TRACE("empty FIS directory");
        Start();
        ASSERT_TRUE(flash_->writeFlash(FisDirectoryPart().base, std::string(FisDirectoryPart().size, '\xFF')));
        ASSERT_TRUE(flash_->fisDirectory().empty());
        before_ = Chip();
        Image("zImage", Pattern(0x1000, 1));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 18) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-18") << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "fail to get partition info")) << Describe(r);
        EXPECT_FALSE(LoggedContaining(r, "fail to initialize patch info")) << Describe(r);
        for (const ProgressRecord &p : ProgressRecords(r.progress))
            EXPECT_FALSE(p.letter == 'P' && p.value > 0) << Describe(r);
        EXPECT_TRUE(Chip() == before_);
    }
    {
        SCOPED_TRACE("MTD driver buffer refused");
        testbed::ApplianceConfig cfg;
        cfg.syscall405Errno = 12;  // ENOMEM
        Start(FlashLayout::RawFlash(), cfg);
        Image("zImage", Pattern(0x1000, 1));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 23) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 5), "A:-23") << Describe(r);
        for (const ProgressRecord &p : ProgressRecords(r.progress)) EXPECT_NE(p.letter, 'P') << Describe(r);
        auto msg = app_->readFile("/tmp/update.message");
        ASSERT_TRUE(msg.has_value());
        EXPECT_NE(msg->find("Please reboot the system and upgrade immediately."), std::string::npos) << *msg;
        ExpectRestored();
    }
}

TEST_F(RawFlash, BootLoaderScriptStatusIsNotLookedAt)
{
    Start();
    Image("uboot_do_upd.sh", "pwd > /tmp/uboot_ran; exit 3\n");
    Image("zImage", Pattern(0x1000, 1));
    const RunResult r = Run({"-g"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(app_->readFile("/tmp/uboot_ran").value_or(""), "/volume1/upd@te\n");
    EXPECT_FALSE(LoggedContaining(r, "Skip bootloader update")) << Describe(r);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x200000);
}

// The kind of boot device decides the tables: raw flash only when the
// device boots from none of the boot partitions.
TEST_F(RawFlash, DeviceKindDecision)
{
    struct Case {
        const char *what;
        const char *dynModule;
        const char *orvainfo;
        const char *kindLine;
        bool rawFlash;
    } cases[] = {
        {"USB boot", "1", "", "The OrvaBoot partitions exist.", false},
        {"USB boot and UBI", "1", "support_ubifs_volume=yes\n", "The OrvaBoot partitions exist.", false},
        {"UBI", "0", "support_ubifs_volume=yes\n", "The OrvaBoot partitions exist.", false},
        {"eMMC", "0", "support_emmc_boot=yes\n", "The Emmc exist.", true},
        {"raw flash", "0", "support_emmc_boot=no\n", "This is junior, gszDevMtdPartition=[/dev/mtd5]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testbed::ApplianceConfig cfg;
        cfg.dynModule = c.dynModule;
        cfg.orvainfo = c.orvainfo;
        Start(FlashLayout::RawFlash(), cfg);
        if (HasFatalFailure()) return;
        Image("zImage", Pattern(0x1000, 1));
        const RunResult r = Run({"-g"});
        EXPECT_TRUE(LoggedContaining(r, c.kindLine)) << Describe(r);
        EXPECT_EQ(LoggedContaining(r, "This is junior, gszDevMtdPartition=[/dev/mtd5]"), c.rawFlash) << Describe(r);
        // A USB boot device never touches the UBI volume.
        if (std::string(c.dynModule) == "1") {
            EXPECT_FALSE(LoggedContaining(r, "ubi0:patch")) << Describe(r);
        }
        if (!c.rawFlash) {
            // Nothing of the raw flash is read for a boot-file device.
            EXPECT_FALSE(LoggedContaining(r, "number of partitions")) << Describe(r);
            ExpectRestored();
        }
        app_.reset();
        flash_.reset();
    }
}

TEST_F(RawFlash, NoFlashUpdateMarkerSkipsTheStage)
{
    Start();
    Image("zImage", Pattern(0x1000, 1));
    Image("noflashupdate", "");
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    for (const ProgressRecord &p : ProgressRecords(r.progress)) EXPECT_NE(p.letter, 'P') << Describe(r);
    ExpectRestored();
}

TEST_F(RawFlash, BootLoaderImageWrittenOnlyWhenDifferent)
{
    Start();
    // The same image as flash holds: the boot loader partition is skipped.
    const auto &old = fisBefore_.at("RedBoot");
    Image("RedBoot.msys", before_.substr(0, old.dataLength));
    Image("zImage", Pattern(0x10000, 3));
    RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Skipping RedBoot.msys due to the checksum matches")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "UPDTDoPatch: skip updating [RedBoot]")) << Describe(r);
    ExpectUntouched("RedBoot");
    EXPECT_EQ(flash_->eraseCountAt(0xF8000000u), 0u);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x200000);

    // One byte different and no line of it in the package: the loader is
    // never written without a line it matches.
    std::string changed = before_.substr(0, old.dataLength);
    changed[100] ^= 0x55;
    Image("RedBoot.msys", changed);
    r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Skipping RedBoot.msys: no line of checksum.orva that it matches")) << Describe(r);
    ExpectUntouched("RedBoot");

    // Cut to half under the whole loader's line: refused before anything is
    // erased.
    List("RedBoot.msys");
    Image("RedBoot.msys", changed.substr(0, changed.size() / 2));
    r = Run({"-g"});
    ASSERT_EQ(r.status, 19) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "image [RedBoot.msys] does not match its line in checksum.orva")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Try to Erase")) << Describe(r);
    ExpectUntouched("RedBoot");

    // With the line it matches: written like any other image.
    Image("RedBoot.msys", changed);
    r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Skipping RedBoot.msys")) << Describe(r);
    ExpectWritten("RedBoot", changed, 0xF8000000u, 0x40000);
}

// An image that outgrows its partition borrows erase blocks.
TEST_F(RawFlash, NeighbourLendsBlocks)
{
    Start();
    // zImage needs 33 blocks of its 32; rd.gz has the most to spare.
    Image("zImage", Pattern(0x200001, 5));
    Image("rd.bin", Pattern(0x700000, 6));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "NEED RESIZE THE PARTITION")) << Describe(r);
    ExpectUntouched("RedBoot");
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x210000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8250000u, 0x9F0000);
    ExpectUntouched("vendor");
    ExpectNoBackupLeft();
}

TEST_F(RawFlash, PartitionThatOnlyMovesIsRewritten)
{
    Start();
    // RedBoot (the same image: 3 of 4 blocks used) lends one block to rd.gz,
    // which needs 161 of 160; zImage between them moves down a block.
    const auto &old = fisBefore_.at("RedBoot");
    Image("RedBoot.msys", before_.substr(0, old.dataLength));
    Image("zImage", Pattern(0x200000, 7));
    Image("rd.bin", Pattern(0xA00001, 8));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectWritten("RedBoot", images_["RedBoot.msys"], 0xF8000000u, 0x30000);
    ExpectWritten("zImage", images_["zImage"], 0xF8030000u, 0x200000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8230000u, 0xA10000);
    ExpectUntouched("vendor");
}

TEST_F(RawFlash, MissingImageOfMovedPartitionRollsBack)
{
    // zImage holds 31 of its 32 blocks: as much to spare as RedBoot, which
    // comes first and lends; zImage only moves, and has no image.
    FlashLayout l = FlashLayout::RawFlash();
    l.find("zImage")->datalen = 0x1F0000;
    Start(l);
    const auto &old = fisBefore_.at("RedBoot");
    Image("RedBoot.msys", before_.substr(0, old.dataLength));
    Image("rd.bin", Pattern(0xA00001, 8));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 20) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-20") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "open [/volume1/upd@te/zImage] error")) << Describe(r);
    ExpectRestored();
    ExpectNoBackupLeft();
}

struct Fault {
    const char *what;
    FlashOp op;
    int dev;
    uint64_t first;  // the first failing operation on the device, counted from 1
    uint64_t count;  // consecutive operations that fail, from the first on the device
    int status;      // 0: retried and done; 20: rolled back
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.what; }

// zImage grows by one block into rd.gz, so the byte at 2 MiB of mtd1 is
// read back only while writing, never by the backup: each attempt reads it
// twice, once when its block is compared with the image before the erase
// and once by the comparison after the write.
class FaultInjection : public RawFlash, public testing::WithParamInterface<Fault> {};

TEST_P(FaultInjection, RetriedOrRolledBack)
{
    const Fault f = GetParam();
    Start();
    Image("zImage", Pattern(0x200001, 5));
    Image("rd.bin", Pattern(0x300000, 6));
    if (f.op == FlashOp::Read) {
        ASSERT_TRUE(flash_->corruptRead(f.dev, 0x200000, f.count));
    } else {
        ASSERT_TRUE(flash_->failOp(f.op, f.dev, f.first, 5 /* EIO */, f.count));
    }
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, f.status) << Describe(r);
    if (f.status == 0) {
        ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x210000);
        ExpectWritten("rd.gz", images_["rd.bin"], 0xF8250000u, 0x9F0000);
        if (f.op != FlashOp::Range && f.op != FlashOp::Fis) {
            EXPECT_TRUE(LoggedContaining(r, "Try to Erase MTD Partition(/dev/mtd1), [1/3]...")) << Describe(r);
        }
    } else {
        EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-20") << Describe(r);
        EXPECT_FALSE(LoggedContaining(r, "Congratulations")) << Describe(r);
        ExpectRestored();
    }
    ExpectNoBackupLeft();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection,
                         // 2 MiB + 64 KiB: four 512 KiB ranges and one block per attempt;
                         // the first attempt leaves out the range of the eight blocks that
                         // read erased (they are only programmed).
                         testing::Values(Fault{"erase_once", FlashOp::Erase, 1, 1, 1, 0},
                                         Fault{"erase_last_block_once", FlashOp::Erase, 1, 4, 1, 0},
                                         Fault{"erase_always", FlashOp::Erase, 1, 1, 14, 20},
                                         Fault{"write_once", FlashOp::Write, 1, 1, 1, 0},
                                         Fault{"write_always", FlashOp::Write, 1, 1, 3, 20},
                                         Fault{"readback_once", FlashOp::Read, 1, 0, 2, 0},
                                         Fault{"readback_always", FlashOp::Read, 1, 0, 6, 20},
                                         Fault{"range_refused_once", FlashOp::Range, 1, 1, 1, 0},
                                         Fault{"range_refused", FlashOp::Range, 1, 1, 3, 20},
                                         // zImage's entry, then rd.gz's (zImage already finished).
                                         Fault{"fis_refused_once", FlashOp::Fis, 5, 1, 1, 0},
                                         Fault{"fis_refused", FlashOp::Fis, 5, 1, 3, 20},
                                         Fault{"fis_refused_second", FlashOp::Fis, 5, 2, 3, 20}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(RawFlash, FailureInSecondOfThreeRestoresAll)
{
    Start();
    Image("RedBoot.msys", Pattern(0x20000, 20));
    List("RedBoot.msys");
    Image("zImage", Pattern(0x100000, 21));
    Image("rd.bin", Pattern(0x100000, 22));
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 1, 1, 5, 3));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 20) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "UPDTDoPatch: Finish updating [RedBoot]")) << Describe(r);
    ExpectRestored();
}

TEST_F(RawFlash, GroupUpdateFailureIsNotRolledBack)
{
    Start();
    Image("zImage", Pattern(0x100000, 21));
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 1, 1, 5, 3));
    const RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 20) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "ORVAMTDErasePartition(/dev/mtd1)")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "b@ckup")) << Describe(r);
    ExpectUntouched("rd.gz");
}

// A termination request while the partitions are backed up: the run ends
// before the first erase, says that nothing was changed and leaves no
// backup (whose recovery record would make the next run restore).
TEST_F(RawFlash, TerminationBeforeTheFirstEraseChangesNothing)
{
    Start();
    Image("zImage", Pattern(0x100000, 21));
    pid_t signalled = 0;
    const RunResult r = testbed::RunSignalledAt(*app_, {"-r", "/volume1"}, 300, "P:20:", SIGINT, &signalled);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-26:") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "terminated by signal 2: the update is stopped")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "ORVAMTDErasePartition")) << Describe(r);
    ExpectRestored();
    ExpectNoBackupLeft();
    const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
    EXPECT_NE(log.find("The update was stopped before any change: nothing was changed.\n"), std::string::npos) << log;
}

// Directories the plan refuses: nothing is erased or written.
TEST_F(RawFlash, BadGeometryFailsBeforeErasing)
{
    struct Case {
        const char *what;
        const char *part;
        uint32_t base, size, datalen;
        const char *message;
    } cases[] = {
        {"zImage overlapping rd.gz", "zImage", 0xF8040000u, 0x210000, 0x180000, "overlap"},
        {"vendor reaching into RedBoot Config", "vendor", 0xF8C40000u, 0x3B0000, 0x100000, "overlap"},
        {"FIS directory wrapping past 4 GiB", "FIS Directory", 0xFFFF0000u, 0x20000, 0x10000, "address space"},
        {"zImage beyond 4 GiB", "zImage", 0xFFFF0000u, 0x20000, 0x10000, "outside the flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        if (HasFatalFailure()) return;
        PutFisRecord(c.part, c.part, c.base, c.size, c.datalen);
        if (HasFatalFailure()) return;
        Image("zImage", Pattern(0x1000, 1));
        Image("vendor", Pattern(0x1000, 2));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 19) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, c.message)) << Describe(r);
        EXPECT_TRUE(Chip() == before_);
        const auto counts = flash_->eraseCounts();
        EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](uint32_t n) { return n == 0; }));
        app_.reset();
        flash_.reset();
    }
}

// The control of the byte order: the program reads the directory's words in
// its own order (big-endian on the board), so a directory written in the
// other order gives it partitions of a few KiB at the bottom of the address
// space; the kernel image does not fit, and the plan refuses the update
// before anything is backed up, erased or written.
TEST_F(RawFlash, DirectoryInTheOtherByteOrderFailsThePlan)
{
    FlashLayout l = FlashLayout::RawFlash();
    l.byteOrder = testbed::TargetBigEndian() ? "little" : "big";
    Start(l);
    Image("zImage", Pattern(0x180001, 1));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 19) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-19") << Describe(r);
    EXPECT_TRUE(Chip() == before_);
    const auto counts = flash_->eraseCounts();
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](uint32_t n) { return n == 0; }));
    ExpectNoBackupLeft();
}

// Names that a shell would act on never reach one: the backup refuses a
// FIS entry it has no device for, before anything is written.
TEST_F(RawFlash, HostileFisNamesAreNeverRun)
{
    for (const char *name : {"$(touch /pwn)", "a\";touch /pwn;\"", "x' `touch /pwn`", "../../../pwn"}) {
        SCOPED_TRACE(name);
        FlashLayout l = FlashLayout::RawFlash();
        l.find("vendor")->size = 0x390000;  // room for one more block before RedBoot Config
        Start(l);
        if (HasFatalFailure()) return;
        PutFisRecord("\xFF", name, 0xF8FD0000u, 0x10000, 0x100);
        if (HasFatalFailure()) return;
        ASSERT_EQ(flash_->fisDirectory().size(), 7u);
        Image("zImage", Pattern(0x1000, 1));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 15) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, std::string("unknown partition name [") + name + "]")) << Describe(r);
        EXPECT_FALSE(app_->exists("/pwn"));
        EXPECT_FALSE(app_->exists("/volume1/pwn"));
        ExpectRestored();
        app_.reset();
        flash_.reset();
    }
}

// The old backup folder must go before a new backup is made: when it cannot
// be removed (here a file system is mounted inside it), the backup fails
// rather than mixing old partition copies with new ones, and nothing is
// written.
TEST_F(RawFlash, OldBackupThatCannotBeRemovedFailsTheBackup)
{
    Start();
    Image("zImage", Pattern(0x1000, 1));
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/b@ckup/busy/.keep", ""));
    std::string out;
    ASSERT_EQ(app_->shell("mount -t tmpfs busy /volume1/upd@te/b@ckup/busy", &out), 0) << out;
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 15) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-15") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "fail to backup old patch info ")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "command=[/bin/dd")) << Describe(r);
    ExpectRestored();
    app_->shell("umount /volume1/upd@te/b@ckup/busy");
}

// A normal update (analysis, flash, staging, post-update actions) of a
// package made by the package builder, on an appliance whose installed
// system disk takes the system patch copy.
class NormalUpdate : public RawFlash {
protected:
    void SetUp() override
    {
        RawFlash::SetUp();
        if (IsSkipped()) return;
        const std::string why = testbed::Ext2Disk::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        // Room for the system patch copy: every image of the update.
        disk_ = std::make_unique<testbed::Ext2Disk>(std::map<std::string, std::string>{{"etc/hostname", "appliance\n"}},
                                                    32ull << 20);
        ASSERT_TRUE(disk_->ok()) << disk_->error();
    }
    void TearDown() override
    {
        app_.reset();
        flash_.reset();
        disk_.reset();
    }

    void StartAppliance()
    {
        testbed::ApplianceConfig cfg;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"4000\"\n";
        Start(FlashLayout::RawFlash(), cfg);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app_->writeFile("/etc/testbed/sfdisk.table",
                                    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
                                    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n"));
        ASSERT_TRUE(app_->bind(disk_->device(), "/dev/sda1"));
        ASSERT_TRUE(app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater"));
        pkg_ = std::make_unique<testbed::PackageBuilder>(app_->hostPath(app_->updateDir()));
    }

    // The package: new boot images (their bytes drawn from seed on) and
    // every piece staged on the volume.
    void BuildPackage(uint32_t seed = 10)
    {
        images_["RedBoot.msys"] = Pattern(0x2F123, seed);
        images_["zImage"] = Pattern(0x180001, seed + 1);
        images_["rd.bin"] = Pattern(0x500007, seed + 2);
        images_["vendor"] = Pattern(100 * 1024, seed + 3);
        for (const auto &[name, bytes] : images_) pkg_->file(name, bytes);
        unpacked_ = testbed::MakeArchiveContent(3 << 20, testbed::ArchiveContent::kFast, 3);
        pkg_->archive(unpacked_)
            .packages({{"a.opk", "package a"}})
            .indexdb("index database")
            .hdpackImage("disk pack image")
            .createVolume("2048\n");
        std::string error;
        ASSERT_TRUE(pkg_->build(&error)) << error;
    }

    // Names at the top of the volume.
    std::vector<std::string> VolumeEntries() { return testbed::DirectoryEntries(*app_, "/volume1"); }

    // Leftovers of an earlier run under every staged name.
    void PutStagedLeftovers()
    {
        for (const char *path :
             {"/volume1/OrvaUpgrade.tar", "/volume1/OrvaUpgrade.tar.gz", "/volume1/OrvaUpgradePackages/old.opk",
              "/volume1/OrvaUpgradeIndexdb.tgz", "/volume1/OrvaUpgradeOrvahdpackImg.tgz"}) {
            ASSERT_TRUE(app_->writeFile(path, "left from an earlier run"));
        }
    }

    std::unique_ptr<testbed::Ext2Disk> disk_;
    std::unique_ptr<testbed::PackageBuilder> pkg_;
    std::string unpacked_;
};

TEST_F(NormalUpdate, FlashesStagesAndFinishes)
{
    StartAppliance();
    BuildPackage();
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectSuccessProgress(r, true, Staged::kYes);
    const auto p = ProgressRecords(r.progress);
    // No stage's bar ever runs back.
    EXPECT_EQ(testbed::ProgressRunningBack(r.progress), "") << Describe(r);
    std::vector<int> c;
    for (const ProgressRecord &x : p) {
        if (x.letter == 'C') c.push_back(x.value);
    }
    ASSERT_GE(c.size(), 4u) << Describe(r);
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << Describe(r);
    EXPECT_EQ(std::vector<int>(c.end() - 2, c.end()), (std::vector<int>{70, 100})) << Describe(r);

    ExpectWritten("RedBoot", images_["RedBoot.msys"], 0xF8000000u, 0x40000);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x200000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8240000u, 0xA00000);
    ExpectWritten("vendor", images_["vendor"], 0xF8C40000u, 0x3A0000);
    ExpectUntouched("RedBoot Config");
    ExpectNoBackupLeft();

    EXPECT_EQ(VolumeEntries(),
              (std::vector<std::string>{".assistant_install_create_vol", ".manutil_install_package",
                                        ".manutil_volume_size", "OrvaUpgrade.tar", "OrvaUpgradeIndexdb.tgz",
                                        "OrvaUpgradeOrvahdpackImg.tgz", "OrvaUpgradePackages", "upd@te"}));
    EXPECT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar") == unpacked_);
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradePackages/a.opk").value_or(""), "package a");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeIndexdb.tgz").value_or(""), "index database");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeOrvahdpackImg.tgz").value_or(""), "disk pack image");
    EXPECT_EQ(app_->readFile("/volume1/.manutil_volume_size").value_or(""), "size=2048\n\n");
    EXPECT_TRUE(LoggedContaining(r, "successfully backup image for System Migration in path (/tmpRoot/.orva/patch)."))
        << Describe(r);
    std::string copied;
    EXPECT_EQ(app_->shell("mkdir -p /tmp/disk && mount /dev/sda1 /tmp/disk && ls /tmp/disk/.orva/patch && "
                          "cmp /tmp/disk/.orva/patch/rd.bin /volume1/upd@te/rd.bin && umount /tmp/disk",
                          &copied),
              0)
        << copied;
    EXPECT_EQ(copied, "VERSION\nchecksum.orva\ncreatevolume\nrd.bin\nupdater\nvendor\nzImage\n");
    const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
    EXPECT_NE(log.find("\tUpgrade from version 5.0.0.4000 to version 5.0.0.5000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tCongratulations!! The update has been completed!!\n"), std::string::npos) << log;
}

// A run that fails after the flash was written or staging began: the flash
// is rolled back and every staged name leaves the volume, leftovers of
// earlier runs included.
TEST_F(NormalUpdate, FailedRunRemovesStagedFiles)
{
    struct Case {
        const char *what;
        bool badArchive;  // xz refuses it: staging fails after the flash was written
        bool badWrite;    // the flash stage fails
        int status;
        const char *last;
    } cases[] = {
        {"archive xz cannot read", true, false, 26, "C:-26"},
        {"flash write fails", false, true, 20, "P:-20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StartAppliance();
        if (HasFatalFailure()) return;
        BuildPackage();
        if (HasFatalFailure()) return;
        PutStagedLeftovers();
        if (c.badArchive) {
            ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/hda1.tgz", "not an xz stream"));
        }
        if (c.badWrite) {
            ASSERT_TRUE(flash_->failOp(FlashOp::Write, 1, 1, 5, 3));
        }
        const RunResult r = Run({});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 5), c.last) << Describe(r);
        ExpectRestored();
        ExpectNoBackupLeft();
        EXPECT_EQ(VolumeEntries(), std::vector<std::string>{"upd@te"});
        // Nothing was moved out of the update: it can be run again.
        EXPECT_TRUE(app_->exists(app_->updateDir() + "/packages/a.opk"));
        EXPECT_TRUE(app_->exists(app_->updateDir() + "/indexdb.tgz"));
        app_.reset();
        flash_.reset();
    }
}

// An update that ended new waits for the reboot with its staging on the
// volume, the only copy of what it moved. A later run that stages nothing
// (-r) and fails is rolled back to the chip it found and leaves that
// staging as it found it: removing it would leave the new images without
// the system they were staged with.
TEST_F(NormalUpdate, AFailedRunThatStagesNothingLeavesTheStagingItFound)
{
    StartAppliance();
    BuildPackage();
    const RunResult first = Run({});
    ASSERT_EQ(first.status, 0) << Describe(first);
    const std::vector<std::string> staged = VolumeEntries();
    ASSERT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar") == unpacked_);
    const std::string chip = Chip();

    // Other images, installed without the checksum update; the kernel's
    // writes fail three times, as many as the run tries.
    BuildPackage(20);
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 1, 1, 5, 3));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 20) << Describe(r);
    EXPECT_TRUE(Chip() == chip) << Describe(r);
    EXPECT_EQ(VolumeEntries(), staged) << Describe(r);
    EXPECT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar") == unpacked_) << Describe(r);
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradePackages/a.opk").value_or(""), "package a");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeIndexdb.tgz").value_or(""), "index database");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeOrvahdpackImg.tgz").value_or(""), "disk pack image");
}

// ---------------------------------------------------------------------
// Interrupted and failed updates.

// A power cut while rd.gz is rewritten, after zImage's entry already claims
// rd.gz's first blocks: after the reboot the windows of zImage and rd.gz
// overlap, and one rerun of the same package repairs the chip.
TEST_F(RawFlash, PowerCutWhileNeighbourMovesIsRepairedByRerun)
{
    Start(FlashLayout::RawFlash(), PersistentVolume());
    Image("zImage", Pattern(0x230000, 31));
    Image("rd.bin", Pattern(0x700000, 32));
    Image("vendor", Pattern(0x120000, 33));
    // zImage is written whole, then the power goes 1 MiB into rd.gz.
    ASSERT_TRUE(flash_->powerCutAfter(0x230000 + 0x100000));
    RunResult r = Run({"-r", "/volume1"});
    EXPECT_NE(r.status, 0) << Describe(r);
    ASSERT_TRUE(testbed::JournalHas(*app_, "raw-flash")) << Describe(r);

    Reboot();
    const auto w = flash_->windows();
    ASSERT_GE(w.size(), 3u);
    EXPECT_GT(w[1].first + w[1].second, w[2].first) << "zImage's window does not reach into rd.gz's";

    r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "an update was cut after its backup")) << Describe(r);
    // The repair erased every block it wrote, also those that read erased
    // and stay so (the end of rd.gz's old window, past both images): an
    // erase cut short can read erased and still be weak.
    for (uint32_t a = 0xF8A40000u; a < 0xF8C40000u; a += kBlock) {
        EXPECT_EQ(flash_->eraseCountAt(a), 1u) << std::hex << a;
    }
    EXPECT_TRUE(LoggedContaining(r, "The old system was restored completely and verified.")) << Describe(r);
    // The repair is logged; the user sees the update's own outcome.
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or("").find("restored"), std::string::npos);
    ExpectUntouched("RedBoot");
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x230000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8270000u, 0x9D0000);
    ExpectWritten("vendor", images_["vendor"], 0xF8C40000u, 0x3A0000);
    ExpectNoBackupLeft();
}

// One fault in the rollback is retried and the old system comes back
// whole; a partition that cannot be restored is named, and its backup
// stays for a rerun, which repairs the chip.
TEST_F(RawFlash, RollbackRetriesGoesOnAndTellsTheTruth)
{
    Start(FlashLayout::RawFlash(), PersistentVolume());
    Image("zImage", Pattern(0x210000, 41));
    Image("rd.bin", Pattern(0x300000, 42));
    // rd.gz's entry is refused three times: the patch fails after writing
    // zImage, its entry and rd.gz. In the rollback the directory's erase, a
    // write of zImage (132 were the patch's) and rd.gz's range request for
    // its restore (the first is the patch's, the second the comparison
    // with its backup) each fail once.
    ASSERT_TRUE(flash_->failOp(FlashOp::Fis, 5, 2, 5, 3));
    ASSERT_TRUE(flash_->failOp(FlashOp::Erase, 5, 1, 5, 1));
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 1, 133, 5, 1));
    ASSERT_TRUE(flash_->failOp(FlashOp::Range, 2, 3, 5, 1));
    RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 20) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-20") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "UPDTRollBack: The old system was restored completely and verified."))
        << Describe(r);
    EXPECT_TRUE(
        LoggedContaining(r, "Try to restore [/dev/mtd5] from [/volume1/upd@te/b@ckup/mtd_FIS Directory], [1/3]"))
        << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Try to restore [/dev/mtd1] from [/volume1/upd@te/b@ckup/mtd_zImage], [1/3]"))
        << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Try to restore [/dev/mtd2] from [/volume1/upd@te/b@ckup/mtd_rd.gz], [1/3]"))
        << Describe(r);
    EXPECT_NE(app_->readFile("/var/log/orvaupdate.log").value_or("").find("restored completely and verified"),
              std::string::npos);
    ExpectRestored();
    ExpectNoBackupLeft();

    // rd.gz's range is refused on every try (zImage's write took its first
    // block): the rollback goes on with the others and says which partition
    // is not the old one.
    ASSERT_TRUE(flash_->clearFaults());
    ASSERT_TRUE(flash_->failOp(FlashOp::Fis, 5, 1, 5, 3));
    ASSERT_TRUE(flash_->failOp(FlashOp::Range, 2, 1, 5, 0));
    r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 20) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "The old system was NOT restored: partitions [rd.gz] could not be restored"))
        << Describe(r);
    EXPECT_NE(app_->readFile("/tmp/update.message").value_or("").find("[rd.gz]"), std::string::npos);
    EXPECT_NE(app_->readFile("/var/log/orvaupdate.log").value_or("").find("NOT restored"), std::string::npos);
    EXPECT_TRUE(testbed::JournalHas(*app_, "raw-flash"));
    ExpectUntouched("zImage");

    ASSERT_TRUE(flash_->clearFaults());
    r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x210000);
    ExpectWritten("rd.gz", images_["rd.bin"], 0xF8250000u, 0x9F0000);
    ExpectNoBackupLeft();
}

// A request that fails every time before the flash has changed: the
// rollback finds every partition still equal to its backup and names none.
TEST_F(RawFlash, RollbackNamesNoPartitionThatWasNeverChanged)
{
    struct Case {
        const char *what;
        FlashOp op;
    };
    for (const Case c :
         {Case{"zImage's first range request", FlashOp::Range}, Case{"zImage's first erase", FlashOp::Erase}}) {
        SCOPED_TRACE(c.what);
        Start(FlashLayout::RawFlash());
        Image("zImage", Pattern(0x210000, 51));
        Image("rd.bin", Pattern(0x300000, 52));
        ASSERT_TRUE(flash_->failOp(c.op, 1, 1, 5, 0));
        RunResult r = Run({"-r", "/volume1"});
        ASSERT_EQ(r.status, 20) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "UPDTRollBack: The old system was restored completely and verified."))
            << Describe(r);
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or("").find("NOT restored"), std::string::npos);
        ExpectRestored();
        ExpectNoBackupLeft();
        app_.reset();
        flash_.reset();
    }
}

// A byte misread while the backup is taken: the backup is not what the
// flash holds, so it fails (15), is taken back, and nothing is erased.
TEST_F(RawFlash, MisreadBackupFailsBeforeErasing)
{
    Start();
    Image("zImage", Pattern(0x100000, 51));
    ASSERT_TRUE(flash_->corruptRead(1, 0x1234, 1));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 15) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-15") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "does not read back as [/dev/mtd1]")) << Describe(r);
    EXPECT_NE(app_->readFile("/tmp/update.message").value_or("").find("backup of the flash failed"), std::string::npos);
    EXPECT_TRUE(Chip() == before_);
    ExpectNoBackupLeft();
}

// A backup file that is not a regular file of its partition's length is
// refused before its partition is erased: the run neither hangs on a FIFO
// nor restores half a kernel.
TEST_F(RawFlash, RestoreRefusesABackupThatIsNotThePartition)
{
    for (const char *kind : {"fifo", "truncated"}) {
        SCOPED_TRACE(kind);
        Start(FlashLayout::RawFlash(), PersistentVolume());
        if (HasFatalFailure()) return;
        // The backup and record an interrupted run leaves (of this chip).
        const std::string dir = *volumeDir_ / "upd@te/b@ckup";
        std::filesystem::create_directories(dir);
        for (const auto &[name, e] : fisBefore_) {
            std::string bytes = before_.substr(e.flashBase - kFlashBase, e.size);
            if (name == "zImage" && std::string(kind) == "truncated") bytes.resize(bytes.size() / 2);
            if (name == "zImage" && std::string(kind) == "fifo") {
                ASSERT_EQ(mkfifo((dir + "/mtd_zImage").c_str(), 0644), 0);
                continue;
            }
            ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/b@ckup/mtd_" + name, bytes));
        }
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/b@ckup/recovery", "#\n"));
        // zImage reads as changed, so the recovery wants to restore it.
        ASSERT_TRUE(flash_->writeFlash(0xF8040000u, std::string(16, '\0')));
        before_ = Chip();
        Image("zImage", Pattern(0x1000, 52));
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 20) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "is not a regular file of 0x00200000 bytes")) << Describe(r);
        EXPECT_NE(app_->readFile("/tmp/update.message").value_or("").find("[zImage]"), std::string::npos);
        EXPECT_TRUE(Chip() == before_) << "a partition was changed";
        EXPECT_TRUE(testbed::JournalHas(*app_, "raw-flash"));
        app_.reset();
        flash_.reset();
        volumeDir_.reset();
    }
}

// A "FIS Directory" image that is no FIS directory never reaches the chip.
TEST_F(RawFlash, InvalidFisDirectoryImageIsRefused)
{
    for (const std::string &image : {std::string(), Pattern(0x10000, 61), std::string(256, '\xFF')}) {
        SCOPED_TRACE(image.size());
        Start();
        if (HasFatalFailure()) return;
        Image("zImage", Pattern(0x1000, 62));
        Image("FIS Directory", image);
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, 19) << Describe(r);
        EXPECT_TRUE(LoggedContaining(
            r, image.empty() ? "image [FIS Directory] is empty" : "image [FIS Directory] is not a FIS directory"))
            << Describe(r);
        EXPECT_TRUE(Chip() == before_);
        ExpectNoBackupLeft();
        app_.reset();
        flash_.reset();
    }
}

// A second updater started while one runs does nothing at all.
TEST_F(RawFlash, SecondUpdaterWritesNothing)
{
    Start();
    Image("zImage", Pattern(0x1000, 71));
    // The lock held as a running updater holds it. The holder waits for the
    // lock rather than giving up, since the probe below takes it for a moment.
    ASSERT_EQ(app_->shell("/usr/bin/flock /tmp/updater.lock /bin/sleep 60 </dev/null >/dev/null 2>&1 &"), 0);
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = app_->shell("/usr/bin/flock -n /tmp/updater.lock /bin/true") != 0;
        if (!held) usleep(100000);
    }
    ASSERT_TRUE(held) << "the lock holder never took /tmp/updater.lock";
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 24) << Describe(r);
    EXPECT_TRUE(r.progress.empty()) << Describe(r);
    EXPECT_FALSE(app_->exists("/tmp/update.progress"));
    EXPECT_FALSE(app_->exists("/var/log/orvaupdate.log"));
    EXPECT_TRUE(LoggedContaining(r, "another updater is running")) << Describe(r);
    EXPECT_TRUE(Chip() == before_);
}

// Images that do not match the package's checksum file end the run before
// anything is erased, also with -r.
TEST_F(RawFlash, ImageNotMatchingChecksumFileIsRefused)
{
    Start();
    Image("zImage", Pattern(0x100000, 81));
    Image("rd.bin", Pattern(0x100000, 82));
    std::string error, lines;
    for (const char *name : {"zImage", "rd.bin"}) {
        auto line = testbed::MakeChecksumLine(app_->hostPath(app_->updateDir()), name, 100, &error);
        ASSERT_TRUE(line.has_value()) << error;
        lines += line->text();
    }
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/checksum.orva", lines));
    std::string damaged = images_["zImage"];
    damaged[0x80000] ^= 0x01;
    Image("zImage", damaged);
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 19) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "image [zImage] does not match its line in checksum.orva")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Congratulations")) << Describe(r);
    EXPECT_TRUE(Chip() == before_);
    ExpectNoBackupLeft();
}

// An image larger than its fixed partition fails the plan: nothing is
// backed up or erased.
TEST_F(RawFlash, FixedPartitionOverflowFailsThePlan)
{
    Start();
    Image("zImage", Pattern(0x100000, 91));
    Image("vendor", Pattern(0x3A0001, 92));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 19) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "the images do not fit their partitions")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Try to Erase")) << Describe(r);
    EXPECT_TRUE(Chip() == before_);
    ExpectNoBackupLeft();
}

// A volume without room for the backup: 15 before any erase, no partial
// backup left, and the user told why.
TEST_F(RawFlash, VolumeTooSmallForTheBackup)
{
    testbed::ApplianceConfig cfg;
    cfg.volumes = {{"/volume1", 12ull << 20}};
    Start(FlashLayout::RawFlash(), cfg);
    Image("zImage", Pattern(0x100000, 95));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 15) << Describe(r);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The backup of the flash failed: not enough space on the volume; nothing was changed.\"\n");
    EXPECT_TRUE(Chip() == before_);
    ExpectNoBackupLeft();
}

// ---------------------------------------------------------------------
// Only the erase blocks that must change are erased and programmed.

// Flash addresses of the erase blocks erased since the counts were cleared,
// with how often.
std::map<uint32_t, uint32_t> ErasedBlocks(const FlashEmulator &flash)
{
    std::map<uint32_t, uint32_t> m;
    const std::vector<uint32_t> counts = flash.eraseCounts();
    for (size_t b = 0; b < counts.size(); ++b) {
        if (counts[b]) m[kFlashBase + static_cast<uint32_t>(b) * kBlock] = counts[b];
    }
    return m;
}

struct SecondUpdate {
    const char *what;
    std::string zImage;                   // the second package's kernel
    std::map<uint32_t, uint32_t> erased;  // blocks erased by the second run
    uint64_t programmed;                  // bytes programmed outside the FIS directory
};

// A first update writes zImage (0x150000 bytes) and rd.gz; a second one with
// the same ramdisk and the kernel below erases and programs only the blocks
// whose content changes: a block that reads erased is programmed without an
// erase, a FIS entry that would not change is not rewritten (a rewrite
// erases the directory's block).
TEST_F(RawFlash, SecondUpdateWritesOnlyWhatChanges)
{
    constexpr uint32_t kZ = 0xF8040000u;
    constexpr uint32_t kDir = 0xF8FF0000u;
    const std::string first = Pattern(0x150000, 61);
    std::string oneByte = first;
    oneByte[0x50000 + 77] ^= 0x01;
    std::string grown = first + Pattern(0x10000, 62);
    const SecondUpdate cases[] = {
        {"the same package: nothing erased, nothing programmed", first, {}, 0},
        {"one byte of the kernel: its block", oneByte, {{kZ + 0x50000, 1}}, kBlock},
        {"the kernel one block shorter: that block erased, the entry rewritten",
         first.substr(0, 0x140000),
         {{kZ + 0x140000, 1}, {kDir, 1}},
         0},
        {"the kernel one block longer, into erased flash: programmed only, the entry rewritten",
         grown,
         {{kDir, 1}},
         kBlock},
    };
    for (const SecondUpdate &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        Image("zImage", first);
        Image("rd.bin", Pattern(0x300000, 63));
        RunResult r = Run({"-r", "/volume1"});
        ASSERT_EQ(r.status, 0) << Describe(r);

        Image("zImage", c.zImage);
        ASSERT_TRUE(flash_->control("erasecounts clear\n"));
        ASSERT_TRUE(flash_->clearStats());
        r = Run({"-r", "/volume1"});
        ASSERT_EQ(r.status, 0) << Describe(r);
        ExpectSuccessProgress(r, true, Staged::kNo);
        ExpectWritten("zImage", c.zImage, kZ, 0x200000);
        ExpectWritten("rd.gz", images_["rd.bin"], 0xF8240000u, 0xA00000);
        EXPECT_EQ(ErasedBlocks(*flash_), c.erased);
        const testbed::FlashStats st = flash_->stats();
        ASSERT_TRUE(st.ok);
        EXPECT_EQ(st.erases, c.erased.size());
        // A rewritten entry programs the directory's block again.
        uint64_t directory = 0;
        if (c.erased.count(kDir)) {
            const std::string dir = flash_->readFlash(kDir, kBlock);
            directory =
                static_cast<uint64_t>(std::count_if(dir.begin(), dir.end(), [](char b) { return b != '\xFF'; }));
        }
        EXPECT_EQ(st.bytesProgrammed, c.programmed + directory);
        // Every partition was still read back whole.
        EXPECT_TRUE(LoggedContaining(r, "Try to Verify MTD Partition(/dev/mtd2), [0/3]...")) << Describe(r);
        TearDown();
    }
}

// The rollback puts back only the blocks that differ from the backup: the
// kernel's blocks that held data before and after are erased by the patch and
// again by the rollback; those that the patch erased and the old kernel filled
// are programmed back without an erase; those erased before and after are
// never touched.
TEST_F(RawFlash, RollbackRestoresOnlyBlocksThatDiffer)
{
    Start();
    Image("zImage", Pattern(0x100000, 71));
    Image("rd.bin", Pattern(0x300000, 72));
    // The first write of each of rd.gz's three attempts fails.
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 2, 1, 5 /* EIO */, 3));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 20) << Describe(r);
    ExpectRestored();
    const std::vector<uint32_t> counts = flash_->eraseCounts();
    const size_t z = (0xF8040000u - kFlashBase) / kBlock;
    for (size_t b = 0; b < 32; ++b) {
        SCOPED_TRACE("zImage block " + std::to_string(b));
        EXPECT_EQ(counts[z + b], b < 16 ? 2u : b < 24 ? 1u : 0u);
    }
}

// On flash that programs whole pages the partitions are erased and written
// whole, as the copy fills the image's last page: a kernel that ends inside
// a page, over a partition whose end reads erased, is written.
TEST_F(RawFlash, PagedFlashIsWrittenWhole)
{
    FlashLayout l = FlashLayout::RawFlash();
    l.pageSize = 2048;
    Start(l);
    Image("zImage", Pattern(0x190001, 81));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    ExpectWritten("zImage", images_["zImage"], 0xF8040000u, 0x200000);
    // Every block of the partition erased once, the end that read erased too.
    for (uint32_t a = 0xF8040000u; a < 0xF8240000u; a += kBlock)
        EXPECT_EQ(flash_->eraseCountAt(a), 1u) << std::hex << a;
}

}  // namespace
