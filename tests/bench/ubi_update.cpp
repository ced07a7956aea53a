// Wall time of a UBI/NAND update against its image sizes.
//
//   bench_ubi_update [--rounds N] [--normal]
//   bench_ubi_update --once SIZES [--normal]
//
// Each round runs, in a fresh appliance on a fresh NAND chip, the same
// update twice: once with the large images (a 2.5 MiB kernel, a 7.5 MiB
// ramdisk and a 1 MiB vendor image) and once with 100 KiB images, in turn
// (which goes first alternates). Only the updater's run is timed, not the
// making of the appliance. Prints every round, the medians and the median
// of the rounds' ratios large/small. `--once large|small` times one run of
// that size (for timing the whole program from outside). The update is
// `-r /volume1` (install, verify; no analysis, no staging), or with
// --normal a whole normal update.
// Exits 77 where the appliance cannot be built, 2 on a usage error, 1 when
// an update does not end 0 with the new images in the raw partitions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/test_data.h"

namespace {

using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::Pattern;

struct Sizes {
    const char *name;
    size_t kernel, ramdisk, vendor;
};
constexpr Sizes kLarge{"large", 0x280000, 0x780000, 0x100000};
constexpr Sizes kSmall{"small", 100 << 10, 100 << 10, 100 << 10};

// One update in a fresh appliance: its wall time in seconds, or a negative
// value (the reason printed) when it did not end with the new images.
double TimedUpdate(const Sizes &s, bool normal)
{
    FlashLayout layout = FlashLayout::UbiNand();
    layout.find("zImage")->content = Pattern(s.kernel - 1000, 1);
    layout.find("rd.gz")->content = Pattern(s.ramdisk - 1000, 2);
    layout.find("vendor")->content = Pattern(s.vendor - 1000, 3);
    FlashEmulator flash(layout);
    if (!flash.ok()) {
        fprintf(stderr, "flash: %s\n", flash.error().c_str());
        return -1;
    }
    testbed::ApplianceConfig cfg;
    cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
    cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
    cfg.procMtd = flash.procMtd();
    cfg.procCmdline = "console=ttyS0 skip_uboot_upd\n";
    Appliance app(cfg);
    if (!app.ok() || !flash.bindDevices(app) || !app.addUbiVolume("ubi0:patch", 48ull << 20)) {
        fprintf(stderr, "appliance: %s\n", app.error().c_str());
        return -1;
    }
    const std::string vol = Appliance::ubiVolumePath("ubi0:patch");
    app.writeFile(vol + "/zImage", layout.find("zImage")->content);
    app.writeFile(vol + "/rd.gz", layout.find("rd.gz")->content);
    app.writeFile(vol + "/vendor", layout.find("vendor")->content);
    app.writeFile(vol + "/checksum.orva", "0 0 old 0 0\n");
    const std::map<std::string, std::string> images = {
        {"zImage", Pattern(s.kernel, 4)}, {"rd.bin", Pattern(s.ramdisk, 5)}, {"vendor", Pattern(s.vendor, 6)}};
    for (const auto &[name, bytes] : images) app.writeFile(app.updateDir() + "/" + name, bytes);
    std::string error;
    testbed::PackageBuilder pkg(app.hostPath(app.updateDir()));
    if (normal) pkg.archive(testbed::MakeArchiveContent(1 << 20, testbed::ArchiveContent::kFast, 9));
    if (!pkg.build(&error, nullptr)) {
        fprintf(stderr, "package: %s\n", error.c_str());
        return -1;
    }

    testbed::RunOptions o;
    if (!normal) o.args = {"-r", "/volume1"};
    o.timeoutSeconds = 600;
    const auto start = std::chrono::steady_clock::now();
    const testbed::RunResult r = app.run(o);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0) {
        fprintf(stderr, "%s update ended %d\n", s.name, r.status);
        for (const std::string &line : r.syslog) fprintf(stderr, "  %s\n", line.c_str());
        return -1;
    }
    const std::pair<const char *, const char *> raw[] = {
        {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
    for (const auto &[part, file] : raw) {
        const testbed::FlashPart *p = layout.find(part);
        const std::string &image = images.at(file);
        if (flash.readFlash(p->base, static_cast<uint32_t>(image.size())) != image) {
            fprintf(stderr, "%s update: raw partition %s does not hold the image\n", s.name, part);
            return -1;
        }
    }
    return seconds;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = 5;
    bool normal = false;
    const char *once = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--once") && i + 1 < argc) once = argv[++i];
        else if (!strcmp(argv[i], "--normal")) normal = true;
        else {
            fprintf(stderr, "usage: %s [--rounds N] [--once large|small] [--normal]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 1 || (once && strcmp(once, "large") && strcmp(once, "small"))) {
        fprintf(stderr, "%s: bad argument\n", argv[0]);
        return 2;
    }
    std::string why = testbed::Unsupported();
    if (why.empty()) why = FlashEmulator::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "ubi update bench: cannot run here: %s\n", why.c_str());
        return 77;
    }
    if (once) {
        const double t = TimedUpdate(!strcmp(once, "large") ? kLarge : kSmall, normal);
        if (t < 0) return 1;
        printf("%s: %.3f s\n", once, t);
        return 0;
    }
    std::vector<double> large, small, ratio;
    for (int i = 0; i < rounds; ++i) {
        double l, s;
        if (i % 2 == 0) {
            l = TimedUpdate(kLarge, normal);
            s = TimedUpdate(kSmall, normal);
        } else {
            s = TimedUpdate(kSmall, normal);
            l = TimedUpdate(kLarge, normal);
        }
        if (l < 0 || s < 0) return 1;
        large.push_back(l);
        small.push_back(s);
        ratio.push_back(l / s);
        printf("round %d: large %.3f s, small %.3f s, ratio %.2f\n", i + 1, l, s, l / s);
        fflush(stdout);
    }
    printf("ubi update (%s, %d rounds): median large %.3f s, small %.3f s; median ratio large/small %.2f\n",
           normal ? "normal" : "-r", rounds, Median(large), Median(small), Median(ratio));
    return 0;
}
