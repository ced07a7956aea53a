// flashemu: a FUSE file system that serves NOR or NAND flash partitions as
// files mtd0 ... mtdN, windows onto one flash image, with the appliance
// kernel's MTD requests.
//
//   flashemu [--layout FILE] [--byte-order big|little|native] [--threads N]
//            [--ready-fd FD] [--stats FILE] IMAGE MOUNTPOINT
//
// The layout defaults to IMAGE.layout (written by "flashimg make"). The
// emulator runs in the foreground until SIGTERM/SIGINT, then unmounts.
//
// Files of the mount:
//   mtdN          the devices: reads, writes (new = old AND data), and the
//                 requests MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK and the
//                 driver's partition-range and FIS-entry requests
//   control       write commands (one a line), read the present faults
//   oplog         one line per operation, since start or "oplog clear"
//   erase_counts  one line per erase block: index, flash address, count
//                 (a FIS-entry rewrite counts one erase of the directory's block)
//   stats         the timing model: "key value" lines with the blocks erased,
//                 bytes (and NAND pages) programmed, bytes read, the modelled
//                 chip time with the fast and the slow datasheet figures, and
//                 the figures themselves (layout erase_time, program_time,
//                 read_time; see chip_time.h). A FIS-entry rewrite counts an
//                 erase of the directory's block and the programming of its
//                 bytes that are not 0xFF. Written at exit to --stats FILE
//                 (and to standard error) too.
//
// Requests: MEMERASE and MEMLOCK/MEMUNLOCK check the range as the kernel
// does (EINVAL), erases must be block-aligned (EINVAL), locked blocks refuse
// erase and write (EROFS). The partition-range request takes a block-aligned
// range inside the chip (EINVAL otherwise); the FIS-entry request, issued on
// the device holding the directory, rewrites the entry of that name
// (case-insensitive; ENOENT when there is none). Words of both records and
// of the directory are in the layout's byte order (--byte-order overrides).
// Writes and reads stop at the window's end (ENOSPC at the end for writes);
// O_TRUNC and truncate are ignored, as on a character device.
//
// NAND flash (the layout's page_size set): MEMGETINFO reports a NAND chip
// with that write size; writes program whole pages only (offset and length
// page-aligned, EINVAL otherwise, as the kernel's NAND layer answers) and a
// page is programmed once between erases (writing a page that is not erased
// fails with EIO and leaves it as it was). Reads may start and end anywhere.
//
// Bad blocks (NAND only): the blocks listed in IMAGE.bad (one FIS address
// a line, any address inside the block) are bad from the start; the
// "markbad" control command and the MEMSETBADBLOCK request mark more, and
// the file is rewritten, so a mark outlives a restart of the emulator as it
// outlives a reboot on the chip. MEMGETBADBLOCK answers 1 for a bad block
// and 0 for a good one (EINVAL outside the device, as the kernel checks);
// MEMSETBADBLOCK on NOR flash answers EOPNOTSUPP. An erase request that
// covers a bad block fails with EIO and erases nothing; a write into a bad
// block fails with EIO and programs nothing; reads return what the block
// holds.
//
// Control commands:
//   fail OP DEV K ERRNO [once|always|N]
//       the K-th OP on DEV counted from now (and the N-1 after it, or every
//       one from it on with "always") fails with ERRNO (name or number).
//       OP: open read write erase getinfo lock unlock range fis badblock
//       markbad request ("badblock" is MEMGETBADBLOCK, "markbad"
//       MEMSETBADBLOCK)
//       ("request" is any ioctl); DEV: mtdN or *
//   corrupt DEV OFFSET [once|always|N]
//       reads of DEV that cover byte OFFSET return it inverted (the first
//       one, every one, or the first N); the flash is untouched
//   powercut OP DEV K
//                 the power fails at the K-th OP on DEV counted from now: that
//                 operation does nothing and fails with EIO, as every later
//                 read, write and request does
//   powercut N    the power fails once N more bytes have been programmed:
//                 the write that crosses the limit programs only its first
//                 bytes and fails, and every later read, write and request
//                 fails with EIO; the image keeps what was programmed
//   poweron       power back, windows and locks as they are (the client's
//                 restart() is the reboot: a new emulator on the same image)
//   markbad DEV OFFSET
//                 the erase block holding OFFSET of DEV goes bad (NAND only)
//   clear         drops every fail and corrupt rule (bad blocks stay bad)
//   oplog clear|on|off
//   erasecounts clear
//   stats clear   the timing model's counters from zero (erase counts stay)
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "chip_time.h"
#include "fuse_serve.h"
#include "layout.h"

namespace {

// The driver's request records, as the program sends them (words in the FIS
// byte order).
struct PartRange {
    uint32_t start;
    uint32_t size;
};
struct FisUpdate {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};
static_assert(sizeof(PartRange) == 8 && sizeof(FisUpdate) == 28);
constexpr unsigned kPartRange = _IOW('M', 0x16, PartRange);
constexpr unsigned kFisUpdate = _IOW('M', 0x17, FisUpdate);

constexpr size_t kMaxLogLines = 2000000;

enum class Op { Open, Read, Write, Erase, GetInfo, Lock, Unlock, Range, Fis, BadBlock, MarkBad, Count };
const char *const kOpNames[] = {"open",   "read",  "write", "erase",    "getinfo", "lock",
                                "unlock", "range", "fis",   "badblock", "markbad"};
bool IsRequest(Op op) { return op >= Op::Erase; }

struct FailRule {
    int op;      // an Op, or -1 for any request
    int dev;     // -1: any device
    uint64_t k;  // 1-based position among matching operations
    uint64_t n;  // how many fail from k on; 0: all
    int err;
    uint64_t seen = 0;
    bool cut = false;  // the power fails at this operation
};

struct CorruptRule {
    int dev;
    uint32_t offset;
    uint64_t n;  // 0: always
    uint64_t done = 0;
};

struct Device {
    std::string name;
    uint32_t base;  // FIS address
    uint32_t size;
};

struct Handle {
    enum Kind { Mtd, Control, Snapshot } kind;
    int dev = -1;
    std::string text;  // Snapshot: the file's content at open
};

struct Emulator {
    std::mutex mu;
    flashemu::Layout layout;
    uint8_t *chip = nullptr;
    std::vector<Device> devs;
    std::vector<uint8_t> locked;       // per erase block
    std::vector<uint32_t> eraseCount;  // per erase block
    std::vector<uint8_t> bad;          // per erase block (NAND)
    std::string badPath;               // IMAGE.bad
    flashemu::Timing timing;
    flashemu::ChipWork work;  // since start or "stats clear"
    std::vector<FailRule> fails;
    std::vector<CorruptRule> corrupts;
    bool powered = true;
    int64_t powerBudget = -1;  // bytes left before the cut; -1: none set
    bool logOn = true;
    std::vector<std::string> log;
    uint64_t logDropped = 0;
    // Open handles; those whose release never came are freed at exit.
    std::set<Handle *> handles;
};

Emulator *E;

const char *ErrName(int err)
{
    switch (err) {
    case 0: return "ok";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EROFS: return "EROFS";
    case ENOSPC: return "ENOSPC";
    case ENOENT: return "ENOENT";
    case ENOTTY: return "ENOTTY";
    case EBUSY: return "EBUSY";
    case ENODEV: return "ENODEV";
    case ENXIO: return "ENXIO";
    case EFAULT: return "EFAULT";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ENOMEM: return "ENOMEM";
    case EAGAIN: return "EAGAIN";
    case EINTR: return "EINTR";
    default: {
        static thread_local char buf[16];
        snprintf(buf, sizeof buf, "E%d", err);
        return buf;
    }
    }
}

int ParseErrno(const std::string &s)
{
    for (int e = 1; e < 200; ++e) {
        const char *n = ErrName(e);
        if (n[0] == 'E' && (n[1] < '0' || n[1] > '9') && s == n) return e;
    }
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 0);
    if (end && *end == '\0' && v > 0 && v < 4096) return (int)v;
    return 0;
}

// Appends one line to the operation log (caller holds the lock).
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...)
{
    if (!E->logOn) return;
    if (E->log.size() >= kMaxLogLines) {
        ++E->logDropped;
        return;
    }
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    E->log.emplace_back(buf);
}

// The injected fault for this operation, or 0 (caller holds the lock).
void CutPower();

int InjectedFault(Op op, int dev)
{
    int err = 0;
    bool cut = false;
    for (FailRule &r : E->fails) {
        bool opMatches = r.op == (int)op || (r.op == -1 && IsRequest(op));
        if (!opMatches || (r.dev != -1 && r.dev != dev)) continue;
        ++r.seen;
        if (r.seen >= r.k && (r.n == 0 || r.seen < r.k + r.n) && !err) {
            err = r.err;
            if (r.cut) cut = true;
        }
    }
    if (cut) CutPower();
    return err;
}

// Whether every byte of the chip range is erased (0xFF).
bool Erased(size_t chipOff, size_t len)
{
    const uint8_t *p = E->chip + chipOff;
    for (size_t i = 0; i < len; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Chip offset of a device offset.
size_t ChipOff(int dev, uint64_t off) { return (size_t)(E->devs[dev].base - E->layout.flashBase + off); }

bool AnyLocked(size_t chipOff, size_t len)
{
    if (len == 0) return false;
    uint32_t eb = E->layout.eraseSize;
    for (size_t b = chipOff / eb; b <= (chipOff + len - 1) / eb; ++b)
        if (E->locked[b]) return true;
    return false;
}

// Whether any erase block of the chip range is bad.
bool AnyBad(size_t chipOff, size_t len)
{
    if (len == 0) return false;
    uint32_t eb = E->layout.eraseSize;
    for (size_t b = chipOff / eb; b <= (chipOff + len - 1) / eb; ++b)
        if (E->bad[b]) return true;
    return false;
}

// The bad blocks as the file lists them: FIS addresses, one a line.
std::string BadBlockText()
{
    std::string s;
    char buf[32];
    for (size_t b = 0; b < E->bad.size(); ++b) {
        if (!E->bad[b]) continue;
        snprintf(buf, sizeof buf, "0x%08X\n", (uint32_t)(E->layout.flashBase + b * E->layout.eraseSize));
        s += buf;
    }
    return s;
}

// Reads IMAGE.bad (a missing file: no bad blocks). False on a line that is
// no address of the chip.
bool LoadBadBlocks(std::string *error)
{
    FILE *f = fopen(E->badPath.c_str(), "re");
    if (!f) return errno == ENOENT;
    char line[128];
    bool ok = true;
    while (ok && fgets(line, sizeof line, f)) {
        char *p = line + strspn(line, " \t");
        if (*p == '\n' || *p == '\0' || *p == '#') continue;
        char *end = nullptr;
        errno = 0;
        const unsigned long long addr = strtoull(p, &end, 0);
        const int64_t at = addr > 0xFFFFFFFFull ? -1 : E->layout.ChipOffset((uint32_t)addr, 1);
        if (errno || end == p || strspn(end, " \t\r\n") != strlen(end) || at < 0) {
            *error = E->badPath + ": not an address of the chip: " + line;
            ok = false;
        } else if (!E->layout.pageSize) {
            *error = E->badPath + ": NOR flash has no bad blocks";
            ok = false;
        } else {
            E->bad[(size_t)at / E->layout.eraseSize] = 1;
        }
    }
    fclose(f);
    return ok;
}

// Marks the block of a device offset bad and rewrites IMAGE.bad (caller
// holds the lock). 0, or the errno the request answers.
int MarkBad(int dev, uint64_t off)
{
    if (!E->layout.pageSize) return EOPNOTSUPP;
    if (off >= E->devs[dev].size) return EINVAL;
    E->bad[ChipOff(dev, off) / E->layout.eraseSize] = 1;
    const std::string text = BadBlockText();
    const std::string tmp = E->badPath + ".tmp";
    FILE *f = fopen(tmp.c_str(), "we");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), E->badPath.c_str()) != 0) {
        fprintf(stderr, "flashemu: cannot write %s: %s\n", E->badPath.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    return 0;
}

void CutPower()
{
    E->powered = false;
    E->powerBudget = -1;
    msync(E->chip, E->layout.chipSize, MS_SYNC);
    Log("power cut");
}

int DevOf(const char *path)
{
    if (strncmp(path, "/mtd", 4) != 0 || !path[4]) return -1;
    char *end = nullptr;
    long n = strtol(path + 4, &end, 10);
    if (*end || n < 0 || (size_t)n >= E->devs.size()) return -1;
    if (path[4] == '0' && path[5]) return -1;  // no leading zeros
    return (int)n;
}

// ------------------------------------------------------------ snapshots --

std::string ControlText()
{
    std::string s;
    char buf[160];
    snprintf(buf, sizeof buf, "power %s", E->powered ? "on" : "off");
    s += buf;
    if (E->powerBudget >= 0) {
        snprintf(buf, sizeof buf, " (cut after %lld more bytes)", (long long)E->powerBudget);
        s += buf;
    }
    s += "\n";
    for (const FailRule &r : E->fails) {
        std::string dev = r.dev < 0 ? "*" : "mtd" + std::to_string(r.dev);
        snprintf(buf, sizeof buf, "%s %s %s %llu %s %llu seen=%llu\n", r.cut ? "powercut" : "fail",
                 r.op < 0 ? "request" : kOpNames[r.op], dev.c_str(), (unsigned long long)r.k, ErrName(r.err),
                 (unsigned long long)r.n, (unsigned long long)r.seen);
        s += buf;
    }
    for (const CorruptRule &c : E->corrupts) {
        std::string dev = c.dev < 0 ? "*" : "mtd" + std::to_string(c.dev);
        snprintf(buf, sizeof buf, "corrupt %s 0x%08X %llu done=%llu\n", dev.c_str(), c.offset, (unsigned long long)c.n,
                 (unsigned long long)c.done);
        s += buf;
    }
    for (size_t i = 0; i < E->devs.size(); ++i) {
        snprintf(buf, sizeof buf, "mtd%zu 0x%08X 0x%08X\n", i, E->devs[i].base, E->devs[i].size);
        s += buf;
    }
    std::istringstream bad(BadBlockText());
    for (std::string line; std::getline(bad, line);) s += "bad " + line + "\n";
    return s;
}

std::string LogText()
{
    std::string s;
    for (const std::string &l : E->log) {
        s += l;
        s += '\n';
    }
    if (E->logDropped) s += "oplog full: " + std::to_string(E->logDropped) + " lines dropped\n";
    return s;
}

std::string EraseCountText()
{
    std::string s;
    char buf[64];
    for (size_t b = 0; b < E->eraseCount.size(); ++b) {
        snprintf(buf, sizeof buf, "%zu 0x%08X %u\n", b, (uint32_t)(E->layout.flashBase + b * E->layout.eraseSize),
                 E->eraseCount[b]);
        s += buf;
    }
    return s;
}

std::string StatsText()
{
    const flashemu::ChipWork &w = E->work;
    const flashemu::Timing &t = E->timing;
    char buf[512];
    snprintf(buf, sizeof buf,
             "erases %llu\nbytes_programmed %llu\npages_programmed %llu\nbytes_read %llu\n"
             "chip_time_fast %.6f\nchip_time_slow %.6f\nerase_time %s\nprogram_time %s%s\nread_time %s\n",
             (unsigned long long)w.erases, (unsigned long long)w.bytesProgrammed, (unsigned long long)w.pagesProgrammed,
             (unsigned long long)w.bytesRead, flashemu::ChipSeconds(t, w, false), flashemu::ChipSeconds(t, w, true),
             flashemu::FormatTimePair(t.erase).c_str(), flashemu::FormatTimePair(t.program).c_str(),
             t.page ? " per page" : " per byte", flashemu::FormatTimePair(t.read).c_str());
    return buf;
}

// --------------------------------------------------------------- control --

bool ParseDev(const std::string &s, int *dev)
{
    if (s == "*") {
        *dev = -1;
        return true;
    }
    std::string p = "/" + s;
    *dev = DevOf(p.c_str());
    return *dev >= 0;
}

bool ParseCount(const std::string &s, uint64_t *n)
{
    if (s.empty() || s == "once") *n = 1;
    else if (s == "always") *n = 0;
    else {
        char *end = nullptr;
        unsigned long long v = strtoull(s.c_str(), &end, 0);
        if (*end || v == 0) return false;
        *n = v;
    }
    return true;
}

bool ParseU64(const std::string &s, uint64_t *v)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *v = strtoull(s.c_str(), &end, 0);
    return !errno && *end == '\0';
}

// Applies one control command (caller holds the lock).
bool Command(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return true;
    if (w[0] == "fail" && (w.size() == 5 || w.size() == 6)) {
        FailRule r;
        r.op = -2;
        if (w[1] == "request") r.op = -1;
        for (int i = 0; i < (int)Op::Count; ++i)
            if (w[1] == kOpNames[i]) r.op = i;
        r.err = ParseErrno(w[4]);
        if (r.op == -2 || !ParseDev(w[2], &r.dev) || !ParseU64(w[3], &r.k) || r.k == 0 || !r.err ||
            !ParseCount(w.size() == 6 ? w[5] : "", &r.n))
            return false;
        E->fails.push_back(r);
    } else if (w[0] == "corrupt" && (w.size() == 3 || w.size() == 4)) {
        CorruptRule c;
        uint64_t off;
        if (!ParseDev(w[1], &c.dev) || !ParseU64(w[2], &off) || off > 0xFFFFFFFFull ||
            !ParseCount(w.size() == 4 ? w[3] : "", &c.n))
            return false;
        c.offset = (uint32_t)off;
        E->corrupts.push_back(c);
    } else if (w[0] == "powercut" && w.size() == 4) {
        FailRule r;
        r.op = -2;
        for (int i = 0; i < (int)Op::Count; ++i)
            if (w[1] == kOpNames[i]) r.op = i;
        r.err = EIO;
        r.n = 1;
        r.cut = true;
        if (r.op == -2 || !ParseDev(w[2], &r.dev) || !ParseU64(w[3], &r.k) || r.k == 0) return false;
        Log("powercut armed at %s %s %llu", w[1].c_str(), w[2].c_str(), (unsigned long long)r.k);
        E->fails.push_back(r);
    } else if (w[0] == "powercut" && w.size() == 2) {
        uint64_t n;
        if (!ParseU64(w[1], &n) || n > INT64_MAX) return false;
        Log("powercut armed %llu", (unsigned long long)n);
        if (n == 0) CutPower();
        else E->powerBudget = (int64_t)n;
    } else if (w[0] == "markbad" && w.size() == 3) {
        int dev;
        uint64_t off;
        if (!ParseDev(w[1], &dev) || dev < 0 || !ParseU64(w[2], &off) || MarkBad(dev, off) != 0) return false;
        Log("mtd%d markbad 0x%08llX by control", dev, (unsigned long long)off);
    } else if (w[0] == "poweron" && w.size() == 1) {
        E->powered = true;
        E->powerBudget = -1;
        Log("power on");
    } else if (w[0] == "clear" && w.size() == 1) {
        E->fails.clear();
        E->corrupts.clear();
    } else if (w[0] == "oplog" && w.size() == 2) {
        if (w[1] == "clear") {
            E->log.clear();
            E->logDropped = 0;
        } else if (w[1] == "on") E->logOn = true;
        else if (w[1] == "off") E->logOn = false;
        else return false;
    } else if (w[0] == "erasecounts" && w.size() == 2 && w[1] == "clear") {
        std::fill(E->eraseCount.begin(), E->eraseCount.end(), 0);
    } else if (w[0] == "stats" && w.size() == 2 && w[1] == "clear") {
        E->work = flashemu::ChipWork();
    } else {
        return false;
    }
    return true;
}

// ------------------------------------------------------------- requests --

int DoGetInfo(int dev, void *data)
{
    const Device &d = E->devs[dev];
    int err = E->powered ? InjectedFault(Op::GetInfo, dev) : EIO;
    if (!err) {
        mtd_info_user info;
        memset(&info, 0, sizeof info);
        const uint32_t page = E->layout.pageSize;
        info.type = page ? MTD_NANDFLASH : MTD_NORFLASH;
        info.flags = page ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info.size = d.size;
        info.erasesize = E->layout.eraseSize;
        info.writesize = page ? page : 1;
        info.oobsize = page / 32;
        memcpy(data, &info, sizeof info);
    }
    Log("mtd%d getinfo size=0x%08X erasesize=0x%08X %s", dev, d.size, E->layout.eraseSize, ErrName(err));
    return -err;
}

// Range checks of the kernel's erase and lock requests.
int CheckRange(int dev, const erase_info_user &r)
{
    const Device &d = E->devs[dev];
    if (r.start >= d.size || r.length > d.size - r.start) return EINVAL;
    return 0;
}

int DoErase(int dev, const erase_info_user &r)
{
    int err = E->powered ? InjectedFault(Op::Erase, dev) : EIO;
    uint32_t eb = E->layout.eraseSize;
    if (!err && r.length) err = CheckRange(dev, r);
    if (!err && (r.start % eb || r.length % eb)) err = EINVAL;
    size_t at = err ? 0 : ChipOff(dev, r.start);
    if (!err && AnyLocked(at, r.length)) err = EROFS;
    if (!err && AnyBad(at, r.length)) err = EIO;
    if (!err && r.length) {
        memset(E->chip + at, 0xFF, r.length);
        for (size_t b = at / eb; b < (at + r.length) / eb; ++b) ++E->eraseCount[b];
        E->work.erases += r.length / eb;
    }
    Log("mtd%d erase 0x%08X 0x%08X %s", dev, r.start, r.length, ErrName(err));
    return -err;
}

int DoLock(int dev, const erase_info_user &r, bool lock)
{
    Op op = lock ? Op::Lock : Op::Unlock;
    int err = E->powered ? InjectedFault(op, dev) : EIO;
    if (!err) err = CheckRange(dev, r);
    if (!err && r.length) {
        uint32_t eb = E->layout.eraseSize;
        size_t at = ChipOff(dev, r.start);
        for (size_t b = at / eb; b <= (at + r.length - 1) / eb; ++b) E->locked[b] = lock;
    }
    Log("mtd%d %s 0x%08X 0x%08X %s", dev, kOpNames[(int)op], r.start, r.length, ErrName(err));
    return -err;
}

int DoRange(int dev, const PartRange &raw)
{
    uint32_t start = flashemu::FromFlash(E->layout, raw.start);
    uint32_t size = flashemu::FromFlash(E->layout, raw.size);
    int err = E->powered ? InjectedFault(Op::Range, dev) : EIO;
    uint32_t eb = E->layout.eraseSize;
    if (!err && (size == 0 || size % eb || E->layout.ChipOffset(start, size) < 0 || (start - E->layout.flashBase) % eb))
        err = EINVAL;
    if (!err) {
        E->devs[dev].base = start;
        E->devs[dev].size = size;
    }
    Log("mtd%d range 0x%08X 0x%08X %s", dev, start, size, ErrName(err));
    return -err;
}

int DoFis(int dev, const FisUpdate &raw)
{
    char name[17];
    memcpy(name, raw.name, 16);
    name[16] = '\0';
    uint32_t base = flashemu::FromFlash(E->layout, raw.flashBase);
    uint32_t size = flashemu::FromFlash(E->layout, raw.size);
    uint32_t len = flashemu::FromFlash(E->layout, raw.dataLength);
    int err = E->powered ? InjectedFault(Op::Fis, dev) : EIO;
    if (!err) {
        // The directory lies at the start of this device; find the entry.
        const Device &d = E->devs[dev];
        size_t at = ChipOff(dev, 0);
        err = ENOENT;
        for (uint32_t off = 0; off + 256 <= d.size; off += 256) {
            uint8_t *rec = E->chip + at + off;
            if (rec[0] == 0xFF) break;
            if (strncasecmp((const char *)rec, name, 16) != 0) continue;
            uint32_t w[3] = {raw.flashBase, raw.size, raw.dataLength};
            memcpy(rec + 16, &w[0], 4);
            memcpy(rec + 24, &w[1], 4);
            memcpy(rec + 32, &w[2], 4);
            // The driver rewrites the directory's block: an erase, and its
            // bytes programmed again.
            const size_t eb = E->layout.eraseSize;
            const size_t block = (at + off) / eb;
            ++E->eraseCount[block];
            ++E->work.erases;
            for (size_t i = block * eb; i < (block + 1) * eb; ++i) E->work.bytesProgrammed += E->chip[i] != 0xFF;
            err = 0;
            break;
        }
    }
    Log("mtd%d fis \"%s\" 0x%08X 0x%08X 0x%08X %s", dev, name, base, size, len, ErrName(err));
    return -err;
}

// --------------------------------------------------------- FUSE callbacks --

int FeGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (fuseserve::Stat(path, st, S_IFREG | 0600)) return 0;
    if (strcmp(path, "/control") == 0) return 0;
    if (strcmp(path, "/oplog") == 0 || strcmp(path, "/erase_counts") == 0 || strcmp(path, "/stats") == 0) {
        st->st_mode = S_IFREG | 0400;
        return 0;
    }
    std::lock_guard<std::mutex> g(E->mu);
    int dev = DevOf(path);
    if (dev < 0) return -ENOENT;
    st->st_size = E->devs[dev].size;
    st->st_blksize = 16384;
    st->st_blocks = E->devs[dev].size / 512;
    return 0;
}

int FeReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (fuse_fill_dir_flags)0);
    std::lock_guard<std::mutex> g(E->mu);
    for (size_t i = 0; i < E->devs.size(); ++i)
        fill(buf, ("mtd" + std::to_string(i)).c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "control", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "oplog", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "erase_counts", nullptr, 0, (fuse_fill_dir_flags)0);
    fill(buf, "stats", nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int FeOpen(const char *path, fuse_file_info *fi)
{
    std::lock_guard<std::mutex> g(E->mu);
    auto h = std::make_unique<Handle>();
    if (strcmp(path, "/control") == 0) {
        h->kind = Handle::Control;
    } else if (strcmp(path, "/oplog") == 0 || strcmp(path, "/erase_counts") == 0 || strcmp(path, "/stats") == 0) {
        if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
        h->kind = Handle::Snapshot;
        h->text = path[1] == 'o' ? LogText() : path[1] == 'e' ? EraseCountText() : StatsText();
    } else {
        int dev = DevOf(path);
        if (dev < 0) return -ENOENT;
        int err = InjectedFault(Op::Open, dev);
        int acc = fi->flags & O_ACCMODE;
        Log("mtd%d open %s %s", dev, acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw", ErrName(err));
        if (err) return -err;
        h->kind = Handle::Mtd;
        h->dev = dev;
    }
    fi->direct_io = 1;
    E->handles.insert(h.get());
    fi->fh = (uint64_t)(uintptr_t)h.release();
    return 0;
}

int FeRelease(const char *, fuse_file_info *fi)
{
    Handle *h = (Handle *)(uintptr_t)fi->fh;
    std::lock_guard<std::mutex> g(E->mu);
    if (h && h->kind == Handle::Mtd) Log("mtd%d close", h->dev);
    E->handles.erase(h);
    delete h;
    return 0;
}

int FeRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = (Handle *)(uintptr_t)fi->fh;
    std::lock_guard<std::mutex> g(E->mu);
    if (h->kind != Handle::Mtd)
        return fuseserve::ReadText(h->kind == Handle::Control ? ControlText() : h->text, buf, size, off);
    int dev = h->dev;
    const Device &d = E->devs[dev];
    int err = E->powered ? InjectedFault(Op::Read, dev) : EIO;
    if (err) {
        Log("mtd%d read 0x%08llX 0x%zX %s", dev, (unsigned long long)off, size, ErrName(err));
        return -err;
    }
    if (off < 0 || (uint64_t)off >= d.size) {
        Log("mtd%d read 0x%08llX 0x%zX ok 0x0", dev, (unsigned long long)off, size);
        return 0;
    }
    size_t n = std::min<uint64_t>(size, d.size - (uint64_t)off);
    memcpy(buf, E->chip + ChipOff(dev, off), n);
    E->work.bytesRead += n;
    bool corrupted = false;
    for (CorruptRule &c : E->corrupts) {
        if ((c.dev != -1 && c.dev != dev) || c.offset < (uint64_t)off || c.offset >= (uint64_t)off + n ||
            (c.n && c.done >= c.n))
            continue;
        ++c.done;
        buf[c.offset - off] ^= (char)0xFF;
        corrupted = true;
    }
    Log("mtd%d read 0x%08llX 0x%zX ok%s", dev, (unsigned long long)off, n, corrupted ? " corrupted" : "");
    return (int)n;
}

int FeWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    Handle *h = (Handle *)(uintptr_t)fi->fh;
    std::lock_guard<std::mutex> g(E->mu);
    if (h->kind == Handle::Control) return fuseserve::WriteCommands(buf, size, Command);
    if (h->kind != Handle::Mtd) return -EACCES;
    int dev = h->dev;
    const Device &d = E->devs[dev];
    int err = E->powered ? InjectedFault(Op::Write, dev) : EIO;
    if (!err && (off < 0 || (uint64_t)off >= d.size)) err = ENOSPC;
    size_t n = err ? 0 : std::min<uint64_t>(size, d.size - (uint64_t)off);
    size_t at = err ? 0 : ChipOff(dev, off);
    if (!err && AnyLocked(at, n)) err = EROFS;
    const uint32_t page = E->layout.pageSize;
    if (!err && page && ((uint64_t)off % page || size % page)) err = EINVAL;
    if (!err && page && AnyBad(at, n)) err = EIO;
    if (!err && page && !Erased(at, n)) err = EIO;
    if (err) {
        Log("mtd%d write 0x%08llX 0x%zX %s", dev, (unsigned long long)off, size, ErrName(err));
        return -err;
    }
    bool cut = false;
    size_t program = n;
    if (E->powerBudget >= 0 && (uint64_t)E->powerBudget < n) {
        program = (size_t)E->powerBudget;
        cut = true;
    }
    uint8_t *dst = E->chip + at;
    for (size_t i = 0; i < program; ++i) dst[i] &= (uint8_t)buf[i];
    E->work.bytesProgrammed += program;
    if (page) E->work.pagesProgrammed += (program + page - 1) / page;
    if (E->powerBudget >= 0) E->powerBudget -= (int64_t)program;
    if (cut) {
        Log("mtd%d write 0x%08llX 0x%zX EIO programmed 0x%zX", dev, (unsigned long long)off, n, program);
        CutPower();
        return -EIO;
    }
    Log("mtd%d write 0x%08llX 0x%zX ok", dev, (unsigned long long)off, n);
    if (E->powerBudget == 0) CutPower();
    return (int)n;
}

int FeTruncate(const char *path, off_t size, fuse_file_info *)
{
    // Like a character device, the devices ignore O_TRUNC and truncation.
    std::lock_guard<std::mutex> g(E->mu);
    int dev = DevOf(path);
    if (dev >= 0) Log("mtd%d truncate 0x%llX ignored", dev, (unsigned long long)size);
    return 0;
}

int FeIoctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags, void *data)
{
    Handle *h = (Handle *)(uintptr_t)fi->fh;
    if (!h || h->kind != Handle::Mtd) return -ENOTTY;
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    std::lock_guard<std::mutex> g(E->mu);
    int dev = h->dev;
    switch (cmd) {
    case MEMGETINFO: return DoGetInfo(dev, data);
    case MEMERASE:
    case MEMLOCK:
    case MEMUNLOCK: {
        erase_info_user r;
        memcpy(&r, data, sizeof r);
        if (cmd == MEMERASE) return DoErase(dev, r);
        return DoLock(dev, r, cmd == MEMLOCK);
    }
    case MEMGETBADBLOCK: {
        // The offset must lie inside the device; NOR flash has no bad blocks.
        int64_t at;
        memcpy(&at, data, sizeof at);
        int err = E->powered ? InjectedFault(Op::BadBlock, dev) : EIO;
        if (!err && (at < 0 || (uint64_t)at >= E->devs[dev].size)) err = EINVAL;
        const bool bad = !err && E->bad[ChipOff(dev, (uint64_t)at) / E->layout.eraseSize];
        Log("mtd%d badblock 0x%08llX %s%s", dev, (unsigned long long)at, ErrName(err), bad ? " bad" : "");
        return err ? -err : bad;
    }
    case MEMSETBADBLOCK: {
        int64_t at;
        memcpy(&at, data, sizeof at);
        int err = E->powered ? InjectedFault(Op::MarkBad, dev) : EIO;
        if (!err) err = at < 0 ? EINVAL : MarkBad(dev, (uint64_t)at);
        Log("mtd%d markbad 0x%08llX %s", dev, (unsigned long long)at, ErrName(err));
        return -err;
    }
    case kPartRange: {
        PartRange r;
        memcpy(&r, data, sizeof r);
        return DoRange(dev, r);
    }
    case kFisUpdate: {
        FisUpdate r;
        memcpy(&r, data, sizeof r);
        return DoFis(dev, r);
    }
    default: Log("mtd%d ioctl 0x%08X ENOTTY", dev, cmd); return -ENOTTY;
    }
}

int FeFsync(const char *, int, fuse_file_info *) { return 0; }

constexpr const char kUsage[] =
    "usage: flashemu [--layout FILE] [--byte-order big|little|native] [--threads N]\n"
    "                [--ready-fd FD] [--stats FILE] IMAGE MOUNTPOINT\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

int Help()
{
    fputs(kUsage, stdout);
    fputs(
        "Serves the NOR or NAND flash chip in IMAGE (made by \"flashimg make\") as the\n"
        "files mtd0..mtdN of a FUSE file system at MOUNTPOINT, with flash semantics\n"
        "(erase sets 0xFF, writes only clear bits), the MTD requests and the appliance\n"
        "driver's two requests; bind the files into an appliance as /dev/mtdN.\n"
        "\n"
        "  --layout FILE       the chip's layout (default IMAGE.layout)\n"
        "  --byte-order ORDER  byte order of the FIS directory: big, little or native\n"
        "                      (default: the layout's)\n"
        "  --threads N         FUSE worker threads (default 1)\n"
        "  --ready-fd FD       write one byte to FD once the devices are served\n"
        "  --stats FILE        write the timing model's counters there at exit\n"
        "  -h, --help          this text\n"
        "\n"
        "MOUNTPOINT/control takes fault injection (\"fail OP DEV K ERRNO [once|always|N]\",\n"
        "\"corrupt DEV OFFSET\", \"powercut N\", \"powercut OP DEV K\"); MOUNTPOINT/oplog\n"
        "and MOUNTPOINT/erase_counts show what happened, MOUNTPOINT/stats what it cost\n"
        "by the chip's timing model (blocks erased, bytes programmed and read, chip\n"
        "time with the layout's fast and slow datasheet figures).\n",
        stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string layoutPath, byteOrder, image, mountpoint, statsPath;
    int threads = 1, readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return Help();
        if ((a == "--layout" || a == "--byte-order" || a == "--threads" || a == "--ready-fd" || a == "--stats") &&
            i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--layout") layoutPath = v;
            else if (a == "--stats") statsPath = v;
            else if (a == "--byte-order") byteOrder = v;
            else if (a == "--threads") threads = atoi(v.c_str());
            else readyFd = atoi(v.c_str());
        } else if (image.empty()) image = a;
        else if (mountpoint.empty()) mountpoint = a;
        else return Usage();
    }
    if (image.empty() || mountpoint.empty() || threads < 1) return Usage();
    if (layoutPath.empty()) layoutPath = image + ".layout";

    static Emulator emu;
    E = &emu;
    std::string error;
    if (!flashemu::LoadLayout(layoutPath, &emu.layout, &error)) {
        fprintf(stderr, "flashemu: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    if (byteOrder == "big") emu.layout.bigEndian = true;
    else if (byteOrder == "little") emu.layout.bigEndian = false;
    else if (byteOrder == "native") emu.layout.bigEndian = flashemu::HostIsBigEndian();
    else if (!byteOrder.empty()) return Usage();

    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fprintf(stderr, "flashemu: cannot open %s: %s\n", image.c_str(), strerror(errno));
        return 1;
    }
    if ((uint64_t)st.st_size != emu.layout.chipSize) {
        fprintf(stderr, "flashemu: %s holds %lld bytes, the layout says %u\n", image.c_str(), (long long)st.st_size,
                emu.layout.chipSize);
        return 1;
    }
    void *map = mmap(nullptr, emu.layout.chipSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        fprintf(stderr, "flashemu: cannot map %s: %s\n", image.c_str(), strerror(errno));
        return 1;
    }
    emu.chip = (uint8_t *)map;
    emu.timing = flashemu::TimingOf(emu.layout);
    size_t blocks = emu.layout.chipSize / emu.layout.eraseSize;
    emu.locked.assign(blocks, 0);
    emu.eraseCount.assign(blocks, 0);
    emu.bad.assign(blocks, 0);
    emu.badPath = image + ".bad";
    if (!LoadBadBlocks(&error)) {
        fprintf(stderr, "flashemu: %s\n", error.c_str());
        return 1;
    }
    for (const flashemu::Part *p : emu.layout.Devices()) {
        emu.devs.push_back({p->name, p->base, p->size});
        if (p->locked) {
            size_t at = (size_t)emu.layout.ChipOffset(p->base, p->size);
            for (size_t b = at / emu.layout.eraseSize; b < (at + p->size) / emu.layout.eraseSize; ++b)
                emu.locked[b] = 1;
        }
    }

    const fuseserve::Callbacks ops = {.getattr = FeGetattr,
                                      .truncate = FeTruncate,
                                      .open = FeOpen,
                                      .read = FeRead,
                                      .write = FeWrite,
                                      .release = FeRelease,
                                      .fsync = FeFsync,
                                      .readdir = FeReaddir,
                                      .ioctl = FeIoctl};
    const int rc = fuseserve::Serve("flashemu", ops, mountpoint, readyFd, (unsigned)threads, true);
    for (Handle *h : emu.handles) delete h;
    emu.handles.clear();
    {
        const std::string stats = StatsText();
        fprintf(stderr, "flashemu: timing model at exit:\n%s", stats.c_str());
        if (!statsPath.empty()) {
            FILE *out = fopen(statsPath.c_str(), "w");
            bool ok = out && fputs(stats.c_str(), out) >= 0;
            if (out && fclose(out) != 0) ok = false;
            if (!ok) fprintf(stderr, "flashemu: cannot write %s\n", statsPath.c_str());
        }
    }
    msync(emu.chip, emu.layout.chipSize, MS_SYNC);
    munmap(emu.chip, emu.layout.chipSize);
    return rc;
}
