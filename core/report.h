// The user-facing reports of a run: the progress record, the message file's
// "extramsg" and the dated update log.
#pragma once

// The three files the user-facing reports go to.
#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/orvaupdate.log"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"  // a message file line: key, value

// Writes the progress record "<stage>:<value>:" and six spaces (value held
// at UPDT_PROGRESS_MAX) over the start of UPDT_PROGRESS_FILE with
// UPDTWriteStatusFile, retrying the lock. Returns that result; callers may
// ignore it (a dropped record is replaced by the next).
int UPDTSetProgress(char stage, int value);
// Writes text over the start of the file at path (opened "r+", created
// when missing; never truncated) under an exclusive advisory lock taken
// without waiting; with fRetry, 20 more attempts 337 microseconds apart.
// Returns 0; -1 when the file can be neither opened nor created; -2 when
// the lock was not obtained (nothing written); -3 when the write failed.
int UPDTWriteStatusFile(const char *path, const char *text, int fRetry);
// Empties UPDT_LOG_FILE, synced, when it is over 10000 bytes. Nothing to
// report.
void UPDTLogTruncate(void);
// Appends "<local time %Y/%m/%d %H:%M:%S><tab><message>" (an empty time
// when it cannot be had) as one synced line to UPDT_LOG_FILE. A null
// message, no memory or a failed write loses the line, silently.
void UPDTLogAppend(const char *message);
// Sets "extramsg" in UPDT_MESSAGE_FILE to text, in double quotes
// (OLIBCFileSetKeyValue: the key's line replaced, the file created when
// missing). Failures are not reported.
void UPDTSetExtraMessage(const char *text);
// How a rollback or repair ended, in the system log (after op), the update
// log and, when fTellUser is set or something was not restored, the message
// file: "restored completely and verified" when failed is empty, otherwise
// the names in failed (e.g. "[zImage] [rd.gz]") and not to reboot.
void UPDTReportRestore(const char *op, const char *failed, int fTellUser);
// After a rollback whose reports may each have said "restored completely":
// the devices in left (e.g. "[boot loader]") are not verified old. Reported
// as UPDTReportRestore does with left as what was not restored, unless the
// message file already tells the user of a failure (a report that names
// what was not restored is kept).
void UPDTReportDevicesLeft(const char *op, const char *left);

// ------------------------------------------------------------ progress values
// Every progress value the program writes. A record is "<letter>:<value>:";
// the letter names the stage ('A' start and flash set-up, 'P' flash, 'C'
// staging, 'R' or 'S' finished); a failure writes its result code negated.
constexpr int UPDT_PROGRESS_MAX = 100;         // a higher value is written as this
constexpr int UPDT_PROGRESS_BAD_OPTION = -21;  // 'A': the command line was rejected
constexpr int UPDT_PROGRESS_START = 0;         // the first record of each stage letter
constexpr int UPDT_PROGRESS_FLASH_SETUP = 10;  // 'A': the kind chosen, its tables set up
// 'P' of the raw-flash sequence: before the plan, before the backup, before
// the writing.
constexpr int UPDT_PROGRESS_RAW_PLAN = 10;
constexpr int UPDT_PROGRESS_RAW_BACKUP = 20;
constexpr int UPDT_PROGRESS_RAW_PATCH = 60;
// 'P' of the same steps on an eMMC device. There the raw flash's plan, image
// checks and backup run before the boot partition is changed, right after
// its images were checked (10), and write no value then; once the boot
// partition is done (50) the bar steps through them (60, 70) and the writing
// starts (80).
constexpr int UPDT_PROGRESS_EMMC_RAW_PLAN = 60;
constexpr int UPDT_PROGRESS_EMMC_RAW_BACKUP = 70;
constexpr int UPDT_PROGRESS_EMMC_RAW_PATCH = 80;
// 'P' on a raw-flash device after the backup of the first partition, and
// this much more for each next one (none on an eMMC device).
constexpr int UPDT_PROGRESS_BACKUP_FIRST = 30;
constexpr int UPDT_PROGRESS_BACKUP_STEP = 5;
// 'P' while writing: from the value before the writing (60, 80 on an eMMC
// device) up to UPDT_PROGRESS_DONE, in proportion to the work done.
constexpr int UPDT_PROGRESS_DONE = 100;  // 'P': the flash stage finished
// 'P' of the boot-file sequences of the USB boot partition and the UBI
// volume: before the image list is prepared, before the backup, before the
// installation, before the verification, before the boot file system is
// closed, before the boot loader.
constexpr int UPDT_PROGRESS_BOOT_INIT = 10;
constexpr int UPDT_PROGRESS_BOOT_BACKUP = 30;
constexpr int UPDT_PROGRESS_BOOT_INSTALL = 40;
constexpr int UPDT_PROGRESS_BOOT_VERIFY = 60;
constexpr int UPDT_PROGRESS_BOOT_CLOSE = 70;
constexpr int UPDT_PROGRESS_BOOT_LOADER = 80;
// 'P' of the eMMC boot partition's sequence, which the raw-flash sequence
// follows: before the image list, the backup, the installation and the
// verification, and once the partition is done.
constexpr int UPDT_PROGRESS_EMMC_INIT = 10;
constexpr int UPDT_PROGRESS_EMMC_BACKUP = 20;
constexpr int UPDT_PROGRESS_EMMC_INSTALL = 30;
constexpr int UPDT_PROGRESS_EMMC_VERIFY = 40;
constexpr int UPDT_PROGRESS_EMMC_DONE = 50;
// 'C': the archive extracted or moved (an extraction runs the bar from 0 up
// to this share of its progress), then the post-update actions done.
constexpr int UPDT_PROGRESS_ARCHIVE_STAGED = 70;
constexpr int UPDT_PROGRESS_POST_ACTION = 100;
