// The user-facing reports of a run: the progress record, the message file's
// "extramsg" and the dated update log.
#pragma once

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/orvaupdate.log"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

int UPDTSetProgress(char stage, int value);
int UPDTWriteStatusFile(const char *path, const char *text, int fRetry);
void UPDTLogTruncate(void);
void UPDTLogAppend(const char *message);
// Writes "extramsg" to the message file.
void UPDTSetExtraMessage(const char *text);

// ------------------------------------------------------------ progress values
// Every progress value the program writes. A record is "<letter>:<value>:";
// the letter names the stage ('A' start and flash set-up, 'P' flash, 'C'
// staging, 'R' or 'S' finished); a failure writes its result code negated.
constexpr int UPDT_PROGRESS_MAX = 100;         // a higher value is written as this
constexpr int UPDT_PROGRESS_BAD_OPTION = -21;  // 'A': the command line was rejected
constexpr int UPDT_PROGRESS_START = 0;         // the first record of each stage letter
constexpr int UPDT_PROGRESS_FLASH_SETUP = 10;  // 'A': the kind chosen, its tables set up
// 'P' of the raw-flash sequence: before the plan, before the backup, before
// the writing; after the eMMC sequence the same three steps come later.
constexpr int UPDT_PROGRESS_RAW_PLAN = 10;
constexpr int UPDT_PROGRESS_RAW_BACKUP = 20;
constexpr int UPDT_PROGRESS_RAW_PATCH = 60;
constexpr int UPDT_PROGRESS_EMMC_RAW_PLAN = 60;
constexpr int UPDT_PROGRESS_EMMC_RAW_BACKUP = 70;
constexpr int UPDT_PROGRESS_EMMC_RAW_PATCH = 80;
// 'P' after the backup of the first partition, and this much more for each
// next one.
constexpr int UPDT_PROGRESS_BACKUP_FIRST = 30;
constexpr int UPDT_PROGRESS_BACKUP_STEP = 5;
// 'P' while writing: UPDT_PROGRESS_RAW_PATCH plus this share of the work.
constexpr int UPDT_PROGRESS_PATCH_SPAN = 40;
constexpr int UPDT_PROGRESS_DONE = 100;  // 'P': the flash stage finished
