// An update's time at the flash chip's limit: for each kind of update, the
// chip time of the flash emulator's timing model against the least work
// that turns the chip before into the chip after, and the wall time of the
// updater's run.
//
//   bench_flash_time [--rounds N] [--check] [--only NAME] [--baseline UPDATER]
//
// Updates (each in a fresh appliance on a fresh chip):
//   resizing   the demo's: zImage grows by three erase blocks into rd.gz;
//              new rd.gz and vendor images
//   one-image  a new kernel of the old one's length; the ramdisk and vendor
//              image of the package are those on the chip
//   twice      the resizing package installed a second time (timed: the
//              second run; its minimum is nothing at all)
//   rollback   the resizing update whose vendor image cannot be written:
//              rolled back; its minimum is the way to the chip as it was
//              when the write failed and back (that chip is taken from a
//              run whose power fails at the same write)
//   ubi        a UBI/NAND update with 2.5, 7.5 and 1 MiB images
// Each round runs every update once, the order turned by one each round;
// chip time and work are the same in every round, wall times are printed
// per round and as medians, with the updater's peak RSS.
// --baseline runs every update with that updater program as well, side by
// side in each round (the order of the two alternating).
// --check exits 1 unless the chip time of the resizing and the one-image
// update is at most 1.05 times the minimum and the second install erases
// and programs nothing. Exits 77 where the appliance cannot be built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/test_data.h"
#include "testbed/flashemu/chip_time.h"
#include "testbed/flashemu/layout.h"

namespace {

using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::FlashOp;
using testbed::Pattern;

// The updater program run (the build's, or a baseline given to compare).
std::string gUpdater;

struct Outcome {
    bool ok = false;
    double wall = 0;  // seconds of the updater's run(s) timed
    long rssKiB = 0;  // the updater's peak resident set
    testbed::FlashStats stats;
    flashemu::ChipWork minimum;
    uint64_t blocksChanged = 0;
    flashemu::Timing timing;
};

flashemu::Layout ModelLayout(const FlashLayout &l)
{
    flashemu::Layout m;
    m.chipSize = l.chipSize;
    m.eraseSize = l.eraseSize;
    m.pageSize = l.pageSize;
    return m;
}

// Runs the updater, timed, under /usr/bin/time for its peak RSS.
bool TimedRun(Appliance &app, std::vector<std::string> args, int expected, Outcome *o)
{
    const std::string wrapper = "/tmp/rss-wrapper";
    // Without GNU time (the Debian package "time") the RSS stays unknown (0).
    app.writeFile(wrapper,
                  "#!/bin/sh\n[ -x /usr/bin/time ] || exec /volume1/upd@te/updater \"$@\"\n"
                  "exec /usr/bin/time -f %M -o /tmp/updater.rss /volume1/upd@te/updater \"$@\"\n");
    app.shell("chmod 755 " + wrapper);
    testbed::RunOptions r;
    r.args = std::move(args);
    r.timeoutSeconds = 900;
    r.execPath = wrapper;
    if (!gUpdater.empty()) r.updaterBinary = gUpdater;
    if (!app.exists(r.argv0) && !app.installProgram(r.updaterBinary, r.argv0)) return false;
    const auto start = std::chrono::steady_clock::now();
    const testbed::RunResult res = app.run(r);
    o->wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The last line (a line on the exit status may come first).
    std::string text = app.readFile("/tmp/updater.rss").value_or("0");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const long rss = atol(text.c_str() + (text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    o->rssKiB = std::max(o->rssKiB, rss);
    if (res.status != expected) {
        fprintf(stderr, "the update ended %d, not %d\n", res.status, expected);
        for (const std::string &line : res.syslog) fprintf(stderr, "  %s\n", line.c_str());
        return false;
    }
    return true;
}

struct RawUpdate {
    std::map<std::string, std::string> images;
    // Called with the flash before the timed run (faults, and the run before it).
    std::function<bool(FlashEmulator &, Appliance &, Outcome *)> before;
    int status = 0;
    // The chip the minimum starts from, when not the chip before the run
    // (the rollback's: the way there and back).
    std::function<bool(std::string *mid)> midChip;
};

const std::map<std::string, std::string> &ResizingPackage()
{
    static const std::map<std::string, std::string> images = {
        {"zImage", Pattern(0x230000, 101)},
        {"rd.bin", Pattern(0x700000, 102)},
        {"vendor", Pattern(0x120000, 103)},
    };
    return images;
}

// One raw-flash update in a fresh appliance on a fresh chip; the timing
// model counts the timed run only.
Outcome RunRaw(const RawUpdate &u, const std::function<std::map<std::string, std::string>(FlashEmulator &)> &images)
{
    Outcome o;
    const FlashLayout layout = FlashLayout::RawFlash();
    FlashEmulator flash(layout);
    if (!flash.ok()) return o;
    testbed::ApplianceConfig cfg;
    cfg.procMtd = flash.procMtd();
    Appliance app(cfg);
    if (!app.ok() || !flash.bindDevices(app)) return o;
    const auto files = images ? images(flash) : u.images;
    for (const auto &[name, bytes] : files) app.writeFile(app.updateDir() + "/" + name, bytes);
    Outcome warmup;
    if (u.before && !u.before(flash, app, &warmup)) return o;
    const std::string before = flash.readFlash(layout.flashBase, layout.chipSize);
    if (!flash.clearStats()) return o;
    if (!TimedRun(app, {"-r", "/volume1"}, u.status, &o)) return o;
    o.stats = flash.stats();
    const std::string after = flash.readFlash(layout.flashBase, layout.chipSize);
    const flashemu::Layout model = ModelLayout(layout);
    o.timing = flashemu::TimingOf(model);
    if (u.midChip) {
        std::string mid;
        if (!u.midChip(&mid)) return o;
        const flashemu::Minimum there = flashemu::MinimumWork(model, before, mid);
        const flashemu::Minimum back = flashemu::MinimumWork(model, mid, after);
        o.minimum.erases = there.work.erases + back.work.erases;
        o.minimum.bytesProgrammed = there.work.bytesProgrammed + back.work.bytesProgrammed;
        o.blocksChanged = there.blocksChanged + back.blocksChanged;
    } else {
        const flashemu::Minimum m = flashemu::MinimumWork(model, before, after);
        o.minimum = m.work;
        o.blocksChanged = m.blocksChanged;
    }
    // Every update but the rollback leaves the package's images.
    if (u.status == 0) {
        for (const auto &[part, file] : std::vector<std::pair<std::string, std::string>>{
                 {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}}) {
            const auto e = flash.fisEntry(part);
            if (!e || flash.readFlash(e->flashBase, static_cast<uint32_t>(files.at(file).size())) != files.at(file)) {
                fprintf(stderr, "%s does not hold its new image\n", part.c_str());
                return o;
            }
        }
    } else if (after != before) {
        fprintf(stderr, "the rollback did not bring the old chip back\n");
        return o;
    }
    o.ok = o.stats.ok;
    return o;
}

Outcome Resizing() { return RunRaw({ResizingPackage(), nullptr, 0, nullptr}, nullptr); }

Outcome OneImage()
{
    // The ramdisk and vendor images as the chip holds them.
    return RunRaw({{}, nullptr, 0, nullptr}, [](FlashEmulator &flash) {
        return std::map<std::string, std::string>{
            {"zImage", Pattern(0x180000, 111)},
            {"rd.bin", flash.readFlash(0xF8240000u, 0x800000)},
            {"vendor", flash.readFlash(0xF8C40000u, 0x100000)},
        };
    });
}

Outcome Twice()
{
    RawUpdate u{ResizingPackage(), nullptr, 0, nullptr};
    u.before = [](FlashEmulator &, Appliance &app, Outcome *o) { return TimedRun(app, {"-r", "/volume1"}, 0, o); };
    return RunRaw(u, nullptr);
}

// vendor (mtd3) is written last; its first write fails in all three
// attempts.
Outcome Rollback()
{
    RawUpdate u{ResizingPackage(), nullptr, 20, nullptr};
    u.before = [](FlashEmulator &flash, Appliance &, Outcome *) {
        return flash.failOp(FlashOp::Write, 3, 1, 5 /* EIO */, 3);
    };
    u.midChip = [](std::string *mid) {
        const FlashLayout layout = FlashLayout::RawFlash();
        FlashEmulator flash(layout);
        testbed::ApplianceConfig cfg;
        cfg.procMtd = flash.procMtd();
        Appliance app(cfg);
        if (!flash.ok() || !app.ok() || !flash.bindDevices(app)) return false;
        for (const auto &[name, bytes] : ResizingPackage()) app.writeFile(app.updateDir() + "/" + name, bytes);
        if (!flash.powerCutAt(FlashOp::Write, 3, 1)) return false;
        testbed::RunOptions r;
        r.args = {"-r", "/volume1"};
        r.timeoutSeconds = 900;
        if (!gUpdater.empty()) r.updaterBinary = gUpdater;
        if (app.run(r).status == 0) return false;
        *mid = flash.readFlash(layout.flashBase, layout.chipSize);
        return true;
    };
    return RunRaw(u, nullptr);
}

// The UBI appliance's update of 2.5, 7.5 and 1 MiB images.
Outcome Ubi()
{
    Outcome o;
    FlashLayout layout = FlashLayout::UbiNand();
    layout.find("zImage")->content = Pattern(0x280000 - 1000, 1);
    layout.find("rd.gz")->content = Pattern(0x780000 - 1000, 2);
    layout.find("vendor")->content = Pattern(0x100000 - 1000, 3);
    FlashEmulator flash(layout);
    if (!flash.ok()) return o;
    testbed::ApplianceConfig cfg;
    cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
    cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
    cfg.procMtd = flash.procMtd();
    cfg.procCmdline = "console=ttyS0 skip_uboot_upd\n";
    Appliance app(cfg);
    if (!app.ok() || !flash.bindDevices(app) || !app.addUbiVolume("ubi0:patch", 48ull << 20)) return o;
    const std::string vol = Appliance::ubiVolumePath("ubi0:patch");
    app.writeFile(vol + "/zImage", layout.find("zImage")->content);
    app.writeFile(vol + "/rd.gz", layout.find("rd.gz")->content);
    app.writeFile(vol + "/vendor", layout.find("vendor")->content);
    app.writeFile(vol + "/checksum.orva", "0 0 old 0 0\n");
    const std::map<std::string, std::string> images = {
        {"zImage", Pattern(0x280000, 4)}, {"rd.bin", Pattern(0x780000, 5)}, {"vendor", Pattern(0x100000, 6)}};
    for (const auto &[name, bytes] : images) app.writeFile(app.updateDir() + "/" + name, bytes);
    std::string error;
    testbed::PackageBuilder pkg(app.hostPath(app.updateDir()));
    if (!pkg.build(&error, nullptr)) return o;
    const std::string before = flash.readFlash(layout.flashBase, layout.chipSize);
    if (!flash.clearStats() || !TimedRun(app, {"-r", "/volume1"}, 0, &o)) return o;
    o.stats = flash.stats();
    const std::string after = flash.readFlash(layout.flashBase, layout.chipSize);
    const flashemu::Layout model = ModelLayout(layout);
    o.timing = flashemu::TimingOf(model);
    const flashemu::Minimum m = flashemu::MinimumWork(model, before, after);
    o.minimum = m.work;
    o.blocksChanged = m.blocksChanged;
    o.ok = o.stats.ok;
    return o;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct Update {
    const char *name;
    Outcome (*run)();
};

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    bool check = false;
    std::string only, baseline;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--check")) check = true;
        else if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!strcmp(argv[i], "--baseline") && i + 1 < argc) baseline = argv[++i];
        else {
            fprintf(stderr, "usage: %s [--rounds N] [--check] [--only NAME] [--baseline UPDATER]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1) return 2;
    std::string why = testbed::Unsupported();
    if (why.empty()) why = FlashEmulator::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "flash time bench: cannot run here: %s\n", why.c_str());
        return 77;
    }
    std::vector<Update> updates = {
        {"resizing", Resizing}, {"one-image", OneImage}, {"twice", Twice}, {"rollback", Rollback}, {"ubi", Ubi}};
    if (!only.empty()) {
        updates.erase(std::remove_if(updates.begin(), updates.end(), [&](const Update &u) { return only != u.name; }),
                      updates.end());
        if (updates.empty()) return 2;
    }
    // The program under test, and the baseline beside it.
    std::vector<std::pair<std::string, std::string>> programs = {{"updater", ""}};
    if (!baseline.empty()) programs.push_back({"baseline", baseline});

    std::map<std::string, std::vector<double>> walls;  // by program and update
    std::map<std::string, Outcome> last;
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < updates.size(); ++k) {
            const Update &u = updates[(k + static_cast<size_t>(round)) % updates.size()];
            for (size_t q = 0; q < programs.size(); ++q) {
                const auto &[label, path] = programs[(q + static_cast<size_t>(round)) % programs.size()];
                gUpdater = path;
                const Outcome o = u.run();
                if (!o.ok) {
                    fprintf(stderr, "%s with %s: the update failed\n", u.name, label.c_str());
                    return 1;
                }
                const std::string key = label + " " + u.name;
                walls[key].push_back(o.wall);
                last[key] = o;
                printf("round %d %-8s %-9s wall %7.3f s  peak RSS %ld KiB\n", round + 1, label.c_str(), u.name, o.wall,
                       o.rssKiB);
                fflush(stdout);
            }
        }
    }

    printf("\n%-8s %-9s %7s %7s %11s %11s %19s %19s %6s %9s %7s\n", "program", "update", "erased", "changed",
           "programmed", "least prog", "chip fast-slow", "least fast-slow", "ratio", "wall med", "RSS KiB");
    bool pass = true;
    for (const Update &u : updates) {
        for (const auto &[label, path] : programs) {
            const Outcome &o = last[label + " " + u.name];
            flashemu::ChipWork w;
            w.erases = o.stats.erases;
            w.bytesProgrammed = o.stats.bytesProgrammed;
            w.pagesProgrammed = o.stats.pagesProgrammed;
            const double fast = flashemu::ChipSeconds(o.timing, w, false);
            const double slow = flashemu::ChipSeconds(o.timing, w, true);
            const double minFast = flashemu::ChipSeconds(o.timing, o.minimum, false);
            const double minSlow = flashemu::ChipSeconds(o.timing, o.minimum, true);
            // The worse of the two figures' ratios; a run that should do
            // nothing and does something has none.
            const double ratio = minFast > 0 ? std::max(fast / minFast, slow / minSlow) : (fast > 0 ? -1 : 1.0);
            char chip[32], least[32], ratioText[16];
            snprintf(chip, sizeof chip, "%.2f-%.2f s", fast, slow);
            snprintf(least, sizeof least, "%.2f-%.2f s", minFast, minSlow);
            snprintf(ratioText, sizeof ratioText, ratio < 0 ? "inf" : "%.3f", ratio);
            printf("%-8s %-9s %7llu %7llu %11llu %11llu %19s %19s %6s %7.3f s %7ld\n", label.c_str(), u.name,
                   static_cast<unsigned long long>(o.stats.erases), static_cast<unsigned long long>(o.blocksChanged),
                   static_cast<unsigned long long>(o.stats.bytesProgrammed),
                   static_cast<unsigned long long>(o.minimum.bytesProgrammed), chip, least, ratioText,
                   Median(walls[label + " " + u.name]), o.rssKiB);
            if (!path.empty()) continue;
            if ((!strcmp(u.name, "resizing") || !strcmp(u.name, "one-image")) && (ratio < 0 || ratio > 1.05)) {
                pass = false;
            }
            if (!strcmp(u.name, "twice") && (o.stats.erases != 0 || o.stats.bytesProgrammed != 0)) pass = false;
        }
    }
    if (programs.size() > 1) {
        for (const Update &u : updates) {
            const double a = Median(walls["updater " + std::string(u.name)]);
            const double b = Median(walls["baseline " + std::string(u.name)]);
            printf("%-9s wall median updater/baseline %.2f\n", u.name, b > 0 ? a / b : 0);
        }
    }
    printf("goals (chip time <= 1.05 x least for resizing and one-image; twice erases and programs nothing): %s\n",
           pass ? "met" : "NOT met");
    return check && !pass ? 1 : 0;
}
