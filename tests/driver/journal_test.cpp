// The update's journal (core/backup): every device's part in one file, each
// written, read and removed on its own, the whole file removed in one step,
// and the records of an earlier build taken into it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/backup.h"
#include "core/run.h"

namespace {

class Journal : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/jrnXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        volume_ = dir;
        std::filesystem::create_directories(volume_ + "/upd@te");
        (void)std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", volume_.c_str());
        (void)std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/upd@te", volume_.c_str());
        UPDTLocateBackups();
    }

    void TearDown() override
    {
        (void)UPDTJournalEnd();
        std::filesystem::remove_all(volume_);
        gszVolumePath[0] = '\0';
        gszUpdateDir[0] = '\0';
    }

    std::string Path() const { return volume_ + "/orvab@ckup/update.journal"; }

    static std::string Read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static void Write(const std::string &path, const std::string &text)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << text;
    }

    static std::string PartText(int part)
    {
        std::string text;
        return UPDTJournalRead(part, &text) ? text : "<none>";
    }

    std::string volume_;
};

// Three devices' parts stand side by side in one file; each is read and
// removed on its own, the steps go with them, and the end removes the file
// (and the folder a raw-flash device has nothing else in) in one step.
TEST_F(Journal, KeepsEveryDevicesPartInOneFile)
{
    EXPECT_EQ(UPDTJournalPartsLeft(), "");
    ASSERT_EQ(UPDTJournalStep("checks"), 0);
    EXPECT_FALSE(std::filesystem::exists(Path())) << "a step alone writes no journal";

    const std::string raw = "# backup complete\nFIS directory\nzImage\n";
    const std::string boot = "file zImage\nfile checksum.orva\n";
    ASSERT_EQ(UPDTJournalSet(UPDT_JOURNAL_RAW_FLASH, raw.data(), raw.size()), 0);
    ASSERT_EQ(UPDTJournalSet(UPDT_JOURNAL_BOOT_FILES, boot.data(), boot.size()), 0);
    ASSERT_EQ(UPDTJournalSet(UPDT_JOURNAL_BOOT_LOADER, "backup of /dev/mtd0 complete", 28), 0);
    ASSERT_EQ(UPDTJournalStep("boot files new"), 0);

    EXPECT_EQ(PartText(UPDT_JOURNAL_RAW_FLASH), raw);
    EXPECT_EQ(PartText(UPDT_JOURNAL_BOOT_FILES), boot);
    EXPECT_EQ(PartText(UPDT_JOURNAL_BOOT_LOADER), "backup of /dev/mtd0 complete\n");
    EXPECT_EQ(UPDTJournalPartsLeft(), "[raw flash] [boot files] [boot loader]");
    const std::string text = Read(Path());
    EXPECT_NE(text.find("\nstep checks\nstep boot files new\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npart raw-flash " + volume_ + "/upd@te\n| # backup complete\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npart boot-files " + volume_ + "\n| file zImage\n"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(Path() + ".new"));

    ASSERT_EQ(UPDTJournalDrop(UPDT_JOURNAL_BOOT_FILES), 0);
    EXPECT_FALSE(UPDTJournalHas(UPDT_JOURNAL_BOOT_FILES));
    EXPECT_EQ(PartText(UPDT_JOURNAL_RAW_FLASH), raw);
    EXPECT_EQ(UPDTJournalPartsLeft(), "[raw flash] [boot loader]");

    ASSERT_EQ(UPDTJournalEnd(), 0);
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_FALSE(std::filesystem::exists(volume_ + "/orvab@ckup"));
    EXPECT_EQ(UPDTJournalPartsLeft(), "");
    EXPECT_FALSE(UPDTJournalHas(UPDT_JOURNAL_RAW_FLASH));
}

// The last part verified old takes the journal with it; the raw flash's
// backup folder is kept while its part stands.
TEST_F(Journal, GoesWithItsLastPartAndKeepsTheRawBackupItNeeds)
{
    const std::string raw = "zImage\n";
    ASSERT_EQ(UPDTJournalSet(UPDT_JOURNAL_RAW_FLASH, raw.data(), raw.size()), 0);
    std::filesystem::create_directories(volume_ + "/upd@te/b@ckup");
    Write(volume_ + "/upd@te/b@ckup/mtd_zImage", "old kernel");
    EXPECT_NE(UPDTRemoveRawBackup(), 0);
    EXPECT_TRUE(std::filesystem::exists(volume_ + "/upd@te/b@ckup/mtd_zImage"));

    ASSERT_EQ(UPDTJournalDrop(UPDT_JOURNAL_RAW_FLASH), 0);
    EXPECT_FALSE(std::filesystem::exists(Path()));
    EXPECT_EQ(UPDTRemoveRawBackup(), 0);
    EXPECT_FALSE(std::filesystem::exists(volume_ + "/upd@te/b@ckup"));
}

// The separate records an earlier build left on the run's own volume and
// update folder become the journal's parts, with their lines, and go.
TEST_F(Journal, TakesInTheRecordsOfAnEarlierBuild)
{
    Write(volume_ + "/upd@te/b@ckup/recovery", "# backup complete\nzImage\n");
    Write(volume_ + "/orvab@ckup/recovery", "file zImage\nraw /dev/mtd3 zImage\n");
    Write(volume_ + "/orvab@ckup/RedBoot.msys.complete", "backup of /dev/mtd0 complete\n");
    UPDTLocateBackups();
    EXPECT_EQ(PartText(UPDT_JOURNAL_RAW_FLASH), "# backup complete\nzImage\n");
    EXPECT_EQ(PartText(UPDT_JOURNAL_BOOT_FILES), "file zImage\nraw /dev/mtd3 zImage\n");
    EXPECT_EQ(PartText(UPDT_JOURNAL_BOOT_LOADER), "backup of /dev/mtd0 complete\n");
    for (const char *old : {"/upd@te/b@ckup/recovery", "/orvab@ckup/recovery", "/orvab@ckup/RedBoot.msys.complete"})
        EXPECT_FALSE(std::filesystem::exists(volume_ + old)) << old;
}

// A journal on the run's own volume that another appliance wrote is no
// record of this one's devices: set aside, never repaired from.
TEST_F(Journal, SetsAsideAnotherAppliancesJournal)
{
    const std::string other = "package 0\nappliance another/box\npart boot-files /elsewhere\n| file zImage\n";
    Write(Path(), other);
    UPDTLocateBackups();
    EXPECT_FALSE(UPDTJournalHas(UPDT_JOURNAL_BOOT_FILES));
    EXPECT_STREQ(UPDTBootBackupVolume(), gszVolumePath);
    EXPECT_EQ(Read(Path() + ".other"), other);
}

}  // namespace
