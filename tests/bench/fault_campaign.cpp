// Fault campaign over a whole raw-flash update on the simulated appliance.
//
//   bench_fault_campaign [--write-step N] [--only once|always|cut] [--max-points N] [--slice K/N] [--disk]
//                        [--quiet]
//
// Runs the demo's resizing update once (zImage grows by three erase blocks
// into rd.gz; new rd.gz and vendor images) and takes every erase, program
// (write), partition-range and FIS request of the emulator's operation log
// as a fault point. For each point, on a fresh chip and volume:
//   once    the operation fails once (EIO): the run must end 0, chip new;
//   always  it fails from there on: the run must end 20 with the chip old,
//           or, where the rollback cannot restore, with the update log and
//           the message naming the partitions it did not restore;
//   cut     the power fails there (in the middle of a write); after a reboot
//           whose MTD windows follow the directory on the chip, one rerun
//           on the same volume must end 0 with the chip new.
// No point may end with status 0 and a chip that is not the new images.
// Prints one table row per point and a summary line; exits 1 on any
// violation. --write-step N takes only every N-th write of each device
// (and its first and last), as programs are by far the most points.
// --slice K/N runs the K-th of N slices of the points (campaign_slice.h).
// With --disk the volume is a disk that loses power with the flash
// (testbed::PowerLossDisk): a cut also loses what the kernel had not yet
// written to it, so the rerun finds only the backup and record the run made
// durable.
// Exits 77 where the appliance cannot be built (no root or namespaces), 2
// on a usage error or when the clean update itself fails.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/flash_emulator.h"
#include "testbed/fixture/power_loss_disk.h"
#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/test_data.h"
#include "campaign_slice.h"

namespace {

using testbed::Pattern;

using testbed::Appliance;
using testbed::ApplianceConfig;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::FlashOp;

constexpr uint32_t kFlashBase = 0xF8000000u;
constexpr uint32_t kChip = 16u << 20;
constexpr uint32_t kFisBase = 0xF8FF0000u;

// The package of the demo: a kernel three blocks larger than its partition.
const std::map<std::string, std::string> &Package()
{
    static const std::map<std::string, std::string> images = {
        {"zImage", Pattern(0x230000, 101)},
        {"rd.bin", Pattern(0x700000, 102)},
        {"vendor", Pattern(0x120000, 103)},
    };
    return images;
}

struct Point {
    FlashOp op;
    std::string opName;
    int dev;
    uint64_t k;            // the k-th such operation on the device
    uint64_t bytesBefore;  // bytes programmed before it
    uint64_t length;       // write length
    std::string line;
};

struct Outcome {
    int status = -1;
    std::string chip;       // old, new, mixed
    bool dirOk = false;     // the directory is the old or the new one
    bool reported = false;  // log and message name the partitions not restored
    std::string note;
};

struct Chips {
    std::string oldChip, newChip;
    std::vector<testbed::FisRecord> oldDir, newDir;
};

bool SameDir(const std::vector<testbed::FisRecord> &a, const std::vector<testbed::FisRecord> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].flashBase != b[i].flashBase || a[i].size != b[i].size ||
            a[i].dataLength != b[i].dataLength)
            return false;
    }
    return true;
}

// One appliance on a flash and a volume that outlive it: a host directory,
// or a disk that loses power with the flash.
class Bench {
public:
    explicit Bench(bool disk) : useDisk_(disk) {}

    bool Start(std::string *error)
    {
        volume_ = std::make_unique<testbed::TempDir>("fault-campaign");
        if (volume_->path().empty()) {
            *error = "cannot make the volume's folder";
            return false;
        }
        flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
        if (!flash_->ok()) {
            *error = flash_->error();
            return false;
        }
        cfg_.volumes = {{"/volume1", 0, false, volume_->path()}};
        if (useDisk_) {
            disk_ = std::make_unique<testbed::PowerLossDisk>();
            if (!disk_->create(*volume_ / "volume.img", 64ull << 20, {"mkfs.ext4", "-q", "-F"}) ||
                !disk_->followPowerOf(*flash_)) {
                *error = "volume disk: " + disk_->error();
                return false;
            }
        }
        if (!Boot(error)) return false;
        for (const auto &[name, bytes] : Package()) {
            if (!app_->writeFile(app_->updateDir() + "/" + name, bytes)) {
                *error = "cannot write the package";
                return false;
            }
        }
        // The package was unpacked long before the run: on the disk already.
        if (useDisk_ && (!app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater") ||
                         app_->shell("sync -f /volume1") != 0)) {
            *error = "cannot settle the package on the volume's disk";
            return false;
        }
        return true;
    }

    ~Bench()
    {
        app_.reset();
        flash_.reset();
        disk_.reset();
        volume_.reset();
    }

    bool Boot(std::string *error)
    {
        if (disk_) cfg_.volumes = {disk_->asVolume()};
        cfg_.procMtd = flash_->procMtd();
        app_ = std::make_unique<Appliance>(cfg_);
        if (!app_->ok() || !flash_->bindDevices(*app_)) {
            *error = "appliance: " + app_->error();
            return false;
        }
        return true;
    }

    bool Reboot(std::string *error)
    {
        app_.reset();
        if (disk_ && !disk_->reboot()) {
            *error = "volume disk reboot: " + disk_->error();
            return false;
        }
        if (!flash_->restart(true)) {
            *error = "flash restart: " + flash_->error();
            return false;
        }
        if (!Boot(error)) return false;
        // The program comes afresh (what the cut left of a copy made during
        // the run is no program).
        return !disk_ || app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater'") == 0;
    }

    testbed::RunResult Run()
    {
        testbed::RunOptions o;
        o.args = {"-r", "/volume1"};
        o.timeoutSeconds = 300;
        return app_->run(o);
    }

    std::string Chip() const { return flash_->readFlash(kFlashBase, kChip); }

    Outcome Judge(const testbed::RunResult &r, const Chips &c) const
    {
        Outcome o;
        o.status = r.timedOut ? -2 : r.status;
        const std::string now = Chip();
        const size_t fis = kFisBase - kFlashBase;
        const auto dir = flash_->fisDirectory();
        if (now.compare(0, fis, c.newChip, 0, fis) == 0 && SameDir(dir, c.newDir)) o.chip = "new";
        else if (now.compare(0, fis, c.oldChip, 0, fis) == 0 && SameDir(dir, c.oldDir)) o.chip = "old";
        else o.chip = "mixed";
        o.dirOk = SameDir(dir, c.oldDir) || SameDir(dir, c.newDir);
        const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
        const std::string msg = app_->readFile("/tmp/update.message").value_or("");
        o.reported = log.find("NOT restored: partitions [") != std::string::npos &&
                     msg.find("NOT restored: partitions [") != std::string::npos;
        return o;
    }

    FlashEmulator &flash() { return *flash_; }

private:
    bool useDisk_;
    std::unique_ptr<testbed::TempDir> volume_;  // the volume's host folder (or its disk's image), kept across reboots
    std::unique_ptr<testbed::PowerLossDisk> disk_;
    ApplianceConfig cfg_;
    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Appliance> app_;
};

std::vector<Point> FaultPoints(const std::vector<std::string> &log, uint64_t writeStep)
{
    std::vector<Point> all;
    std::map<std::pair<std::string, int>, uint64_t> counts;
    uint64_t programmed = 0;
    for (const std::string &line : log) {
        int dev;
        char op[16];
        if (sscanf(line.c_str(), "mtd%d %15s", &dev, op) != 2) continue;
        const std::string name = op;
        uint64_t k = ++counts[{name, dev}];
        unsigned long long off = 0, len = 0;
        Point p{FlashOp::Erase, name, dev, k, programmed, 0, line};
        if (name == "erase") p.op = FlashOp::Erase;
        else if (name == "range") p.op = FlashOp::Range;
        else if (name == "fis") p.op = FlashOp::Fis;
        else if (name == "write" && sscanf(line.c_str(), "mtd%*d write %llx %llx", &off, &len) == 2) {
            p.op = FlashOp::Write;
            p.length = len;
            programmed += len;
        } else {
            continue;
        }
        all.push_back(p);
    }
    if (writeStep <= 1) return all;
    // Every erase, range and FIS request; of the writes of each device the
    // first, the last and every writeStep-th.
    std::vector<Point> picked;
    std::map<int, uint64_t> lastWrite;
    for (const Point &p : all)
        if (p.op == FlashOp::Write) lastWrite[p.dev] = p.k;
    for (const Point &p : all) {
        if (p.op != FlashOp::Write || p.k == 1 || p.k == lastWrite[p.dev] || p.k % writeStep == 0) picked.push_back(p);
    }
    return picked;
}

std::string Cell(const Outcome &o)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%3d %-5s %s%s", o.status, o.chip.c_str(), o.dirOk ? "dir-ok " : "dir-BAD",
             o.reported ? " named" : "");
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    uint64_t writeStep = 1;
    size_t maxPoints = SIZE_MAX;
    std::string only;
    bool quiet = false, disk = false;
    bench::CampaignSlice slice;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--write-step" && i + 1 < argc) writeStep = strtoull(argv[++i], nullptr, 10);
        else if (a == "--max-points" && i + 1 < argc) maxPoints = strtoull(argv[++i], nullptr, 10);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--slice" && i + 1 < argc && slice.Parse(argv[i + 1])) ++i;
        else if (a == "--quiet") quiet = true;
        else if (a == "--disk") disk = true;
        else {
            fprintf(stderr,
                    "usage: %s [--write-step N] [--only once|always|cut] [--max-points N] [--slice K/N] [--disk] "
                    "[--quiet]\n",
                    argv[0]);
            return 2;
        }
    }
    std::string why = testbed::Unsupported();
    if (why.empty()) why = FlashEmulator::Unsupported();
    if (why.empty() && disk) why = testbed::PowerLossDisk::Unsupported();
    if (!why.empty()) {
        fprintf(stderr, "fault campaign: cannot run here: %s\n", why.c_str());
        return 77;
    }

    // The clean run: the operations to fault, and the chip before and after.
    Chips chips;
    std::vector<Point> points;
    {
        Bench b(disk);
        std::string error;
        if (!b.Start(&error)) {
            fprintf(stderr, "fault campaign: %s\n", error.c_str());
            return 2;
        }
        chips.oldChip = b.Chip();
        chips.oldDir = b.flash().fisDirectory();
        b.flash().clearOpLog();
        const testbed::RunResult r = b.Run();
        if (r.status != 0) {
            fprintf(stderr, "fault campaign: the clean update ended %d\n", r.status);
            return 2;
        }
        chips.newChip = b.Chip();
        chips.newDir = b.flash().fisDirectory();
        points = FaultPoints(b.flash().opLog(), writeStep);
    }
    if (points.size() > maxPoints) points.resize(maxPoints);

    printf("%-4s %-28s | %-22s | %-22s | %-22s | %s\n", "#", "fault point", "fail once", "fail always",
           "power cut + rerun", "verdict");
    size_t onceOk = 0, alwaysOld = 0, alwaysNamed = 0, cutOk = 0, violations = 0, runs = 0;
    const size_t taken = slice.Count(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        if (!slice.Takes(i)) continue;
        const Point &p = points[i];
        Outcome once, always, cut;
        std::string error;
        auto fresh = [&](Bench &b) { return b.Start(&error); };
        // An appliance that will not start or reboot leaves the point unjudged:
        // the campaign has not run, whatever it counted so far.
        auto abandon = [&](const char *what) {
            fprintf(stderr, "point %zu: the appliance did not %s: %s\n", i + 1, what, error.c_str());
            return 2;
        };
        if (only.empty() || only == "once") {
            Bench b(disk);
            if (!fresh(b)) return abandon("start");
            b.flash().failOp(p.op, p.dev, p.k, 5, 1);
            once = b.Judge(b.Run(), chips);
            ++runs;
        }
        if (only.empty() || only == "always") {
            Bench b(disk);
            if (!fresh(b)) return abandon("start");
            b.flash().failOp(p.op, p.dev, p.k, 5, 0);
            always = b.Judge(b.Run(), chips);
            ++runs;
        }
        if (only.empty() || only == "cut") {
            Bench b(disk);
            if (!fresh(b)) return abandon("start");
            if (p.op == FlashOp::Write) b.flash().powerCutAfter(p.bytesBefore + std::max<uint64_t>(p.length / 2, 1));
            else b.flash().powerCutAt(p.op, p.dev, p.k);
            const testbed::RunResult first = b.Run();
            ++runs;
            if (!b.Reboot(&error)) return abandon("reboot");
            cut = b.Judge(b.Run(), chips);
            ++runs;
            if (first.status == 0 && b.Chip() != chips.newChip) cut.note = "first run 0";
        }
        bool ok = true;
        if (only.empty() || only == "once") {
            const bool good = once.status == 0 && once.chip == "new";
            onceOk += good;
            ok = ok && good;
        }
        if (only.empty() || only == "always") {
            const bool old = always.status == 20 && always.chip == "old";
            const bool named = always.status == 20 && always.reported;
            alwaysOld += old;
            alwaysNamed += !old && named;
            ok = ok && (old || named) && !(always.status == 0 && always.chip != "new");
        }
        if (only.empty() || only == "cut") {
            const bool good = cut.status == 0 && cut.chip == "new" && cut.note.empty();
            cutOk += good;
            ok = ok && good;
        }
        violations += !ok;
        if (!quiet || !ok) {
            char name[64];
            snprintf(name, sizeof name, "mtd%d %s #%llu", p.dev, p.opName.c_str(), (unsigned long long)p.k);
            printf("%-4zu %-28s | %-22s | %-22s | %-22s | %s\n", i + 1, name, Cell(once).c_str(), Cell(always).c_str(),
                   Cell(cut).c_str(), ok ? "ok" : "VIOLATION");
            fflush(stdout);
        }
    }
    printf(
        "campaign: %zu fault points (write step %llu%s%s), %zu runs: fail once %zu/%zu ended 0 with the new chip; "
        "fail always %zu ended 20 with the old chip, %zu ended 20 naming the partitions not restored; "
        "power cut %zu/%zu repaired by one rerun; %zu violations\n",
        taken, (unsigned long long)writeStep, slice.Text().c_str(), disk ? ", volume on a disk that loses power" : "",
        runs, onceOk, taken, alwaysOld, alwaysNamed, cutOk, taken, violations);
    return violations == 0 ? 0 : 1;
}
