// flashimg: makes a flash image from a layout and shows an image's FIS
// directory and device map.
//
//   flashimg make LAYOUT IMAGE    writes IMAGE (the raw chip) and IMAGE.layout
//                                 (its geometry, read by flashemu and show)
//   flashimg show IMAGE [LAYOUT]  prints the geometry, the devices and the FIS
//                                 directory held in the image
//   flashimg follow IMAGE         a reboot's view of the chip: sets the window
//                                 of every device in IMAGE.layout to the base
//                                 and size its FIS entry on the chip gives
//                                 (devices without a valid entry keep theirs),
//                                 as the kernel's partition table follows the
//                                 directory when the appliance starts
//   flashimg minimum BEFORE AFTER [LAYOUT]
//                                 the least work that turns chip image BEFORE
//                                 into AFTER (blocks that differ, those that
//                                 need an erase, bytes to program) and its chip
//                                 time with the layout's datasheet figures
//   flashimg report BEFORE AFTER STATS [LAYOUT]
//                                 a run's work and chip time (the emulator's
//                                 stats file) against that least
//   flashimg map BEFORE AFTER ERASE_COUNTS SVG [LAYOUT]
//                                 draws the chip: its partitions before and
//                                 after (from each image's FIS directory, or
//                                 the layout's devices), every erase block
//                                 shaded by how often the run erased it
//                                 (the emulator's erase_counts file), blocks
//                                 programmed without an erase and blocks left
//                                 alone marked
// LAYOUT defaults to AFTER.layout.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "chip_time.h"
#include "layout.h"

using namespace flashemu;

namespace {

// Builds, inspects and compares raw flash chip images described by a layout file, and draws SVG
// maps of the erases a run made. main picks a command from its first argument and the argument
// count, and every command loads its layout through LoadLayout. Images are read whole with
// ReadFile, or in part with ReadChipRange; results go out through WriteAt, WriteFile or stdout.
// The FIS directory is a run of kRecord-byte (256) records at the chip offset of the layout's FIS
// partition. Each record holds a name of up to 16 bytes and five 32-bit words in the layout's byte
// order at offsets 16 to 32. Make writes that directory, and Show, Follow and Partitions all stop
// reading it at the first record whose first byte is 0xFF.
constexpr size_t kRecord = 256;

constexpr const char kUsage[] =
    "usage: flashimg make LAYOUT IMAGE\n"
    "       flashimg show IMAGE [LAYOUT]\n"
    "       flashimg follow IMAGE\n"
    "       flashimg minimum BEFORE AFTER [LAYOUT]\n"
    "       flashimg report BEFORE AFTER STATS [LAYOUT]\n"
    "       flashimg map BEFORE AFTER ERASE_COUNTS SVG [LAYOUT]\n";

// Bad command line: the usage goes to stderr and the exit status is 2, apart from the status 1
// that failing commands return.
int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// -h or --help: the usage and the command summary go to stdout, with status 0.
int Help()
{
    fputs(kUsage, stdout);
    fputs(
        "Makes and reads the flash images that flashemu serves.\n"
        "\n"
        "  make LAYOUT IMAGE    a chip from a layout file (format at the top of\n"
        "                       testbed/flashemu/layout.h): erased, with each\n"
        "                       partition's content and, on NOR, the RedBoot FIS\n"
        "                       directory; the layout is kept as IMAGE.layout\n"
        "  show IMAGE [LAYOUT]  print the FIS directory on the chip (layout default\n"
        "                       IMAGE.layout)\n"
        "  follow IMAGE         set the devices' windows to the FIS directory on the\n"
        "                       chip, as a reboot does\n"
        "  minimum BEFORE AFTER [LAYOUT]\n"
        "                       the least work that turns chip image BEFORE into\n"
        "                       AFTER and its chip time (layout default AFTER.layout)\n"
        "  report BEFORE AFTER STATS [LAYOUT]\n"
        "                       a run's work and chip time (flashemu's stats file)\n"
        "                       against that least\n"
        "  map BEFORE AFTER ERASE_COUNTS SVG [LAYOUT]\n"
        "                       draw the chip as an SVG map: partitions before and\n"
        "                       after, erase blocks shaded by how often the run\n"
        "                       erased them (flashemu's erase_counts file)\n"
        "  -h, --help           this text\n",
        stdout);
    return 0;
}

// Reads the whole file into out, replacing what it held. Returns false when the file cannot be
// opened or a read fails. The "e" mode flag opens the file close-on-exec.
bool ReadFile(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f) return false;
    out->clear();
    // Static, so the 64 KiB chunk buffer is not on the stack; every call shares it.
    static char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// Replaces path with data. close flushes the stream, so a failed flush also makes the result
// false.
bool WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
    out.close();
    return !out.fail();
}

// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // Copying is deleted so that one descriptor is never closed twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        // A negative value, as a failed open returns, is never closed, so an Fd can wrap open's
        // result before that result is checked.
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes all of [data, data + n) at off; false with errno otherwise.
bool WriteAt(int fd, const char *data, size_t n, off_t off)
{
    // pwrite may write fewer bytes than asked, so the loop advances data, n and off by what went
    // out until nothing is left.
    while (n > 0) {
        const ssize_t w = pwrite(fd, data, n, off);
        // Interrupted before anything was written: the same range is tried again.
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (w <= 0) return false;
        data += w;
        n -= (size_t)w;
        off += w;
    }
    return true;
}

// The bytes [off, off + n) of the chip image at path, which must hold
// exactly chipSize bytes; false otherwise. Only the part asked for is read:
// the chip is megabytes, its directory a few blocks.
bool ReadChipRange(const std::string &path, uint32_t chipSize, size_t off, size_t n, std::string *out)
{
    // Fd closes the descriptor on every return below.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
    // A file of any other size is not this chip. It is refused with EINVAL so that the caller's
    // strerror message says why.
    if ((uint64_t)st.st_size != chipSize) {
        errno = EINVAL;
        return false;
    }
    // out is zero-filled to n bytes first; pread then fills it in place, looping over short reads.
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd.get(), out->data() + got, n - got, (off_t)(off + got));
        if (r < 0 && errno == EINTR) continue;
        // Reaching end of file (a read of 0) before n bytes counts as failure, as does any error
        // other than EINTR.
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

void PutWord(const Layout &l, std::string *chip, size_t off, uint32_t v)
{
    // Stores v at off in the layout's byte order. memcpy is used because off need not be 4-byte
    // aligned; chip must already hold off + 4 bytes.
    uint32_t w = ToFlash(l, v);
    memcpy(&(*chip)[off], &w, 4);
}

// The inverse of PutWord: reads 4 bytes at off and converts them from the layout's byte order to
// the host's.
uint32_t GetWord(const Layout &l, const std::string &chip, size_t off)
{
    uint32_t w;
    memcpy(&w, &chip[off], 4);
    return FromFlash(l, w);
}

// The bytes a partition's content puts at its start.
bool ContentBytes(const Layout &l, Part *p, std::string *bytes, std::string *error)
{
    const std::string &c = p->content;
    // The length to produce: datalen when the layout gives one, otherwise the whole partition.
    // Only fill and pattern use it, since a file brings its own length.
    uint64_t length = p->datalen >= 0 ? (uint64_t)p->datalen : p->size;
    // Erased content adds no bytes, because the chip is already 0xFF there. datalen becomes 0
    // unless the layout set it.
    if (c == "erased") {
        if (p->datalen < 0) p->datalen = 0;
        return true;
    }
    if (c.rfind("file:", 0) == 0) {
        std::string path = c.substr(5);
        // Relative paths are taken from the layout file's directory (l.dir), so a layout can name
        // files that sit next to it.
        if (path.empty() || path[0] != '/') path = l.dir + "/" + path;
        if (!ReadFile(path, bytes)) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        // An unset datalen becomes the file's size; a datalen the layout set is kept even if it
        // differs from the file.
        if (p->datalen < 0) p->datalen = (int64_t)bytes->size();
    } else if (c.rfind("fill:", 0) == 0) {
        // fill:V is read with base auto-detection, so 0x means hex. Only the low 8 bits are used,
        // so fill:0x1FF fills with 0xFF. datalen becomes the length filled.
        unsigned long v = strtoul(c.c_str() + 5, nullptr, 0);
        bytes->assign(length, (char)(v & 0xFF));
        p->datalen = (int64_t)length;
    } else {  // pattern:SEED
        // For pattern:SEED, c + 8 skips the prefix. The seed is mixed by a multiply and an add;
        // each byte is then the top 8 bits of the state after three xor-shifts, so a given seed
        // always yields the same bytes.
        uint32_t x = (uint32_t)strtoul(c.c_str() + 8, nullptr, 0) * 2654435761u + 0x9E3779B9u;
        bytes->resize(length);
        for (uint64_t i = 0; i < length; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            (*bytes)[i] = (char)(x >> 24);
        }
        p->datalen = (int64_t)length;
    }
    // This check comes after the bytes are made, so a file, or a datalen, larger than the
    // partition is refused here.
    if (bytes->size() > p->size) {
        *error = "content of " + p->name + " is larger than the partition";
        return false;
    }
    return true;
}

// Writes the chip image and then IMAGE.layout. It exits 1 on failure and removes the image on each
// failure after the image is opened.
int Make(const std::string &layoutPath, const std::string &imagePath)
{
    Layout l;
    std::string error;
    if (!LoadLayout(layoutPath, &l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    // An erased chip written a block at a time, then each partition's
    // content and the directory where they lie.
    Fd fd(open(imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool written = fd.get() >= 0;
    {
        // A run of 0xFF of at most 1 MiB (smaller if the chip is smaller) is written again and
        // again, and the last write is cut to what remains. A 0x280000 chip takes three writes: 1
        // MiB, 1 MiB and 0x80000.
        const std::string erased(std::min<size_t>(l.chipSize, 1u << 20), '\xFF');
        // Once a write fails, written stays false and later writes are skipped; the error is
        // reported once, at the end.
        for (size_t at = 0; written && at < l.chipSize; at += erased.size())
            written = WriteAt(fd.get(), erased.data(), std::min(erased.size(), l.chipSize - at), (off_t)at);
    }
    const Part *fis = l.FisPartition();
    for (Part &p : l.parts) {
        std::string bytes;
        // ContentBytes also runs for the FIS partition, so that partition's datalen is filled in
        // before it goes into the directory and into IMAGE.layout.
        if (!ContentBytes(l, &p, &bytes, &error)) {
            fprintf(stderr, "flashimg: %s\n", error.c_str());
            unlink(imagePath.c_str());
            return 1;
        }
        if (&p == fis) continue;  // holds the directory, written below
        // Content goes at the partition's start. ParseLayout already checked that every partition
        // lies on the chip, so the offset is never -1 here.
        written = written && WriteAt(fd.get(), bytes.data(), bytes.size(), (off_t)l.ChipOffset(p.base, p.size));
    }
    if (fis) {
        size_t n = 0;
        // Only partitions marked fis=1 get a record, and they get them in layout order.
        for (const Part &p : l.parts)
            if (p.inFis) ++n;
        // All records must fit in the FIS partition; a 0x10000 partition, for example, holds 256
        // of them.
        if (n * kRecord > fis->size) {
            fprintf(stderr, "flashimg: %zu FIS entries do not fit in %s\n", n, fis->name.c_str());
            unlink(imagePath.c_str());
            return 1;
        }
        // The buffer is zero-filled, so names shorter than 16 bytes end in NULs and each record's
        // bytes past offset 36 are zero.
        std::string dir(n * kRecord, '\0');
        size_t at = 0;
        for (const Part &p : l.parts) {
            if (!p.inFis) continue;
            // ParsePart keeps names to 16 bytes. A 16-byte name has no NUL, which PrintableName
            // and Follow's strnlen allow for.
            memcpy(&dir[at], p.name.data(), p.name.size());  // 16 at most
            PutWord(l, &dir, at + 16, p.base);
            PutWord(l, &dir, at + 20, p.memBase);
            PutWord(l, &dir, at + 24, p.size);
            PutWord(l, &dir, at + 28, p.entryPoint);
            PutWord(l, &dir, at + 32, (uint32_t)p.datalen);
            at += kRecord;
        }
        // The bytes of the FIS partition past the records keep the 0xFF from the erase, and the
        // first of them ends the directory for every reader.
        written = written && WriteAt(fd.get(), dir.data(), dir.size(), (off_t)l.ChipOffset(fis->base, fis->size));
    }
    // The layout is written after the image and carries the datalen values filled in above, so it
    // describes this image as it was made.
    if (!written || !WriteFile(imagePath + ".layout", FormatLayout(l))) {
        fprintf(stderr, "flashimg: cannot write %s: %s\n", imagePath.c_str(), strerror(errno));
        unlink(imagePath.c_str());  // no half-made chip
        return 1;
    }
    return 0;
}

// Makes a record's name printable: up to 16 bytes, stopping at a NUL, with bytes outside printable
// ASCII shown as \xHH (0x01 becomes \x01).
std::string PrintableName(const char *name)
{
    std::string s;
    for (size_t i = 0; i < 16 && name[i]; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 0x20 && c < 0x7F) s += (char)c;
        else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            s += esc;
        }
    }
    return s;
}

int Show(const std::string &imagePath, const std::string &layoutPath)
{
    Layout l;
    std::string error, chip;
    if (!LoadLayout(layoutPath, &l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    // Only the image's size is checked here; the directory itself is read later with
    // ReadChipRange.
    struct stat st {};
    if (stat(imagePath.c_str(), &st) != 0) {
        fprintf(stderr, "flashimg: cannot read %s: %s\n", imagePath.c_str(), strerror(errno));
        return 1;
    }
    if ((uint64_t)st.st_size != l.chipSize) {
        fprintf(stderr, "flashimg: %s holds %zu bytes, the layout says 0x%08X\n", imagePath.c_str(), (size_t)st.st_size,
                l.chipSize);
        return 1;
    }
    printf("chip 0x%08X bytes, erase block 0x%08X, flash base 0x%08X, FIS words %s-endian\n", l.chipSize, l.eraseSize,
           l.flashBase, l.bigEndian ? "big" : "little");
    if (l.pageSize) printf("NAND flash, page 0x%X bytes\n", l.pageSize);
    printf("devices (as set up at start):\n");
    // Devices() is indexed by mtd number, and ParseLayout refuses layouts whose numbers have gaps,
    // so every pointer here is set.
    for (const Part *p : l.Devices())
        printf("  mtd%-2d 0x%08X 0x%08X \"%s\"%s\n", p->mtd, p->base, p->size, p->name.c_str(),
               p->locked ? " locked" : "");
    const Part *fis = l.FisPartition();
    if (!fis) {
        printf("no FIS directory partition\n");
        return 0;
    }
    // ParseLayout checked that the FIS partition lies on the chip, so this offset is valid.
    size_t at = (size_t)l.ChipOffset(fis->base, fis->size);
    if (!ReadChipRange(imagePath, l.chipSize, at, fis->size, &chip)) {
        fprintf(stderr, "flashimg: cannot read %s: %s\n", imagePath.c_str(), strerror(errno));
        return 1;
    }
    printf("FIS directory in \"%s\" (chip offset 0x%08zX):\n", fis->name.c_str(), at);
    printf("  %-16s  %-10s  %-10s  %-10s  %-10s  %-10s\n", "name", "flash base", "mem base", "size", "entry",
           "data len");
    size_t n = 0;
    bool ended = false;
    // Only whole records are read; a tail shorter than kRecord at the partition's end is ignored.
    for (size_t off = 0; off + kRecord <= fis->size; off += kRecord) {
        const char *rec = &chip[off];
        // A 0xFF first byte ends the directory. This is also why ParsePart refuses names that
        // start with 0xFF.
        if ((unsigned char)rec[0] == 0xFF) {
            ended = true;
            break;
        }
        printf("  %-16s  0x%08X  0x%08X  0x%08X  0x%08X  0x%08X\n", PrintableName(rec).c_str(),
               GetWord(l, chip, off + 16), GetWord(l, chip, off + 20), GetWord(l, chip, off + 24),
               GetWord(l, chip, off + 28), GetWord(l, chip, off + 32));
        ++n;
    }
    // Without a 0xFF record the scan ran to the partition's end, as it does when the records fill
    // the partition exactly.
    printf("  %zu entries%s\n", n, ended ? "" : ", no end record before the partition's end");
    return 0;
}

// Rewrites IMAGE.layout in place, taking device windows from the directory on the chip.
int Follow(const std::string &imagePath)
{
    const std::string layoutPath = imagePath + ".layout";
    Layout l;
    std::string error, chip;
    if (!LoadLayout(layoutPath, &l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    const Part *fis = l.FisPartition();
    // With no FIS partition this reads no bytes but still checks that the image has the chip's
    // size.
    if (!ReadChipRange(imagePath, l.chipSize, fis ? (size_t)l.ChipOffset(fis->base, fis->size) : 0, fis ? fis->size : 0,
                       &chip)) {
        fprintf(stderr, "flashimg: cannot read %s whole\n", imagePath.c_str());
        return 1;
    }
    if (!fis) return 0;
    const std::string fisName = fis->name;
    for (size_t off = 0; off + kRecord <= fis->size; off += kRecord) {
        const char *rec = &chip[off];
        if ((unsigned char)rec[0] == 0xFF) break;
        // The name runs to the first NUL or to 16 bytes, so 16-byte names that Make wrote without
        // a terminator still match.
        const std::string name(rec, strnlen(rec, 16));
        const uint32_t base = GetWord(l, chip, off + 16);
        const uint32_t size = GetWord(l, chip, off + 24);
        // Only devices (mtd set) are candidates, matched case-insensitively. The first match ends
        // the search, and an entry that matches no device changes nothing.
        for (Part &p : l.parts) {
            if (p.mtd < 0 || strcasecmp(p.name.c_str(), name.c_str()) != 0) continue;
            // The directory's own partition stays where the boot loader
            // looks for it; a window off the chip or off the erase grid is
            // one the kernel would refuse.
            if (strcasecmp(p.name.c_str(), fisName.c_str()) == 0) break;
            // With an erase size of 0x10000, base 0x50030000 with size 0x20000 is taken if it lies
            // on the chip. A size of 0x18000 is refused, and the device keeps its old window.
            if (size == 0 || base % l.eraseSize || size % l.eraseSize || l.ChipOffset(base, size) < 0) break;
            p.base = base;
            p.size = size;
            break;
        }
    }
    // The whole layout is written back through FormatLayout, in that function's normalized form.
    if (!WriteFile(layoutPath, FormatLayout(l))) {
        fprintf(stderr, "flashimg: cannot write %s: %s\n", layoutPath.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

// The layout and two chip images of its size. False (reported) otherwise.
bool LoadPair(const std::string &before, const std::string &after, const std::string &layoutPath, Layout *l,
              std::string *a, std::string *b)
{
    std::string error;
    if (!LoadLayout(layoutPath, l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return false;
    }
    // Both images are read whole. A missing file and a wrong size give the same message.
    if (!ReadFile(before, a) || !ReadFile(after, b) || a->size() != l->chipSize || b->size() != l->chipSize) {
        fprintf(stderr, "flashimg: %s and %s must both hold the chip's 0x%08X bytes\n", before.c_str(), after.c_str(),
                l->chipSize);
        return false;
    }
    return true;
}

// Prints one line of work: blocks erased, bytes programmed, pages when the timing has a page size,
// and the chip time as a range from the fast to the slow figures.
void PrintWork(const char *what, const Timing &t, const ChipWork &w)
{
    printf("%-8s %6llu blocks erased, %10llu bytes programmed", what, (unsigned long long)w.erases,
           (unsigned long long)w.bytesProgrammed);
    if (t.page) printf(" (%llu pages)", (unsigned long long)w.pagesProgrammed);
    printf(", chip time %.2f-%.2f s\n", ChipSeconds(t, w, false), ChipSeconds(t, w, true));
}

int MinimumCmd(const std::string &before, const std::string &after, const std::string &layoutPath)
{
    Layout l;
    std::string a, b;
    if (!LoadPair(before, after, layoutPath, &l, &a, &b)) return 1;
    // blocksChanged counts the erase blocks that differ, and work.erases counts those among them
    // that need an erase.
    const Minimum m = MinimumWork(l, a, b);
    const Timing t = TimingOf(l);
    printf("%llu erase blocks differ, %llu of them need an erase\n", (unsigned long long)m.blocksChanged,
           (unsigned long long)m.work.erases);
    PrintWork("least", t, m.work);
    return 0;
}

int ReportCmd(const std::string &before, const std::string &after, const std::string &statsPath,
              const std::string &layoutPath)
{
    Layout l;
    std::string a, b, text;
    if (!LoadPair(before, after, layoutPath, &l, &a, &b)) return 1;
    ChipWork run;
    // A read error and text that ParseStats refuses give the same message.
    if (!ReadFile(statsPath, &text) || !ParseStats(text, &run)) {
        fprintf(stderr, "flashimg: %s is not the emulator's stats file\n", statsPath.c_str());
        return 1;
    }
    const Minimum m = MinimumWork(l, a, b);
    const Timing t = TimingOf(l);
    printf("%llu erase blocks differ, %llu of them need an erase; %llu bytes read by the run\n",
           (unsigned long long)m.blocksChanged, (unsigned long long)m.work.erases, (unsigned long long)run.bytesRead);
    PrintWork("the run", t, run);
    PrintWork("least", t, m.work);
    const double fast = ChipSeconds(t, m.work, false), slow = ChipSeconds(t, m.work, true);
    // Gives the run's chip time as a ratio of the least, for each set of figures. When the least
    // is zero there is nothing to divide by, so the run is judged by whether its slow-figure time
    // is above zero.
    if (fast > 0) {
        printf("chip time / least: %.3f (fast figures), %.3f (slow figures)\n", ChipSeconds(t, run, false) / fast,
               ChipSeconds(t, run, true) / slow);
    } else {
        printf("chip time / least: %s\n", ChipSeconds(t, run, true) > 0 ? "the run did work where none was needed"
                                                                        : "nothing to do, nothing done");
    }
    return 0;
}

// One partition to draw: its name and its range in chip offsets. MapCmd adds flashBase back for
// the tooltips.
struct Span {
    std::string name;
    uint64_t off, size;  // chip offsets
};

// The partitions of a chip image: its FIS directory's entries, or, without
// a directory, the layout's devices.
std::vector<Span> Partitions(const Layout &l, const std::string &chip)
{
    std::vector<Span> spans;
    const Part *fis = l.FisPartition();
    if (fis) {
        const size_t at = (size_t)l.ChipOffset(fis->base, fis->size);
        for (size_t off = 0; off + kRecord <= fis->size; off += kRecord) {
            // chip is the whole image here, so each record lies at the FIS partition's chip offset
            // plus off.
            const char *rec = &chip[at + off];
            if ((unsigned char)rec[0] == 0xFF) break;
            const uint32_t base = GetWord(l, chip, at + off + 16), size = GetWord(l, chip, at + off + 24);
            const int64_t o = l.ChipOffset(base, size);
            // Entries of size zero, or lying off the chip, are dropped rather than drawn.
            if (o >= 0 && size) spans.push_back({PrintableName(rec), (uint64_t)o, size});
        }
        // When no entry was usable, the layout's devices are drawn instead.
        if (!spans.empty()) return spans;
    }
    for (const Part *p : l.Devices()) spans.push_back({p->name, (uint64_t)l.ChipOffset(p->base, p->size), p->size});
    return spans;
}

// Replaces the four characters that would break SVG text or an attribute value, so that names from
// a directory or a layout show up as text.
std::string Escape(const std::string &s)
{
    std::string o;
    for (char c : s) {
        if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '&') o += "&amp;";
        else if (c == '"') o += "&quot;";
        else o += c;
    }
    return o;
}

int MapCmd(const std::string &before, const std::string &after, const std::string &countsPath,
           const std::string &svgPath, const std::string &layoutPath)
{
    Layout l;
    std::string a, b, text;
    if (!LoadPair(before, after, layoutPath, &l, &a, &b)) return 1;
    // chipSize is a multiple of eraseSize (ParseLayout checks this), so the division is exact.
    const size_t blocks = l.chipSize / l.eraseSize;
    std::vector<uint32_t> counts(blocks, 0);
    if (!ReadFile(countsPath, &text)) {
        fprintf(stderr, "flashimg: cannot read %s\n", countsPath.c_str());
        return 1;
    }
    std::istringstream in(text);
    // Each line gives a block index, an address in hex and a count. Lines that do not parse, and
    // indexes past the chip, are skipped; a later line for the same block overwrites an earlier
    // one.
    for (std::string line; std::getline(in, line);) {
        unsigned long long idx, count;
        unsigned addr;
        if (sscanf(line.c_str(), "%llu %x %llu", &idx, &addr, &count) == 3 && idx < blocks)
            counts[idx] = (uint32_t)count;
    }
    // Starting at 1 keeps shade from dividing by zero when nothing was erased; the legend then
    // reads 1.
    uint32_t most = 1;
    for (uint32_t c : counts) most = std::max(most, c);
    // Light to dark red with the number of erases.
    auto shade = [most](uint32_t count) {
        // Green falls from 220 to 40 as count goes from 0 to most, and blue is half the green.
        // With most 4 and count 1: 220 - 45 = 175, giving rgb(255,175,87).
        const int g = 220 - (int)(180.0 * count / most);
        char color[48];
        snprintf(color, sizeof color, "rgb(255,%d,%d)", g, g / 2);
        return std::string(color);
    };

    // One column per erase block; the partitions above (before) and below
    // (after) the blocks.
    const int cell = blocks <= 150 ? 8 : blocks <= 300 ? 4 : blocks <= 600 ? 2 : 1;
    const int left = 70, top = 40, band = 34, strip = 60;
    const int width = left + (int)blocks * cell + 20;
    // The title area, the before band, the block strip, the after band and room for the legend add
    // up to 40 + 34 + 60 + 34 + 70 = 238 px.
    const int height = top + band + strip + band + 70;
    std::string svg;
    char buf[2048];  // the longest line, the legend, takes about 600
    snprintf(buf, sizeof buf,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
             "font-size=\"11\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
             width, height);
    svg += buf;
    const Minimum m = MinimumWork(l, a, b);
    // The three counts do not overlap. Any erase puts a block in erasedBlocks even if its bytes
    // end up the same; an unerased block is left alone if equal and programmed without an erase if
    // not.
    size_t erasedBlocks = 0, alone = 0, programmed = 0;
    for (size_t i = 0; i < blocks; ++i) {
        // Compares block i of BEFORE with block i of AFTER, eraseSize bytes each.
        const bool same = a.compare(i * l.eraseSize, l.eraseSize, b, i * l.eraseSize, l.eraseSize) == 0;
        erasedBlocks += counts[i] > 0;
        alone += counts[i] == 0 && same;
        programmed += counts[i] == 0 && !same;
    }
    snprintf(buf, sizeof buf,
             "<text x=\"%d\" y=\"18\" font-size=\"13\">%zu erase blocks of 0x%X bytes: %zu erased (at most %u times), "
             "%zu programmed without an erase, %zu left alone; %llu differ, %llu of them needed an erase</text>\n",
             left, blocks, l.eraseSize, erasedBlocks, most, programmed, alone, (unsigned long long)m.blocksChanged,
             (unsigned long long)m.work.erases);
    svg += buf;
    // Draws one row of partitions at height y, with its label to the left of the row.
    auto bands = [&](const std::vector<Span> &spans, int y, const char *label) {
        snprintf(buf, sizeof buf, "<text x=\"4\" y=\"%d\">%s</text>\n", y + band / 2 + 4, label);
        svg += buf;
        static const char *const colors[] = {"#cfe2f3", "#d9ead3", "#fff2cc", "#f4cccc", "#d9d2e9", "#fce5cd"};
        for (size_t i = 0; i < spans.size(); ++i) {
            const Span &s = spans[i];
            // Offsets are counted in blocks and multiplied by the column width, so partitions line
            // up with the block strip. With 0x10000 blocks and 8 px columns, a partition at chip
            // offset 0x40000 starts at x = 70 + 32.
            const double x = left + (double)s.off / l.eraseSize * cell;
            const double w = (double)s.size / l.eraseSize * cell;
            // Fill colours cycle through six. Rectangles are band - 4 high to leave a gap between
            // rows.
            snprintf(buf, sizeof buf,
                     "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\" stroke=\"#444\"><title>%s "
                     "0x%08llX 0x%08llX</title></rect>\n",
                     x, y, w, band - 4, colors[i % 6], Escape(s.name).c_str(),
                     (unsigned long long)(l.flashBase + s.off), (unsigned long long)s.size);
            svg += buf;
            // The name is written only inside rectangles at least 30 px wide; narrower ones show
            // it only in their title tooltip.
            snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%d\">%s</text>\n", x + 2, y + band / 2 + 2,
                     w >= 30 ? Escape(s.name).c_str() : "");
            svg += buf;
        }
    };
    bands(Partitions(l, a), top, "before");
    const int y = top + band;
    snprintf(buf, sizeof buf, "<text x=\"4\" y=\"%d\">blocks</text>\n", y + strip / 2 + 4);
    svg += buf;
    for (size_t i = 0; i < blocks; ++i) {
        const bool same = a.compare(i * l.eraseSize, l.eraseSize, b, i * l.eraseSize, l.eraseSize) == 0;
        std::string fill;
        if (counts[i]) {
            fill = shade(counts[i]);
        } else {
            // A block never erased is light grey if unchanged, or blue if its bytes differ,
            // meaning it was programmed without an erase.
            fill = same ? "#f3f3f3" : "#6fa8dc";
        }
        snprintf(buf, sizeof buf,
                 "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"><title>block %zu 0x%08llX: "
                 "erased %u times%s</title></rect>\n",
                 left + (int)i * cell, y, cell, strip, fill.c_str(), i,
                 (unsigned long long)(l.flashBase + i * l.eraseSize), counts[i],
                 counts[i] ? ""
                 : same    ? ", left alone"
                           : ", programmed without an erase");
        svg += buf;
        if (!counts[i] && same) {
            // Left alone: a small grey mark in the middle of the column.
            snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"4\" fill=\"#999\"/>\n",
                     left + (int)i * cell, y + strip / 2 - 2, cell);
            svg += buf;
        }
    }
    bands(Partitions(l, b), y + strip, "after");
    // The legend row sits below the after band. Its first swatch uses the darkest shade (most
    // erases), the second the shade for one erase.
    const int ly = y + strip + band + 24;
    snprintf(buf, sizeof buf,
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">"
             "erased %u times</text>\n"
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">"
             "erased once</text>\n"
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"#6fa8dc\"/><text x=\"%d\" y=\"%d\">"
             "programmed without an erase</text>\n"
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"#f3f3f3\" stroke=\"#ccc\"/>"
             "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"4\" fill=\"#999\"/><text x=\"%d\" y=\"%d\">"
             "left alone</text>\n",
             left, ly, shade(most).c_str(), left + 16, ly + 10, most, left + 130, ly, shade(1).c_str(), left + 146,
             ly + 10, left + 240, ly, left + 256, ly + 10, left + 440, ly, left + 440, ly + 4, left + 456, ly + 10);
    svg += buf;
    svg += "</svg>\n";
    // Nothing is written to svgPath until the whole SVG has been built in memory.
    if (!WriteFile(svgPath, svg)) {
        fprintf(stderr, "flashimg: cannot write %s: %s\n", svgPath.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") return Help();
    // Each command needs its exact argument count; anything else falls through to the usage.
    if (cmd == "make" && argc == 4) return Make(argv[2], argv[3]);
    if (cmd == "show" && (argc == 3 || argc == 4))
        return Show(argv[2], argc == 4 ? argv[3] : std::string(argv[2]) + ".layout");
    if (cmd == "follow" && argc == 3) return Follow(argv[2]);
    // The optional layout path is argument at. Without it the default is AFTER.layout, since
    // argv[3] is AFTER for minimum, report and map.
    auto layoutOr = [&](int at) { return argc > at ? std::string(argv[at]) : std::string(argv[3]) + ".layout"; };
    if (cmd == "minimum" && (argc == 4 || argc == 5)) return MinimumCmd(argv[2], argv[3], layoutOr(4));
    if (cmd == "report" && (argc == 5 || argc == 6)) return ReportCmd(argv[2], argv[3], argv[4], layoutOr(5));
    if (cmd == "map" && (argc == 6 || argc == 7)) return MapCmd(argv[2], argv[3], argv[4], argv[5], layoutOr(6));
    return Usage();
}
