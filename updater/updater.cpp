// The update driver: command line, the fixed sequence of stages, and the
// exit status.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/updater.h"

#include "boot/uboot.h"
#include "checks/capacity.h"
#include "checks/version.h"
#include "core/backup.h"
#include "core/command.h"
#include "core/report.h"
#include "core/run.h"
#include "flash/mtd_buffer.h"
#include "flash/restore.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "manutil/manutil.h"
#include "updater/flash_stage.h"
#include "updater/staging.h"
#include "core/termination.h"

namespace {

constexpr const char kDefaultVolume[] = "/volume1";
constexpr const char kUpdateDirName[] = "upd@te";
constexpr const char kInitrd[] = "/initrd";
constexpr const char kNcqScript[] = "/usr/orva/etc/rc.d/J30DisableNCQ.sh";
constexpr const char kCheckRoot[] = "/tmpRoot";
constexpr const char kNoFlashMarker[] = "noflashupdate";
constexpr const char kLockFile[] = "/tmp/updater.lock";
constexpr const char kMsgRebootNow[] = "Please reboot the system and upgrade immediately.";
constexpr const char kMsgDone[] = "Congratulations!! The update has been completed!!";

// The banner is kept shifted so it does not stand in the binary as text.
constexpr char kBannerShift = 7;
template <size_t N>
consteval std::array<char, N - 1> Shifted(const char (&text)[N])
{
    std::array<char, N - 1> out{};
    for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<char>(text[i] - kBannerShift);
    return out;
}
constexpr auto kBannerHead = Shifted("VXM system updater, Copyright (c) ");
constexpr auto kBannerTail = Shifted(" Orva Systems. All rights reserved.");
constexpr int kBannerYear = 2014;

constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p version file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade, give bootup event",
    " -t: Do configuration upgrade, give upgrade type",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to OrvaUpgrade.tar, default to mv hda1.tgz to OrvaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

void PrintUsage()
{
    for (char c : kBannerHead) std::putchar(c + kBannerShift);
    std::printf("%d", kBannerYear);
    for (char c : kBannerTail) std::putchar(c + kBannerShift);
    std::putchar('\n');
    for (const char *line : kUsage) std::printf("%s\n", line);
    (void)std::fflush(stdout);
}

// The volume path holds at most 31 characters. A longer one is refused: cut,
// it would name another place (the parent of the mount point, say) and
// everything would be staged there.
bool SetVolumePath(const char *path)
{
    if (std::strlen(path) >= sizeof gszVolumePath) {
        OLOG(LOG_ERR, "%s:%d updater: volume path longer than %d characters [%s]",
             static_cast<int>(sizeof gszVolumePath - 1), path);
        return false;
    }
    (void)std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", path);
    return true;
}

bool PathExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

struct Options {
    bool extract = false;
    bool finalS = false;
    bool noChecksum = false;
    bool checkOnly = false;
};

enum class ParseResult { kRun, kHelp, kInvalid };

ParseResult ParseOptions(int argc, char **argv, Options *opts)
{
    optind = 1;
    int c;
    bool valid = true;
    while (valid && (c = getopt(argc, argv, "hgxsv:r:d:")) != -1) {
        switch (c) {
        case 'h': PrintUsage(); return ParseResult::kHelp;
        case 'g': gfGroupUpdate = 1; break;
        case 'x': opts->extract = true; break;
        case 's': opts->finalS = true; break;
        case 'v': valid = SetVolumePath(optarg); break;
        case 'r':
            valid = SetVolumePath(optarg);
            opts->noChecksum = true;
            break;
        case 'd':
            valid = SetVolumePath(optarg);
            opts->checkOnly = true;
            break;
        default:
            OLOG(LOG_ERR, "%s:%d updater: invalid option [%c]", c);
            valid = false;
            break;
        }
    }
    if (!valid) {
        UPDTSetProgress('A', UPDT_PROGRESS_BAD_OPTION);
        return ParseResult::kInvalid;
    }
    return ParseResult::kRun;
}

void DisableNcq()
{
    if (!PathExists(kNcqScript)) return;
    if (UPDTShellStatus(kNcqScript) == 0) OLOG(LOG_ERR, "%s:%d Disable NCQ done");
}

// The check-only mode honours a termination request at once: what it
// mounted on mounted (when given) is unmounted and the process ends as the
// signal ends it. It changes nothing, and no exit status could say that
// the answer is not known. Returns when there is no request.
void EndCheckIfRequested(const char *mounted = nullptr)
{
    const int signo = UPDTTerminationSignal();
    if (signo == 0) return;
    OLOG(LOG_ERR, "%s:%d terminated by signal %d: the check is stopped", signo);
    if (mounted) UPDTUmount(mounted);
    UPDTTerminationEndBySignal();
}

// Check-only mode: does the update at the volume path fit the system
// installed on the disk? Returns the exit status.
int CheckOnDiskSystem()
{
    if (!gfNetworkInstall) {
        OLOG(LOG_ERR, "%s:%d Bad parameters: is network install: %d", 0);
        return UPDT_ERR_OPTION;
    }

    EndCheckIfRequested();
    int status = 0;
    bool mounted;
    if (gfSupportUbifs) {
        mounted = UPDTMountVolume("ubi0:rootfs", kCheckRoot, 1) == 0;
        if (!mounted) OLOG(LOG_ERR, "%s:%d Fail to mount ubifs root on [%s]", kCheckRoot);
    } else {
        char device[32] = "";
        OLIBCDiskSysDevicePathGet(device, sizeof device);
        mounted = UPDTMountRootPartition(device, kCheckRoot) == 0;
        if (!mounted) OLOG(LOG_ERR, "%s:%d fail to mount root partition at %s", kCheckRoot);
    }

    EndCheckIfRequested(kCheckRoot);
    if (!mounted) {
        status = UPDT_ERR_MOUNT_ROOT;
    } else {
        SystemVersionInfo system{};
        PatchVersionInfo patch{};
        int code = 0;
        if (UPDTGetSystemVersion(kCheckRoot, &system, &code) != 0) {
            status = 0;  // nothing readable installed: any update fits
        } else if (UPDTGetPatchVersion(gszVolumePath, &patch, &code) != 0 ||
                   UPDTCheckVersion(&system, &patch, gfNetworkInstall, 1, &code) != 0) {
            status = code;
        }
    }
    EndCheckIfRequested(kCheckRoot);
    UPDTUmount(kCheckRoot);
    return status;
}

// Sets gszUpdateDir from the program's own path: its folder, or upd@te on
// the volume when started by a bare name. False when it does not fit.
bool ProgramUpdateDir(const char *argv0)
{
    const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    bool fits;
    if (!slash) {
        fits = OLIBCPathJoin(gszUpdateDir, sizeof gszUpdateDir, gszVolumePath, kUpdateDirName);
    } else if (slash == argv0) {
        fits = OLIBCStrFormat(gszUpdateDir, sizeof gszUpdateDir, "/");
    } else {
        fits = OLIBCStrFormat(gszUpdateDir, sizeof gszUpdateDir, "%.*s", static_cast<int>(slash - argv0), argv0);
    }
    if (!fits) {
        gszUpdateDir[0] = '\0';
        return false;
    }
    return true;
}

// Everything a run carries from stage to stage.
struct Run {
    Options opts;
    int fUsbBoot = 0;
    int status = 0;     // pending code, then exit status
    char letter = 'A';  // letter of the final progress record
    bool flashSkipped = false;
    int kind = UPDT_BOOT_NONE;      // the kind of boot device the flash stage took
    int loader = UBOOT_LOADER_OLD;  // what the flash stage left in the boot loader's partition
    int fRawIncomplete = 0;         // the rollback left raw partitions only the raw backup can repair
    UniqueFd savedDir;
    std::unique_ptr<FIS_DIR_ENTRY, FreeDeleter> fisDir;
    int fisCount = 0;
    PatchVersionInfo patch{};
    bool rollback = false;  // the flash or the staging failed: roll back

    // -g and -r skip the analysis and the archive staging.
    bool SkipsChecks() const { return gfGroupUpdate || opts.noChecksum; }
    // The update has ended new: its flash stage ran and the run succeeded
    // (or it is a group update, which is never rolled back).
    bool EndedNew() const { return !flashSkipped && kind != UPDT_BOOT_NONE && (status == 0 || gfGroupUpdate); }
};

// The exit sequence: MTD driver buffer off, back to the starting directory,
// the failure line, the last progress record.
int Finish(Run &run, bool releaseAll)
{
    if (releaseAll) {
        if (UPDTMtdDriverBuffer(0) != 0) {
            OLOG_ERRNO(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s");
            if (errno != ENOSYS) {
                UPDTSetExtraMessage(kMsgRebootNow);
                run.status = UPDT_ERR_MTD_BUFFER;
            }
        }
        run.fisDir.reset();
        run.fisCount = 0;
        if (fchdir(run.savedDir.get()) != 0) run.status = UPDT_ERR_RESTORE_CWD;
        run.savedDir.reset();
    }
    if (run.status != 0) {
        // Devices the journal still lists are not known to be old (a run
        // that ended before it could repair them, or a repair or rollback
        // that failed): the user is told, unless a report already named
        // what was not restored.
        const std::string left = UPDTJournalPartsLeft();
        if (!left.empty()) UPDTReportDevicesLeft("UPDTMain", left.c_str());
        char text[64];
        (void)std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", run.status);
        OLOG(LOG_ERR, "%s:%d %s", text);
        UPDTLogAppend(text);
    }
    UPDTSetProgress(run.letter, -run.status);
    return run.status;
}

// One updater at a time, for the whole run: a second one would share the
// flash, the progress file and the backup directory. Opens and locks the
// run's lock file into *lock; a file that cannot be opened is logged and the
// run goes on without it (*lock left empty). False when another updater
// holds the lock: nothing was done and the run ends with UPDT_ERR_BUSY.
bool LockRun(UniqueFd *lock)
{
    lock->reset(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (*lock && flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d another updater is running (%s is locked, errno = %d): nothing done", kLockFile, err);
        return false;
    }
    if (!*lock) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d cannot open the lock %s, errno = %d", kLockFile, err);
    }
    return true;
}

// Start-up: the device facts (into run and the run state), progress 'A' 0,
// the update log's truncation and first line, the default volume path, and
// the options (into run->opts). Says whether the run goes on, ended with -h,
// or ended on a rejected command line (progress 'A' -21 written).
ParseResult StartUp(int argc, char **argv, Run *run)
{
    run->fUsbBoot = manutil_is_usb_boot();
    gfSupportUbifs = OLIBCConfSupportUbifsVolume();
    gfSupportEmmc = OLIBCConfKeyIsYes("support_emmc_boot");

    OLOG(LOG_ERR, "%s:%d Start of the updater...");
    UPDTSetProgress('A', UPDT_PROGRESS_START);
    UPDTLogTruncate();
    UPDTLogAppend("Start of the update...");
    SetVolumePath(kDefaultVolume);

    return ParseOptions(argc, argv, &run->opts);
}

// Network-install mode (no "/initrd"): sets gfNetworkInstall, and in that
// mode runs the appliance's script that disables the disks' NCQ.
void DetectNetworkInstall()
{
    gfNetworkInstall = PathExists(kInitrd) ? 0 : 1;
    if (gfNetworkInstall) DisableNcq();
}

// Saves the starting directory and enters the update directory, which stays
// the working directory (gszUpdateDir becomes its absolute path). Returns
// the exit status, the exit sequence run, when the run ends here; nothing
// when it goes on.
std::optional<int> EnterUpdateDir(Run &run, int argc, char **argv)
{
    run.savedDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.savedDir) {
        OLOG_ERRNO(LOG_ERR, "%s:%d fail to open current directory. errno=%d, %s");
        run.status = UPDT_ERR_SAVE_CWD;
        return Finish(run, false);
    }
    int chdirError = 0;
    if (!ProgramUpdateDir(argc > 0 ? argv[0] : nullptr)) {
        chdirError = ENAMETOOLONG;
    } else if (chdir(gszUpdateDir) != 0 || getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
        chdirError = errno;
    }
    if (chdirError != 0) {
        errno = chdirError;
        OLOG_ERRNO(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s");
        run.status = UPDT_ERR_CHDIR;
        return Finish(run, true);
    }
    return std::nullopt;
}

// A termination request before the flash stage: the run ends here, having
// changed nothing, with the staging's status under the start's letter.
// Returns the exit status, the exit sequence run, when it ends.
std::optional<int> StopBeforeChanges(Run &run)
{
    if (UPDTTerminationTake() == 0) return std::nullopt;
    UPDTTerminationReportNothingChanged();
    run.status = UPDT_ERR_STAGE;
    return Finish(run, true);
}

// A termination request at one of the points after the flash stage: true
// when the run stops there (logged once); it then ends as a failed staging
// (nothing staged, the flash rolled back). A group update whose flash stage
// has made the devices new has nothing left to undo: it goes on to its end
// and succeeds (logged once).
bool StopRequested(const Run &run)
{
    if (gfGroupUpdate && !run.flashSkipped) {
        static bool logged = false;
        const int signo = UPDTTerminationSignal();
        if (signo != 0 && !logged) {
            OLOG(LOG_ERR, "%s:%d terminated by signal %d: the devices are new, nothing is left to undo", signo);
            logged = true;
        }
        return false;
    }
    return UPDTTerminationTake() != 0;
}

// The analysis (unless -g or -r): the checks of CheckPackageSize, which also
// fill run.patch; before and after it a pending termination request.
// Returns the exit status, the exit sequence run, when the run ends here.
std::optional<int> Analyse(Run &run)
{
    if (auto end = StopBeforeChanges(run)) return end;
    if (!run.SkipsChecks()) {
        const int rc = CheckPackageSize(gfNetworkInstall, &run.patch);
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d fail to analyze, error = %d, %s", rc, std::strerror(errno));
            run.status = rc;
            return Finish(run, true);
        }
        (void)UPDTJournalStep("checks");
    }

    return StopBeforeChanges(run);
}

// The flash stage, unless the update carries the skip marker. Fills run's
// kind, FIS directory copy, pending code, letter and rollback flag. Returns
// the exit status, the exit sequence run, when the stage failed without a
// rollback.
std::optional<int> FlashStage(Run &run)
{
    char marker[sizeof gszUpdateDir + sizeof kNoFlashMarker + 1];
    OLIBCPathJoin(marker, sizeof marker, gszUpdateDir, kNoFlashMarker);
    if (PathExists(marker)) {
        OLOG(LOG_ERR, "%s:%d ==== Skip flash update ====");
        run.flashSkipped = true;
        return std::nullopt;
    }
    UPDT_FLASH_RESULT flash{};
    UPDTFlashUpdate(run.fUsbBoot, run.opts.noChecksum ? 1 : 0, &flash);
    run.kind = flash.kind;
    run.loader = flash.loader;
    run.fisDir.reset(flash.pFisDir);
    run.fisCount = run.fisDir ? flash.fisCount : 0;
    switch (flash.outcome) {
    case UPDT_FLASH_FINISHED:
        run.status = flash.code;
        if (run.status == 0) (void)UPDTJournalStep("flash");
        break;
    case UPDT_FLASH_FAIL_ROLLBACK:
        run.status = flash.code;
        run.letter = 'P';
        run.rollback = true;
        break;
    default:
        run.status = flash.code;
        run.letter = flash.letter ? flash.letter : 'P';
        return Finish(run, true);
    }
    return std::nullopt;
}

// Unless the flash stage asked for the rollback: the archive staging (unless
// -g or -r), the post-update actions and the finish records ('R' or 'S' 0,
// the congratulation lines). A failed staging or a termination request sets
// the pending code 26 and the rollback flag instead.
void StageAndFinish(Run &run)
{
    if (!run.rollback) {
        UPDTSetProgress('C', UPDT_PROGRESS_START);
        run.letter = 'C';
        // Where the staging goes, for a run that finds this one cut short.
        if (!run.SkipsChecks()) (void)UPDTJournalStep((std::string("staging ") + gszVolumePath).c_str());
        if (StopRequested(run) || (!run.SkipsChecks() && UPDTStageFiles(&run.patch, run.opts.extract ? 1 : 0) != 0)) {
            run.status = UPDT_ERR_STAGE;
            run.rollback = true;
        }
    }

    if (!run.rollback && StopRequested(run)) {
        // Between the staging and the finish: what was staged goes again.
        // A run that stages nothing (-g, -r) has nothing of its own there.
        if (!run.SkipsChecks()) UPDTRemoveStagedFiles();
        run.status = UPDT_ERR_STAGE;
        run.rollback = true;
    }

    if (!run.rollback) {
        // The update has ended new once its staging has: its journal goes
        // before the post-update actions and the success record, so that a
        // run cut after the staging is not taken for an unfinished one by
        // the next, which would put the old images back under the new
        // staged system. A run cut as the journal goes leaves "staged" in
        // it, which the next run takes for the same end. A run that goes
        // on with a failure pending (a loader not written) has not ended.
        if (run.EndedNew()) {
            (void)UPDTJournalStep("staged");
            if (UPDTJournalEnd() != 0)
                OLOG(LOG_ERR, "%s:%d fail to remove the update's journal (errno = %d)", errno);
        }
        // What it moved is its staging for good; with a failure pending,
        // the rollback still moves it back.
        if (run.status == 0 || run.EndedNew()) UPDTKeepStagedFiles(gszVolumePath);
        UPDTPostAction();
        run.letter = run.opts.finalS ? 'S' : 'R';
        UPDTSetProgress(run.letter, UPDT_PROGRESS_START);
        OLOG(LOG_ERR, "%s:%d Congratulations!! The update has been completed!!");
        UPDTLogAppend(kMsgDone);
    }
}

// The rollback of a failed run (a pending code, no -g, the flash stage not
// skipped): the flash, the lost loader's message, the staged files. Returns
// the exit status, the exit sequence run, when the flash rollback says the
// run must end at once.
std::optional<int> RollBack(Run &run)
{
    if (run.status == 0 || gfGroupUpdate || run.flashSkipped) return std::nullopt;
    // A loader the journal lists (this run's, or one an earlier run left)
    // goes back first: the old system is restored only when the loader is
    // old too.
    bool loaderLost = run.loader == UBOOT_LOADER_LOST;
    if (!loaderLost && (run.loader == UBOOT_LOADER_NEW || UPDTJournalHas(UPDT_JOURNAL_BOOT_LOADER)))
        loaderLost = UBootRollBack() != 0;
    const bool endNow = UPDTFlashRollback(run.kind, run.fisDir.get(), run.fisCount, &run.fRawIncomplete) != 0;
    if (loaderLost) {
        // The images' rollback reports only the images: the user must
        // still be told not to reboot.
        const char *loader = UBootLoaderLostMessage();
        UPDTSetExtraMessage(loader);
        UPDTLogAppend(loader);
    } else {
        // The journal says what is verified old: every device whose part
        // still stands is not, whatever a sequence's own report said.
        const std::string left = UPDTJournalPartsLeft();
        if (!left.empty()) UPDTReportDevicesLeft("UPDTFlashRollback", left.c_str());
    }
    if (endNow) return Finish(run, true);
    // A run that stages nothing (-r) leaves the staging it found: it may be
    // that of an update that ended new and waits for the reboot, the only
    // copy of what that update moved.
    if (!run.SkipsChecks()) UPDTRemoveStagedFiles();
    return std::nullopt;
}

// The unfinished update whose journal UPDTLocateBackups found, before this
// run changes anything: when its staging had ended, only the removal of
// its journal was cut, and the update had ended new: the journal goes and
// this run is an ordinary one. Otherwise, when its staging had begun, the
// staging is undone first (moved pieces back to their package), while the
// journal still stands: its devices are put back to old afterwards, and
// the old system must not find a new staged system beside it.
void SettleUnfinishedUpdate()
{
    if (UPDTJournalPartsLeft().empty()) return;
    std::string volume;
    const bool staging = UPDTJournalReached("staging", &volume) && !volume.empty();
    if (UPDTJournalReached("staged", nullptr)) {
        OLOG(LOG_ERR, "%s:%d the unfinished update had ended new: only its journal is left, and goes");
        if (UPDTJournalEnd() != 0) {
            OLOG(LOG_ERR, "%s:%d fail to remove the update's journal (errno = %d)", errno);
            return;
        }
        if (staging) UPDTKeepStagedFiles(volume.c_str());
        UPDTLocateBackups();
        return;
    }
    if (staging) UPDTUndoStaging(volume.c_str());
}

// The end of the update's records. When the update ended new (or in a
// group update, which is never rolled back), the journal goes in one step;
// otherwise it goes only when no device part is left in it (every device
// verified old). Then the raw flash's backup directory is removed from
// the update directory, unless the journal still needs it (a rollback left
// partitions whose only good copy it holds). Failures are logged only.
void EndRecords(const Run &run)
{
    const std::string left = UPDTJournalPartsLeft();
    if (run.EndedNew() || left.empty()) {
        if (UPDTJournalEnd() != 0) OLOG(LOG_ERR, "%s:%d fail to remove the update's journal (errno = %d)", errno);
    } else {
        char journal[sizeof gszVolumePath + 64];
        UPDTJournalPath(journal, sizeof journal);
        OLOG(LOG_ERR, "%s:%d keep %s: %s may still differ from the backup", journal, left.c_str());
    }
    if (run.fRawIncomplete) {
        // The partitions the rollback could not restore have their only
        // good copy there: the next run repairs the flash from it.
        char backup[sizeof gszUpdateDir + sizeof UPDT_BACKUP_DIR + 1];
        UPDTRawBackupDir(backup, sizeof backup);
        OLOG(LOG_ERR, "%s:%d keep %s: the flash was not restored", backup);
        return;
    }
    UPDTRemoveRawBackup();
}

}  // namespace

int UPDTMain(int argc, char **argv)
{
    UniqueFd lock;
    if (!LockRun(&lock)) return UPDT_ERR_BUSY;
    // From here on a termination request only stops the run where it can
    // stop cleanly.
    UPDTHoldTermination();
    Run run;

    switch (StartUp(argc, argv, &run)) {
    case ParseResult::kHelp: return 0;
    case ParseResult::kInvalid: return UPDT_ERR_OPTION;
    case ParseResult::kRun: break;
    }
    DetectNetworkInstall();
    if (run.opts.checkOnly) return CheckOnDiskSystem();

    if (auto end = EnterUpdateDir(run, argc, argv)) return *end;
    // An unfinished update's backups, wherever an earlier run left them,
    // are what this run repairs from first.
    UPDTLocateBackups();
    SettleUnfinishedUpdate();
    if (auto end = Analyse(run)) return *end;
    if (auto end = FlashStage(run)) return *end;
    StageAndFinish(run);
    if (auto end = RollBack(run)) return *end;
    EndRecords(run);
    return Finish(run, true);
}
