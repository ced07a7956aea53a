// The flash chip's timing model (see chip_time.h).
#include "chip_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "layout.h"

namespace flashemu {
namespace {

// Reads a non-negative finite number with a unit ns, us, ms or s into nanoseconds, e.g. "3.333us"
// gives 3333.
bool ParseTime(const std::string &s, double *ns)
{
    if (s.empty()) return false;
    char *end = nullptr;
    const double v = strtod(s.c_str(), &end);
    if (end == s.c_str() || !(v >= 0) || !std::isfinite(v)) return false;
    const std::string unit(end);
    double scale;
    // A bare number is taken only when it is zero, so "0" passes and "5" fails.
    if (unit == "ns" || (unit.empty() && v == 0)) scale = 1;
    else if (unit == "us") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else return false;
    *ns = v * scale;
    return true;
}

std::string FormatTime(double ns)
{
    char buf[32];
    // Picks the largest unit the value reaches, with six significant digits: 2e6 gives "2ms", 999
    // gives "999ns".
    if (ns >= 1e9) snprintf(buf, sizeof buf, "%.6gs", ns / 1e9);
    else if (ns >= 1e6) snprintf(buf, sizeof buf, "%.6gms", ns / 1e6);
    else if (ns >= 1e3) snprintf(buf, sizeof buf, "%.6gus", ns / 1e3);
    else snprintf(buf, sizeof buf, "%.6gns", ns);
    return buf;
}

}  // namespace

bool ParseTimePair(const std::string &text, TimePair *out)
{
    const size_t colon = text.find(':');
    TimePair t;
    // With no colon, substr(0, npos) is the whole text, and slow copies fast.
    if (!ParseTime(text.substr(0, colon), &t.fast)) return false;
    t.slow = t.fast;
    if (colon != std::string::npos && !ParseTime(text.substr(colon + 1), &t.slow)) return false;
    // "1s:500ms" fails here because slow must not be below fast.
    if (t.slow < t.fast) return false;
    *out = t;
    return true;
}

std::string FormatTimePair(const TimePair &t) { return FormatTime(t.fast) + ":" + FormatTime(t.slow); }

Timing TimingOf(const Layout &l)
{
    Timing t;
    t.page = l.pageSize;
    const bool nand = l.pageSize != 0;
    // A nonzero page size means NAND. The NOR program default's slow figure, 1e9 / 0.3e6, is about
    // 3333 ns a byte, that is 0.3 MB/s.
    t.erase = l.eraseTime.set() ? l.eraseTime : nand ? TimePair{2e6, 3e6} : TimePair{500e6, 1000e6};
    t.program = l.programTime.set() ? l.programTime : nand ? TimePair{200e3, 500e3} : TimePair{1e3, 1e9 / 0.3e6};
    t.read = l.readTime.set() ? l.readTime : TimePair{0, 0};
    return t;
}

double ChipSeconds(const Timing &t, const ChipWork &w, bool slow)
{
    const double erase = slow ? t.erase.slow : t.erase.fast;
    const double program = slow ? t.program.slow : t.program.fast;
    const double read = slow ? t.read.slow : t.read.fast;
    // Programming is charged per page on NAND and per byte on NOR.
    const double units = t.page ? static_cast<double>(w.pagesProgrammed) : static_cast<double>(w.bytesProgrammed);
    // Example with the NOR fast figures: 2 erases × 5e8 plus 1000 bytes × 1e3 is 1.001e9 ns, so
    // 1.001 s.
    return (erase * static_cast<double>(w.erases) + program * units + read * static_cast<double>(w.bytesRead)) / 1e9;
}

Minimum MinimumWork(const Layout &l, const std::string &before, const std::string &after)
{
    Minimum m;
    const size_t eb = l.eraseSize;
    if (eb == 0 || before.size() != after.size()) return m;
    const size_t page = l.pageSize ? l.pageSize : 1;
    // A trailing part shorter than one erase block is never compared.
    for (size_t at = 0; at + eb <= before.size(); at += eb) {
        if (before.compare(at, eb, after, at, eb) == 0) continue;
        ++m.blocksChanged;
        bool erase = false;
        // The scan stops at the first byte that needs a bit raised.
        for (size_t i = at; i < at + eb && !erase; ++i) {
            // A bit that is 1 in the target and 0 now.
            erase = (static_cast<uint8_t>(after[i]) & ~static_cast<uint8_t>(before[i])) != 0;
        }
        if (erase) ++m.work.erases;
        // On NOR the step is one byte, so no pages are counted and only bytes add up.
        for (size_t p = at; p < at + eb; p += page) {
            uint64_t bytes = 0;
            for (size_t i = p; i < p + page; ++i) bytes += after[i] != '\xFF';
            m.work.bytesProgrammed += bytes;
            if (bytes && l.pageSize) ++m.work.pagesProgrammed;
        }
    }
    return m;
}

bool ParseStats(const std::string &text, ChipWork *work)
{
    std::istringstream in(text);
    std::string key;
    unsigned long long v;
    int found = 0;
    ChipWork w;
    while (in >> key) {
        if (key == "erases" && in >> v) w.erases = v, ++found;
        else if (key == "bytes_programmed" && in >> v) w.bytesProgrammed = v, ++found;
        else if (key == "pages_programmed" && in >> v) w.pagesProgrammed = v, ++found;
        else if (key == "bytes_read" && in >> v) w.bytesRead = v, ++found;
        else in.ignore(1 << 20, '\n');
        // clear() resets the stream after a failed number read so that the next key is still read.
        in.clear();
    }
    // All four values must have been read; otherwise *work is left untouched.
    if (found != 4) return false;
    *work = w;
    return true;
}

}  // namespace flashemu
