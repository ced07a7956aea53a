// The user-facing reports of a run: the progress record, the message file's
// "extramsg" and the dated update log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/unique_fd.h"
#include "core/report.h"

namespace {
constexpr int kLockRetries = 20;
constexpr const char kMsgRestored[] = "The old system was restored completely and verified.";
constexpr useconds_t kLockRetrySleepUs = 337;
}  // namespace

// Opened "r+" first so an existing record is overwritten in place, not truncated. A shorter record
// therefore leaves the old file's tail: after "P:100:" plus six spaces (12 characters), "P:60:"
// plus six (11) leaves one old space at the end rather than a digit.
int UPDTWriteStatusFile(const char *path, const char *text, int fRetry)
{
    UniqueFile fp(std::fopen(path, "r+"));
    if (!fp) fp.reset(std::fopen(path, "w"));
    if (!fp) return -1;

    const int fd = fileno(fp.get());
    // A first attempt that does not wait; without fRetry a lock held elsewhere returns -2 before
    // anything is written.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && !fRetry) return -2;
    // Up to 20 more attempts, sleeping only after a failed one, so at most about 20 × 337 µs, near
    // 6.7 ms, is spent.
    for (int attempt = 0; !locked && attempt < kLockRetries; ++attempt) {
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(kLockRetrySleepUs);
    }
    if (!locked) return -2;

    // The record must be in the file before the lock is released, or a
    // reader holding the lock next could see half of it.
    bool failed = std::fprintf(fp.get(), "%s", text) < 0;
    if (std::fflush(fp.get()) != 0) failed = true;
    flock(fd, LOCK_UN);
    if (fp.reset() != 0) failed = true;
    return failed ? -3 : 0;
}

int UPDTSetProgress(char stage, int value)
{
    char record[32];
    // Only the top is held; negative values, the negated result codes of a failure, go through as
    // they are.
    if (value > UPDT_PROGRESS_MAX) value = UPDT_PROGRESS_MAX;
    (void)std::snprintf(record, sizeof record, "%c:%d:      ", stage, value);
    return UPDTWriteStatusFile(UPDT_PROGRESS_FILE, record, 1);
}

void UPDTLogTruncate(void)
{
    struct stat st;
    // A missing log (stat fails) is left alone; only a file over 10000 bytes is emptied.
    if (stat(UPDT_LOG_FILE, &st) == 0 && static_cast<int64_t>(st.st_size) > 10000) {
        OLIBCFileTruncate(UPDT_LOG_FILE);
    }
}

void UPDTLogAppend(const char *message)
{
    if (!message) return;
    // A stamp with a four-digit year is 19 characters; with the tab and the terminator that is 21,
    // within the 24 added to the message.
    const size_t size = std::strlen(message) + 24;
    std::unique_ptr<char, FreeDeleter> line(static_cast<char *>(std::malloc(size)));
    if (!line) return;

    char stamp[64] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        // strftime returns 0 when the text does not fit, and the buffer's contents are then not
        // defined, so the stamp is emptied.
        if (strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
    }
    (void)std::snprintf(line.get(), size, "%s\t%s", stamp, message);
    error_log_set(UPDT_LOG_FILE, line.get());
}

void UPDTSetExtraMessage(const char *text)
{
    OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", text, UPDT_MESSAGE_FORMAT);
}

void UPDTReportRestore(const char *op, const char *failed, int fTellUser)
{
    if (!op) op = "";
    if (!failed) failed = "";
    char text[1024];
    // An empty list of failed partitions means everything was restored, so the fixed success text
    // is used.
    if (!*failed) {
        (void)std::snprintf(text, sizeof text, "%s", kMsgRestored);
    } else {
        (void)std::snprintf(text, sizeof text,
                            "The old system was NOT restored: partitions %s could not be restored. "
                            "Do not reboot; run the same update again.",
                            failed);
    }
    syslog(LOG_ERR, "%s: %s", op, text);
    UPDTLogAppend(text);
    // A failure always reaches the message file; success reaches it only when fTellUser asks.
    if (fTellUser || *failed) UPDTSetExtraMessage(text);
}

void UPDTReportDevicesLeft(const char *op, const char *left)
{
    if (!left || !*left) return;
    char told[1024] = "";
    // Returns early only when extramsg could be read, is not empty and is not the success text. A
    // read that fails or finds the success text lets the devices left replace it.
    if (OLIBCFileGetKeyValue(UPDT_MESSAGE_FILE, "extramsg", told, sizeof told, 0) > 0 && told[0] != '\0' &&
        std::strcmp(told, kMsgRestored) != 0) {
        return;
    }
    UPDTReportRestore(op, left, 1);
}
