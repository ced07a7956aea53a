// Flash layout files (see layout.h).
#include "layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <map>
#include <sstream>
#include <strings.h>

namespace flashemu {
namespace {

// Reads an unsigned number in C notation (0x for hex, a leading 0 for octal) with an optional K or
// M suffix: 64K is 65536 and 0x8M is 0x800000. Any other trailing text, an empty string or a value
// out of range is refused.
bool ParseNumber(const std::string &s, uint64_t *out)
{
    if (s.empty()) return false;
    // errno is cleared so that an ERANGE from strtoull is not confused with a value left by an
    // earlier call.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s.c_str(), &end, 0);
    if (errno || end == s.c_str()) return false;
    std::string suffix(end);
    if (suffix == "K" || suffix == "k") v <<= 10;
    else if (suffix == "M" || suffix == "m") v <<= 20;
    else if (!suffix.empty()) return false;
    *out = v;
    return true;
}

// Works like ParseNumber but refuses values above 32 bits, such as 4096M.
bool ParseU32(const std::string &s, uint32_t *out)
{
    uint64_t v;
    if (!ParseNumber(s, &v) || v > 0xFFFFFFFFull) return false;
    *out = (uint32_t)v;
    return true;
}

// Splits a line into tokens; a token is a bare word or key=value, where the
// value may be quoted.
bool Tokenize(const std::string &line, std::vector<std::string> *tokens, std::string *error)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace((unsigned char)line[i])) ++i;
        // A '#' starts a comment only where a new token would start; inside a token it is kept as
        // text.
        if (i >= line.size() || line[i] == '#') break;
        std::string tok;
        while (i < line.size() && !isspace((unsigned char)line[i])) {
            // A quote may open anywhere in a token and is dropped, its text joined to the rest. So
            // name="boot loader" gives the single token name=boot loader.
            if (line[i] == '"') {
                size_t close = line.find('"', i + 1);
                if (close == std::string::npos) {
                    *error = "unterminated quote";
                    return false;
                }
                tok.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else {
                tok += line[i++];
            }
        }
        // An empty quoted value still yields its token: fis="" gives fis=.
        tokens->push_back(tok);
    }
    return true;
}

// Splits at the first '=', so a value may itself contain '='. A token without '=' or with an empty
// key is refused; an empty value is allowed.
bool SplitKeyValue(const std::string &tok, std::string *key, std::string *value)
{
    size_t eq = tok.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = tok.substr(0, eq);
    *value = tok.substr(eq + 1);
    return true;
}

// Fills p from the key=value tokens that follow the leading part word. A key given twice keeps its
// last value. name, base and size are required; other fields keep the Part's defaults.
bool ParsePart(const std::vector<std::string> &tokens, Part *p, std::string *error)
{
    bool haveName = false, haveBase = false, haveSize = false;
    for (size_t i = 1; i < tokens.size(); ++i) {
        std::string k, v;
        if (!SplitKeyValue(tokens[i], &k, &v)) {
            *error = "expected key=value: " + tokens[i];
            return false;
        }
        uint64_t n = 0;
        bool ok = true;
        if (k == "name") {
            p->name = v;
            haveName = true;
            // The name must be 1 to 16 bytes, the size of a FIS record's name field, and must not
            // start with 0xFF, the byte that ends a directory scan.
            ok = !v.empty() && v.size() <= 16 && (unsigned char)v[0] != 0xFF;
        } else if (k == "base") {
            ok = ParseU32(v, &p->base);
            haveBase = true;
        } else if (k == "size") {
            ok = ParseU32(v, &p->size);
            haveSize = true;
        } else if (k == "datalen") {
            ok = ParseNumber(v, &n) && n <= 0xFFFFFFFFull;
            // datalen is an int64_t in which a negative value means unset; a value given here is
            // at most 32 bits.
            p->datalen = (int64_t)n;
        } else if (k == "content") {
            p->content = v;
            // Only the four content kinds that ContentBytes produces are accepted. What follows
            // the prefix is not checked here.
            ok = v == "erased" || v.rfind("fill:", 0) == 0 || v.rfind("pattern:", 0) == 0 || v.rfind("file:", 0) == 0;
        } else if (k == "mtd") {
            // none (-1) keeps the partition off the device list. A number must be below 64, the
            // size of ParseLayout's used table.
            if (v == "none") p->mtd = -1;
            else {
                ok = ParseNumber(v, &n) && n < 64;
                p->mtd = (int)n;
            }
        } else if (k == "lock") {
            p->locked = v == "1";
            ok = v == "0" || v == "1";
        } else if (k == "fis") {
            p->inFis = v == "1";
            ok = v == "0" || v == "1";
        } else if (k == "mem") {
            ok = ParseU32(v, &p->memBase);
        } else if (k == "entry") {
            ok = ParseU32(v, &p->entryPoint);
        } else {
            *error = "unknown partition key: " + k;
            return false;
        }
        if (!ok) {
            *error = "bad value for " + k + ": " + v;
            return false;
        }
    }
    if (!haveName || !haveBase || !haveSize) {
        *error = "a partition needs name, base and size";
        return false;
    }
    return true;
}

}  // namespace

// htobe32 leaves 1 unchanged only on a big-endian host.
bool HostIsBigEndian() { return htobe32(1) == 1; }

// Converts a host value to the layout's byte order for the chip; FromFlash converts back.
uint32_t ToFlash(const Layout &layout, uint32_t v) { return layout.bigEndian ? htobe32(v) : htole32(v); }

uint32_t FromFlash(const Layout &layout, uint32_t v) { return layout.bigEndian ? be32toh(v) : le32toh(v); }

// Gives the chip offset of [address, address + length), or -1 if the range starts below flashBase
// or ends past the chip; the 64-bit sum keeps large values from wrapping. With flashBase
// 0x50000000 and chipSize 0x800000, 0x50020000 with length 0x10000 gives 0x20000, while length
// 0x7F0000 gives -1.
int64_t Layout::ChipOffset(uint32_t address, uint32_t length) const
{
    if (address < flashBase) return -1;
    uint64_t off = (uint64_t)address - flashBase;
    if (off + length > chipSize) return -1;
    return (int64_t)off;
}

// Returns the first partition whose name matches the fis setting case-insensitively, or null if
// none does.
const Part *Layout::FisPartition() const
{
    for (const Part &p : parts)
        if (strcasecmp(p.name.c_str(), fisPart.c_str()) == 0) return &p;
    return nullptr;
}

// Returns the devices indexed by mtd number, with null in any gap. ParseLayout refuses layouts
// that have gaps or duplicate numbers.
std::vector<const Part *> Layout::Devices() const
{
    std::vector<const Part *> devs;
    for (const Part &p : parts) {
        if (p.mtd < 0) continue;
        if ((size_t)p.mtd >= devs.size()) devs.resize(p.mtd + 1, nullptr);
        devs[p.mtd] = &p;
    }
    return devs;
}

// Parses layout text into out, which is left untouched on any error; error then names the line or
// the check that failed. dir is kept so that relative file: contents can be resolved.
bool ParseLayout(const std::string &text, const std::string &dir, Layout *out, std::string *error)
{
    Layout l;
    l.dir = dir;
    // The byte order is the host's until a byte_order setting says otherwise.
    l.bigEndian = HostIsBigEndian();
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::vector<std::string> tokens;
        std::string why;
        bool ok = Tokenize(line, &tokens, &why);
        // A line holding only spaces or a comment gives no tokens and is skipped.
        if (ok && !tokens.empty()) {
            if (tokens[0] == "part") {
                Part p;
                ok = ParsePart(tokens, &p, &why);
                if (ok) l.parts.push_back(p);
            } else {
                // A setting line may hold several settings; the first bad one stops the line.
                for (const std::string &tok : tokens) {
                    std::string k, v;
                    if (!SplitKeyValue(tok, &k, &v)) {
                        why = "expected key=value: " + tok;
                        ok = false;
                    } else if (k == "chip_size") ok = ParseU32(v, &l.chipSize);
                    else if (k == "erase_size") ok = ParseU32(v, &l.eraseSize);
                    else if (k == "page_size") ok = ParseU32(v, &l.pageSize);
                    else if (k == "flash_base") ok = ParseU32(v, &l.flashBase);
                    else if (k == "fis") l.fisPart = v;
                    else if (k == "erase_time") ok = ParseTimePair(v, &l.eraseTime);
                    else if (k == "program_time") ok = ParseTimePair(v, &l.programTime);
                    else if (k == "read_time") ok = ParseTimePair(v, &l.readTime);
                    else if (k == "byte_order") {
                        if (v == "big") l.bigEndian = true;
                        else if (v == "little") l.bigEndian = false;
                        else if (v == "native") l.bigEndian = HostIsBigEndian();
                        else ok = false;
                    } else {
                        why = "unknown setting: " + k;
                        ok = false;
                    }
                    if (!ok) {
                        // When a value parser fails without giving a reason, the message names the
                        // offending token.
                        if (why.empty()) why = "bad value: " + tok;
                        break;
                    }
                }
            }
        }
        if (!ok) {
            *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    // Geometry checks.
    if (l.chipSize == 0 || l.eraseSize == 0 || l.chipSize % l.eraseSize != 0) {
        *error = "chip_size and erase_size must be set, chip_size a multiple of erase_size";
        return false;
    }
    if (l.pageSize && l.eraseSize % l.pageSize != 0) {
        *error = "erase_size must be a multiple of page_size";
        return false;
    }
    // Keeps every flash address of the chip within 32 bits, the width of FIS words and of Part's
    // address fields.
    if ((uint64_t)l.flashBase + l.chipSize > 0x100000000ull) {
        *error = "flash_base + chip_size passes 4 GiB";
        return false;
    }
    int next = 0;
    std::vector<bool> used(64, false);
    // Duplicate numbers are found before any are assigned, so automatic numbers avoid every
    // explicit one.
    for (const Part &p : l.parts)
        if (p.mtd >= 0) {
            if (used[p.mtd]) {
                *error = "two partitions on mtd" + std::to_string(p.mtd);
                return false;
            }
            used[p.mtd] = true;
        }
    for (Part &p : l.parts) {
        if (l.ChipOffset(p.base, p.size) < 0) {
            *error = "partition " + p.name + " lies outside the chip";
            return false;
        }
        // Explicit numbers and none (-1) stay as they are. Any other negative value gets the
        // lowest free number, in file order.
        if (p.mtd >= 0 || p.mtd == -1) continue;
        while (next < 64 && used[next]) ++next;
        if (next >= 64) {
            *error = "too many devices";
            return false;
        }
        p.mtd = next;
        used[next] = true;
    }
    for (const Part &p : l.parts) {
        if (p.mtd < 0) continue;
        // Devices must cover whole erase blocks counted from flashBase. Partitions off the device
        // list need not.
        if (p.size == 0 || p.size % l.eraseSize || (p.base - l.flashBase) % l.eraseSize) {
            *error = "device of partition " + p.name + " is not erase-block aligned";
            return false;
        }
    }
    // Device numbers must run 0..n-1: mtd0 and mtd2 alone fail, reporting mtd1 missing.
    auto devs = l.Devices();
    for (size_t i = 0; i < devs.size(); ++i)
        if (!devs[i]) {
            *error = "device numbers must run from mtd0 without gaps (mtd" + std::to_string(i) + " missing)";
            return false;
        }
    *out = std::move(l);
    return true;
}

// Reads the file whole and parses it with the file's directory as dir: a/b.layout gives a,
// /b.layout gives /, and b.layout gives the current directory.
bool LoadLayout(const std::string &path, Layout *out, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    return ParseLayout(ss.str(), dir, out, error);
}

// Writes l in the syntax ParseLayout reads, with every geometry field and an explicit big or
// little byte order, so rereading it on another host keeps the same order. Time pairs are written
// only if set, and datalen only when it is not negative.
std::string FormatLayout(const Layout &l)
{
    char buf[512];
    std::string s = "# flash geometry\n";
    snprintf(buf, sizeof buf, "chip_size=0x%08X erase_size=0x%08X page_size=0x%X flash_base=0x%08X byte_order=%s\n",
             l.chipSize, l.eraseSize, l.pageSize, l.flashBase, l.bigEndian ? "big" : "little");
    s += buf;
    // The FIS partition's name may be of any length: not through the buffer.
    s += "fis=\"" + l.fisPart + "\"\n";
    if (l.eraseTime.set()) s += "erase_time=" + FormatTimePair(l.eraseTime) + "\n";
    if (l.programTime.set()) s += "program_time=" + FormatTimePair(l.programTime) + "\n";
    if (l.readTime.set()) s += "read_time=" + FormatTimePair(l.readTime) + "\n";
    for (const Part &p : l.parts) {
        // Partitions without a device are written as mtd=none, which reads back as -1.
        std::string mtd = p.mtd < 0 ? "none" : std::to_string(p.mtd);
        s += "part name=\"" + p.name + "\"";
        snprintf(buf, sizeof buf, " base=0x%08X size=0x%08X mtd=%s lock=%d fis=%d mem=0x%08X entry=0x%08X", p.base,
                 p.size, mtd.c_str(), p.locked ? 1 : 0, p.inFis ? 1 : 0, p.memBase, p.entryPoint);
        s += buf;
        if (p.datalen >= 0) {
            snprintf(buf, sizeof buf, " datalen=0x%08X", (uint32_t)p.datalen);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

}  // namespace flashemu
