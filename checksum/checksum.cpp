// Verification of a directory against its checksum file, and the
// checksum-tool helpers of the boot-loader update.
//
// The checksum tool and the other programs are started from an argument
// vector, never through the shell: file names come from the checksum file
// and the update package, and a name holding blanks, quotes, ";" or "$()"
// must reach the tool as one argument and run nothing else. Where the tool's
// output goes to "/tmp/cksum.tmp", this module writes that file itself.
#include "checksum/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the next field of a line into out (room for max characters and the
// NUL): blanks before it are skipped; it ends at a blank, a tab, a newline,
// the end of the line or after max characters, in which case the rest is
// left for the next field. Returns where reading stopped.
const char *NextField(const char *p, char *out, size_t max)
{
    while (IsBlank(*p)) ++p;
    size_t n = 0;
    while (n < max && *p != '\0' && *p != '\n' && !IsBlank(*p)) out[n++] = *p++;
    out[n] = '\0';
    return p;
}

// Signed decimal text: an optional sign, then digits up to the first
// character that is not one. Fields hold at most 15 characters, so the
// value always fits.
int64_t ToNumber(const char *text)
{
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int64_t value = 0;
    for (int digits = 0; *p >= '0' && *p <= '9' && digits < 18; ++p, ++digits) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

// Removes the caller's temporary file on every path.
class RemoveOnExit {
public:
    explicit RemoveOnExit(const char *path) : path_(path) {}
    ~RemoveOnExit() { unlink(path_); }
    RemoveOnExit(const RemoveOnExit &) = delete;
    RemoveOnExit &operator=(const RemoveOnExit &) = delete;

private:
    const char *path_;
};

// Runs the program at path with up to three arguments (a null ends them),
// its standard output going to outPath, which is created or emptied first
// as the shell's ">" would. Returns the program's raw wait status; non-zero
// also when outPath cannot be written or the program cannot be started.
int RunToFile(const char *outPath, const char *path, const char *a1, const char *a2, const char *a3)
{
    UniqueFd out(open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return -1;
    FILE *pipe = OLIBCProcPopen(path, "r", a1, a2, a3, static_cast<const char *>(nullptr));
    if (!pipe) return -1;
    bool stored = true;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (stored && !OLIBCFdWriteAll(out.get(), buffer, n)) stored = false;
    const int status = OLIBCProcPclose(pipe);
    if (out.reset() != 0) stored = false;
    if (status != 0) return status;
    return stored ? 0 : -1;
}

// Fields of a file line, each with room for its limit and the NUL.
struct FileLine {
    char checksum[ORVA_CKSUM_FIELD_MAX + 1];
    char size[ORVA_CKSUM_FIELD_MAX + 1];
    char name[ORVA_CKSUM_NAME_MAX + 1];
    char position[ORVA_CKSUM_FIELD_MAX + 1];
    char sample[ORVA_CKSUM_FIELD_MAX + 1];
};

bool ParseFileLine(const char *line, FileLine *f)
{
    const char *p = line;
    p = NextField(p, f->checksum, ORVA_CKSUM_FIELD_MAX);
    p = NextField(p, f->size, ORVA_CKSUM_FIELD_MAX);
    p = NextField(p, f->name, ORVA_CKSUM_NAME_MAX);
    p = NextField(p, f->position, ORVA_CKSUM_FIELD_MAX);
    NextField(p, f->sample, ORVA_CKSUM_FIELD_MAX);
    return f->checksum[0] && f->size[0] && f->name[0] && f->position[0] && f->sample[0];
}

// Running totals of the number columns, 32-bit and wrapping.
struct Totals {
    uint32_t size = 0, position = 0, sample = 0;
};

// The summary line "#" [blanks] "Orvacksum" SIZES POSITIONS SAMPLES against
// the totals of the lines before it.
bool SummaryMatches(const char *line, const Totals &totals)
{
    char tag[ORVA_CKSUM_FIELD_MAX + 1];
    char numbers[3][ORVA_CKSUM_FIELD_MAX + 1];
    const char *p = NextField(line + 1, tag, ORVA_CKSUM_FIELD_MAX);
    for (auto &number : numbers) p = NextField(p, number, ORVA_CKSUM_FIELD_MAX);
    if (std::strcmp(tag, ORVA_CHECKSUM_TAG) != 0) return false;
    const uint32_t expected[3] = {totals.size, totals.position, totals.sample};
    for (int i = 0; i < 3; ++i) {
        if (numbers[i][0] == '\0') return false;
        if (ToNumber(numbers[i]) != static_cast<int32_t>(expected[i])) return false;
    }
    return true;
}

// Puts the checksum tool's answer for path into "/tmp/cksum.tmp": the tool's
// own output for files, "0 0" for devices and FIFOs, "0 <length>" for a
// symbolic link. 0, or the command's non-zero status.
int ProduceCksumOutput(const char *path, const struct stat &st)
{
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return RunToFile(ORVA_CKSUM_OUTPUT, "/bin/echo", "0 0", nullptr, nullptr);
    if (S_ISLNK(st.st_mode)) {
        char text[32];
        (void)std::snprintf(text, sizeof text, "0 %" PRId64, static_cast<int64_t>(st.st_size));
        return RunToFile(ORVA_CKSUM_OUTPUT, "/bin/echo", text, nullptr, nullptr);
    }
    return RunToFile(ORVA_CKSUM_OUTPUT, ORVA_CKSUM_TOOL, "-o", "3", path);
}

// Whether a listed name climbs out of the verified directory: a ".."
// component, or a folder on the way that is a symbolic link. The tool would
// read whatever lies there, and a name such as "../../proc/kcore" never
// ends. The last component may be a link: it is described, not followed.
bool LeavesDirectory(const char *dir, const char *name)
{
    for (const char *p = name; *p != '\0';) {
        const size_t length = std::strcspn(p, "/");
        if (length == 2 && p[0] == '.' && p[1] == '.') return true;
        p += length;
        if (*p == '/') ++p;
    }
    char path[ORVA_CKSUM_NAME_MAX + 1];
    for (const char *slash = std::strchr(name, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        const std::string folder(name, static_cast<size_t>(slash - name));
        struct stat st;
        if (folder.empty()) continue;
        if (!OLIBCPathJoin(path, sizeof path, dir, folder.c_str())) return true;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// Checks one file line; 0 or a result code. *pSize receives the size the
// spot check found.
int CheckFileLine(const char *dir, const char *line, FileLine *f, uint32_t *pSize)
{
    if (!ParseFileLine(line, f)) return ORVA_CKSUM_ERR_MISMATCH;
    if (LeavesDirectory(dir, f->name)) return ORVA_CKSUM_ERR_MISMATCH;
    // A path of more than 255 characters is refused: cut, it could name
    // another file, which would then be verified in its place.
    char path[ORVA_CKSUM_NAME_MAX + 1];
    struct stat st;
    if (!OLIBCPathJoin(path, sizeof path, dir, f->name) || lstat(path, &st) != 0) return ORVA_CKSUM_ERR_STAT;
    if (ProduceCksumOutput(path, st) != 0) return ORVA_CKSUM_ERR_COMMAND;

    int64_t sample = 0;
    uint32_t size = 0;
    const int rc = ORVABootSampleFile(path, ToNumber(f->position), &sample, &size);
    if (rc != 0) return rc;
    if (ToNumber(f->sample) != sample || ToNumber(f->size) != static_cast<int64_t>(size))
        return ORVA_CKSUM_ERR_MISMATCH;
    const int out = ORVABootCheckCksumOutput(f->checksum, f->size);
    if (out != 0) return out;
    *pSize = size;
    return 0;
}

}  // namespace

int ORVABootVerifyPatch(const char *dir)
{
    if (!dir || dir[0] == '\0') return ORVA_CKSUM_ERR_NO_DIR;
    return ORVABootVerifyChecksumFile(dir, 0);
}

int ORVABootVerifyChecksumFile(const char *dir, int fSummaryRequired)
{
    if (!dir || dir[0] == '\0') return ORVA_CKSUM_ERR_NO_DIR;
    char path[ORVA_CKSUM_NAME_MAX + 1];
    if (!OLIBCPathJoin(path, sizeof path, dir, ORVA_CHECKSUM_FILE)) return ORVA_CKSUM_ERR_OPEN;
    UniqueFile file(std::fopen(path, "re"));
    if (!file) return ORVA_CKSUM_ERR_OPEN;

    Totals totals;
    bool checked = false, summarySeen = false;
    char line[ORVA_CKSUM_LINE_SIZE];
    FileLine f;
    while (std::fgets(line, sizeof line, file.get())) {
        if (line[0] == '\n' || line[0] == '\0') return ORVA_CKSUM_ERR_MISMATCH;
        if (line[0] == '#') {
            if (!SummaryMatches(line, totals)) return ORVA_CKSUM_ERR_MISMATCH;
            summarySeen = true;
            break;
        }
        uint32_t size = 0;
        const int rc = CheckFileLine(dir, line, &f, &size);
        if (rc != 0) return rc;
        checked = true;
        if (std::feof(file.get()) || std::ferror(file.get())) break;
        totals.size += size;
        totals.position += static_cast<uint32_t>(ToNumber(f.position));
        totals.sample += static_cast<uint32_t>(ToNumber(f.sample));
    }
    // A read error is not the end of the list: the lines after it were
    // never checked.
    if (std::ferror(file.get())) return ORVA_CKSUM_ERR_MISMATCH;
    if ((fSummaryRequired && !summarySeen) || !checked) return ORVA_CKSUM_ERR_MISMATCH;
    return 0;
}

int ORVABootVerifyListedFile(const char *dir, const char *name, int *pListed)
{
    *pListed = 0;
    if (!dir || dir[0] == '\0' || !name) return ORVA_CKSUM_ERR_NO_DIR;
    char path[ORVA_CKSUM_NAME_MAX + 1];
    if (!OLIBCPathJoin(path, sizeof path, dir, ORVA_CHECKSUM_FILE)) return ORVA_CKSUM_ERR_OPEN;
    UniqueFile file(std::fopen(path, "re"));
    if (!file) return errno == ENOENT ? 0 : ORVA_CKSUM_ERR_OPEN;

    char line[ORVA_CKSUM_LINE_SIZE];
    FileLine f;
    while (std::fgets(line, sizeof line, file.get())) {
        if (line[0] == '#' || !ParseFileLine(line, &f) || std::strcmp(f.name, name) != 0) continue;
        *pListed = 1;
        uint32_t size = 0;
        const int rc = CheckFileLine(dir, line, &f, &size);
        if (rc != 0) return rc;
    }
    // Lines that were never read cannot vouch for the file.
    return std::ferror(file.get()) ? ORVA_CKSUM_ERR_MISMATCH : 0;
}

int ORVABootCheckPackageImage(const char *dir, const char *name, int fLineRequired)
{
    char path[ORVA_CKSUM_NAME_MAX + 1];
    struct stat st;
    if (!dir || !name || !OLIBCPathJoin(path, sizeof path, dir, name) || lstat(path, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        OLOG(LOG_ERR, "%s:%d image [%s] is not a regular file", name ? name : "(null)");
        return -1;
    }
    if (st.st_size == 0) {
        OLOG(LOG_ERR, "%s:%d image [%s] is empty", name);
        return -1;
    }
    int listed = 0;
    const int code = ORVABootVerifyListedFile(dir, name, &listed);
    if (code != 0) {
        OLOG(LOG_ERR, "%s:%d image [%s] does not match its line in %s (0x%X)", name, ORVA_CHECKSUM_FILE,
             static_cast<unsigned>(code));
        return -1;
    }
    if (!listed && fLineRequired) {
        OLOG(LOG_ERR, "%s:%d image [%s] has no line of its own name in %s", name, ORVA_CHECKSUM_FILE);
        return -1;
    }
    return listed;
}

int ORVABootSampleFile(const char *path, int64_t position, int64_t *pSample, uint32_t *pSize)
{
    if (!path) return ORVA_CKSUM_ERR_STAT;
    struct stat st;
    if (lstat(path, &st) != 0) return ORVA_CKSUM_ERR_STAT;

    int64_t sample = 0;
    uint32_t size = 0;
    if (S_ISBLK(st.st_mode)) {
        sample = ORVA_SAMPLE_BLOCK_DEVICE;
    } else if (S_ISCHR(st.st_mode)) {
        sample = ORVA_SAMPLE_CHAR_DEVICE;
    } else if (S_ISFIFO(st.st_mode)) {
        sample = ORVA_SAMPLE_FIFO;
    } else {
        size = static_cast<uint32_t>(st.st_size);
        const int64_t s = size;
        if (s == 0) {
            sample = ORVA_SAMPLE_EMPTY_FILE;
        } else {
            int64_t offset = position >= 0 ? position - s : static_cast<int64_t>(random()) % s;
            if (offset < 0) return ORVA_CKSUM_ERR_POSITION;
            if (S_ISLNK(st.st_mode)) {
                sample = offset;
            } else {
                // Not following a link, and not waiting on a FIFO, should the
                // name have been replaced since the status was read.
                UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
                if (!fd) return ORVA_CKSUM_ERR_OPEN;
                if (offset + 3 >= s) offset = offset > 3 ? offset - 4 : (s > 3 ? s - 4 : 0);
                if (lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return ORVA_CKSUM_ERR_SEEK;
                unsigned char bytes[4] = {0, 0, 0, 0};
                const size_t want = s < 4 ? static_cast<size_t>(s) : 4;
                if (OLIBCFdReadFull(fd.get(), bytes, want) != static_cast<ssize_t>(want)) return ORVA_CKSUM_ERR_READ;
                sample = bytes[0] + bytes[1] + bytes[2] + bytes[3];
            }
        }
    }
    if (pSample) *pSample = sample;
    if (pSize) *pSize = size;
    return 0;
}

int ORVABootCheckCksumOutput(const char *checksum, const char *size)
{
    UniqueFile file(std::fopen(ORVA_CKSUM_OUTPUT, "re"));
    if (!file) return ORVA_CKSUM_ERR_OPEN;
    char line[ORVA_CKSUM_LINE_SIZE];
    if (!std::fgets(line, sizeof line, file.get())) return ORVA_CKSUM_ERR_MISMATCH;
    if (line[0] == '\n' || line[0] == '\0') return ORVA_CKSUM_ERR_MISMATCH;
    char first[ORVA_CKSUM_FIELD_MAX + 1], second[ORVA_CKSUM_FIELD_MAX + 1];
    NextField(NextField(line, first, ORVA_CKSUM_FIELD_MAX), second, ORVA_CKSUM_FIELD_MAX);
    if (!checksum || !size || std::strcmp(first, checksum) != 0 || std::strcmp(second, size) != 0)
        return ORVA_CKSUM_ERR_MISMATCH;
    return 0;
}

int UPDTGetCksum(const char *path, char *checksum, char *size)
{
    if (!path || !checksum || !size) return -1;
    FILE *pipe = OLIBCProcPopen(ORVA_CKSUM_TOOL, "r", path, static_cast<const char *>(nullptr));
    if (!pipe) {
        OLOG_RAW(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    char sum[ORVA_CKSUM_FIELD_MAX + 1] = "", count[ORVA_CKSUM_FIELD_MAX + 1] = "";
    const int fields = std::fscanf(pipe, "%15s %15s", sum, count);
    // Whatever else the tool prints is read, so it ends on its own.
    char rest[256];
    while (std::fread(rest, 1, sizeof rest, pipe) > 0) {
    }
    const int status = OLIBCProcPclose(pipe);
    // A tool that failed or printed no result gives no checksum: comparing
    // texts that were never filled in would report a match.
    if (fields != 2 || status != 0) {
        OLOG_RAW(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    std::memcpy(checksum, sum, sizeof sum);
    std::memcpy(size, count, sizeof count);
    return 0;
}

int UPDTCompareMtdImage(const char *imageFile, uint32_t imageLength, int mtdNumber)
{
    if (!imageFile) return -1;
    char device[32];
    (void)std::snprintf(device, sizeof device, "%s%d", "/dev/mtd", mtdNumber);
    char deviceSum[ORVA_CKSUM_FIELD_MAX + 1], deviceSize[ORVA_CKSUM_FIELD_MAX + 1];
    if (UPDTGetCksum(device, deviceSum, deviceSize) != 0) return -1;

    RemoveOnExit removeBuffer(ORVA_IMGBUFF_FILE);
    const int copied = OLIBCProcExecl("/bin/cp", 0, imageFile, ORVA_IMGBUFF_FILE, static_cast<const char *>(nullptr));
    if (copied != 0) {
        // -1: not started or ended by a signal, which a shell reports as 255.
        const int status = copied > 0 ? copied : 255;
        OLOG(LOG_ERR, "%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", imageFile, status);
        return status;
    }

    {
        UniqueFile buffer(std::fopen(ORVA_IMGBUFF_FILE, "ae"));
        if (!buffer) return -1;
        const int64_t padding = ToNumber(deviceSize) - static_cast<int64_t>(imageLength);
        for (int64_t i = 0; i < padding; ++i)
            if (std::fputc(0xFF, buffer.get()) == EOF) return -1;
        if (buffer.reset() != 0) return -1;
    }

    char imageSum[ORVA_CKSUM_FIELD_MAX + 1], imageSize[ORVA_CKSUM_FIELD_MAX + 1];
    if (UPDTGetCksum(ORVA_IMGBUFF_FILE, imageSum, imageSize) != 0) return -1;
    return std::strcmp(deviceSum, imageSum) == 0 ? 0 : 1;
}
