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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "layout.h"

using namespace flashemu;

namespace {

constexpr size_t kRecord = 256;

constexpr const char kUsage[] =
    "usage: flashimg make LAYOUT IMAGE\n"
    "       flashimg show IMAGE [LAYOUT]\n"
    "       flashimg follow IMAGE\n";

int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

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
        "  -h, --help           this text\n",
        stdout);
    return 0;
}

bool ReadFile(const std::string &path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

bool WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
    out.close();
    return !out.fail();
}

void PutWord(const Layout &l, std::string *chip, size_t off, uint32_t v)
{
    uint32_t w = ToFlash(l, v);
    memcpy(&(*chip)[off], &w, 4);
}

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
    uint64_t length = p->datalen >= 0 ? (uint64_t)p->datalen : p->size;
    if (c == "erased") {
        if (p->datalen < 0) p->datalen = 0;
        return true;
    }
    if (c.rfind("file:", 0) == 0) {
        std::string path = c.substr(5);
        if (path.empty() || path[0] != '/') path = l.dir + "/" + path;
        if (!ReadFile(path, bytes)) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (p->datalen < 0) p->datalen = (int64_t)bytes->size();
    } else if (c.rfind("fill:", 0) == 0) {
        unsigned long v = strtoul(c.c_str() + 5, nullptr, 0);
        bytes->assign(length, (char)(v & 0xFF));
        p->datalen = (int64_t)length;
    } else {  // pattern:SEED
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
    if (bytes->size() > p->size) {
        *error = "content of " + p->name + " is larger than the partition";
        return false;
    }
    return true;
}

int Make(const std::string &layoutPath, const std::string &imagePath)
{
    Layout l;
    std::string error;
    if (!LoadLayout(layoutPath, &l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    std::string chip(l.chipSize, '\xFF');
    const Part *fis = l.FisPartition();
    for (Part &p : l.parts) {
        std::string bytes;
        if (!ContentBytes(l, &p, &bytes, &error)) {
            fprintf(stderr, "flashimg: %s\n", error.c_str());
            return 1;
        }
        if (&p == fis) continue;  // holds the directory, written below
        memcpy(&chip[(size_t)l.ChipOffset(p.base, p.size)], bytes.data(), bytes.size());
    }
    if (fis) {
        size_t at = (size_t)l.ChipOffset(fis->base, fis->size);
        size_t n = 0;
        for (const Part &p : l.parts)
            if (p.inFis) ++n;
        if (n * kRecord > fis->size) {
            fprintf(stderr, "flashimg: %zu FIS entries do not fit in %s\n", n, fis->name.c_str());
            return 1;
        }
        for (const Part &p : l.parts) {
            if (!p.inFis) continue;
            memset(&chip[at], 0, kRecord);
            memcpy(&chip[at], p.name.data(), p.name.size());  // 16 at most
            PutWord(l, &chip, at + 16, p.base);
            PutWord(l, &chip, at + 20, p.memBase);
            PutWord(l, &chip, at + 24, p.size);
            PutWord(l, &chip, at + 28, p.entryPoint);
            PutWord(l, &chip, at + 32, (uint32_t)p.datalen);
            at += kRecord;
        }
    }
    if (!WriteFile(imagePath, chip) || !WriteFile(imagePath + ".layout", FormatLayout(l))) {
        fprintf(stderr, "flashimg: cannot write %s: %s\n", imagePath.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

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
    if (!ReadFile(imagePath, &chip)) {
        fprintf(stderr, "flashimg: cannot read %s: %s\n", imagePath.c_str(), strerror(errno));
        return 1;
    }
    if (chip.size() != l.chipSize) {
        fprintf(stderr, "flashimg: %s holds %zu bytes, the layout says 0x%08X\n", imagePath.c_str(), chip.size(),
                l.chipSize);
        return 1;
    }
    printf("chip 0x%08X bytes, erase block 0x%08X, flash base 0x%08X, FIS words %s-endian\n", l.chipSize, l.eraseSize,
           l.flashBase, l.bigEndian ? "big" : "little");
    if (l.pageSize) printf("NAND flash, page 0x%X bytes\n", l.pageSize);
    printf("devices (as set up at start):\n");
    for (const Part *p : l.Devices())
        printf("  mtd%-2d 0x%08X 0x%08X \"%s\"%s\n", p->mtd, p->base, p->size, p->name.c_str(),
               p->locked ? " locked" : "");
    const Part *fis = l.FisPartition();
    if (!fis) {
        printf("no FIS directory partition\n");
        return 0;
    }
    size_t at = (size_t)l.ChipOffset(fis->base, fis->size);
    printf("FIS directory in \"%s\" (chip offset 0x%08zX):\n", fis->name.c_str(), at);
    printf("  %-16s  %-10s  %-10s  %-10s  %-10s  %-10s\n", "name", "flash base", "mem base", "size", "entry",
           "data len");
    size_t n = 0;
    bool ended = false;
    for (size_t off = 0; off + kRecord <= fis->size; off += kRecord) {
        const char *rec = &chip[at + off];
        if ((unsigned char)rec[0] == 0xFF) {
            ended = true;
            break;
        }
        printf("  %-16s  0x%08X  0x%08X  0x%08X  0x%08X  0x%08X\n", PrintableName(rec).c_str(),
               GetWord(l, chip, at + off + 16), GetWord(l, chip, at + off + 20), GetWord(l, chip, at + off + 24),
               GetWord(l, chip, at + off + 28), GetWord(l, chip, at + off + 32));
        ++n;
    }
    printf("  %zu entries%s\n", n, ended ? "" : ", no end record before the partition's end");
    return 0;
}

int Follow(const std::string &imagePath)
{
    const std::string layoutPath = imagePath + ".layout";
    Layout l;
    std::string error, chip;
    if (!LoadLayout(layoutPath, &l, &error)) {
        fprintf(stderr, "flashimg: %s: %s\n", layoutPath.c_str(), error.c_str());
        return 1;
    }
    if (!ReadFile(imagePath, &chip) || chip.size() != l.chipSize) {
        fprintf(stderr, "flashimg: cannot read %s whole\n", imagePath.c_str());
        return 1;
    }
    const Part *fis = l.FisPartition();
    if (!fis) return 0;
    const size_t at = (size_t)l.ChipOffset(fis->base, fis->size);
    const std::string fisName = fis->name;
    for (size_t off = 0; off + kRecord <= fis->size; off += kRecord) {
        const char *rec = &chip[at + off];
        if ((unsigned char)rec[0] == 0xFF) break;
        const std::string name(rec, strnlen(rec, 16));
        const uint32_t base = GetWord(l, chip, at + off + 16);
        const uint32_t size = GetWord(l, chip, at + off + 24);
        for (Part &p : l.parts) {
            if (p.mtd < 0 || strcasecmp(p.name.c_str(), name.c_str()) != 0) continue;
            // The directory's own partition stays where the boot loader
            // looks for it; a window off the chip or off the erase grid is
            // one the kernel would refuse.
            if (strcasecmp(p.name.c_str(), fisName.c_str()) == 0) break;
            if (size == 0 || base % l.eraseSize || size % l.eraseSize || l.ChipOffset(base, size) < 0) break;
            p.base = base;
            p.size = size;
            break;
        }
    }
    if (!WriteFile(layoutPath, FormatLayout(l))) {
        fprintf(stderr, "flashimg: cannot write %s: %s\n", layoutPath.c_str(), strerror(errno));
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
    if (cmd == "make" && argc == 4) return Make(argv[2], argv[3]);
    if (cmd == "show" && (argc == 3 || argc == 4))
        return Show(argv[2], argc == 4 ? argv[3] : std::string(argv[2]) + ".layout");
    if (cmd == "follow" && argc == 3) return Follow(argv[2]);
    return Usage();
}
