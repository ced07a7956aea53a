// Power-cut campaign of the board in the virtual machine.
//
//   vm_campaign [--kind raw_flash|usb_boot|ubi_nand|emmc]... [--step N]
//               [--timed MS]... [--max-points N] [--quiet]
//
// For each kind (default: all four) the suite's whole update (update.h) runs
// once, clean, and gives the progress values the run went through. Then, on
// a fresh machine each:
//   progress  for every N-th of those values (--step, default 1; the first
//             and the last always): the power fails once the progress
//             reaches it, the updater's processes stopped there and the
//             machine off without writing anything back;
//   timed     for every --timed MS: qemu is killed MS milliseconds after the
//             updater started, in the middle of whatever the machine does
//             (NOR flash and disks keep what qemu wrote to them; the NAND
//             simulator's chip is in the machine's memory and is lost whole,
//             so timed cuts are not run on NAND);
// and after the cut a reboot and one rerun on the same images, which must
// end 0 with the new images; on raw flash the kernel at the reboot must
// read a whole FIS directory. Prints one row per point and a summary line;
// exits 1 on any violation, 77 where the machine cannot boot, 2 on a usage
// error or when a clean update fails. --max-points N runs at most N points
// of each kind, the timed ones first.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine.h"
#include "update.h"

namespace {

using testbed::vm::Boot;
using testbed::vm::BootDevice;
using testbed::vm::BootPlan;
using testbed::vm::Update;

struct Point {
    int progress = -1;  // cut at this progress value, or
    int ms = -1;        // this long after the start
    std::string name() const
    {
        return progress >= 0 ? "progress " + std::to_string(progress) : "timed " + std::to_string(ms) + " ms";
    }
};

int ProgressValue(const std::string &record)
{
    const size_t colon = record.find(':');
    if (colon == std::string::npos || record[0] == 'R') return -1;
    return static_cast<int>(std::strtol(record.c_str() + colon + 1, nullptr, 10));
}

// One point: the cut, the reboot, the rerun. Empty, or the broken rule.
std::string RunPoint(BootDevice kind, const Point &p, bool *cut)
{
    Update u(kind);
    std::string why;
    if (!u.prepare(&why)) return "prepare: " + why;
    BootPlan plan = u.plan();
    if (p.progress >= 0) plan.cutAtProgress = p.progress;
    else plan.cutAfterMs = p.ms;
    const Boot b = u.machine().boot(plan);
    *cut = b.cut;
    if (!b.booted) return "the cut boot failed: " + b.error;
    if (kind == BootDevice::kRawFlash && !u.kernelReadsDirectory(&why)) return "after the cut: " + why;
    const Boot again = u.machine().boot(u.plan());
    if (again.run.status != 0)
        return "the rerun ended " + std::to_string(again.run.status) + "\n" + testbed::vm::Describe(again);
    if (!u.holds(Update::kNew, &why)) return "after the rerun: " + why;
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<BootDevice> kinds;
    std::vector<int> timed;
    size_t step = 1, maxPoints = 1000;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool known = true;
        if (a == "--kind" && i + 1 < argc) {
            const std::string k = argv[++i];
            known = false;
            for (BootDevice d : {BootDevice::kRawFlash, BootDevice::kUsbBoot, BootDevice::kUbiNand, BootDevice::kEmmc})
                if (k == testbed::vm::Name(d)) kinds.push_back(d), known = true;
        } else if (a == "--step" && i + 1 < argc) {
            step = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--timed" && i + 1 < argc) {
            timed.push_back(static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
        } else if (a == "--max-points" && i + 1 < argc) {
            maxPoints = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            known = false;
        }
        if (!known || step == 0) {
            (void)std::fprintf(stderr,
                         "usage: %s [--kind raw_flash|usb_boot|ubi_nand|emmc]... [--step N] [--timed MS]... "
                         "[--max-points N] [--quiet]\n",
                         argv[0]);
            return 2;
        }
    }
    if (kinds.empty()) kinds = {BootDevice::kRawFlash, BootDevice::kUsbBoot, BootDevice::kUbiNand, BootDevice::kEmmc};
    const std::string unavailable = testbed::vm::Unavailable();
    if (!unavailable.empty()) {
        (void)std::fprintf(stderr, "vm campaign: cannot run here: %s\n", unavailable.c_str());
        return 77;
    }

    size_t points = 0, violations = 0, notCut = 0;
    for (BootDevice kind : kinds) {
        // The clean run: the progress values it goes through.
        Update clean(kind);
        std::string why;
        if (!clean.prepare(&why)) {
            (void)std::fprintf(stderr, "%s: %s\n", testbed::vm::Name(kind), why.c_str());
            return 2;
        }
        const Boot b = clean.machine().boot(clean.plan());
        if (b.run.status != 0 || !clean.holds(Update::kNew, &why)) {
            (void)std::fprintf(stderr, "%s: the clean update failed: %s\n%s\n", testbed::vm::Name(kind), why.c_str(),
                         testbed::vm::Describe(b).c_str());
            return 2;
        }
        std::vector<int> values;
        for (const std::string &r : b.run.progress) {
            const int v = ProgressValue(r);
            if (v >= 0 && (values.empty() || v > values.back())) values.push_back(v);
        }
        std::vector<Point> list;
        if (kind != BootDevice::kUbiNand)
            for (int ms : timed) list.push_back({-1, ms});
        for (size_t i = 0; i < values.size(); ++i)
            if (i % step == 0 || i + 1 == values.size()) list.push_back({values[i], -1});
        if (list.size() > maxPoints) list.resize(maxPoints);
        (void)std::printf("%s: clean run %.1f s, %zu progress values, %zu points\n", testbed::vm::Name(kind), b.seconds,
                    values.size(), list.size());
        for (const Point &p : list) {
            bool cut = false;
            const std::string broken = RunPoint(kind, p, &cut);
            ++points;
            notCut += cut ? 0 : 1;
            if (!broken.empty()) ++violations;
            if (!quiet || !broken.empty())
                (void)std::printf("%-10s %-18s %-7s %s\n", testbed::vm::Name(kind), p.name().c_str(), cut ? "cut" : "no cut",
                            broken.empty() ? "ok" : broken.c_str());
            (void)std::fflush(stdout);
        }
    }
    (void)std::printf("vm campaign: %zu points, %zu without a cut (the run ended first), %zu violations\n", points, notCut,
                violations);
    return violations ? 1 : 0;
}
