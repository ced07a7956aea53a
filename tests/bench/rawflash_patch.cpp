// Writing a 16 MiB raw-flash partition through the updater (-g: erase in
// 512 KiB ranges, write in 16 KiB chunks, compare in 8 KiB chunks, FIS
// entry) against the plain tools on the same emulated device: one erase
// request for the whole partition, dd with 16 KiB blocks, cmp. Also the
// updater's peak memory with a 1 MiB and a 16 MiB image.
//
// Counters: program_s and baseline_s (seconds per round), ratio
// (program / baseline), rss_1MiB_kB and rss_16MiB_kB (peak resident set of
// the updater) and rss_ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "flash/mtd.h"
#include "testbed/fixture/appliance.h"
#include "testbed/fixture/flash_emulator.h"

namespace {

// Size of the zImage partition and of the image written to it: 16 MiB, or 0x1000000.
constexpr uint32_t kPartition = 16u << 20;

// Partitions sit back to back on a 32 MiB chip with 64 KiB erase blocks. zImage at 0x40000 plus
// 0x1000000 puts rd.gz at 0x1040000, and the FIS Directory at 0x1FF0000 ends exactly at 0x2000000,
// the chip's end.
testbed::FlashLayout BigLayout()
{
    testbed::FlashLayout l;
    l.chipSize = 32u << 20;
    l.eraseSize = 64u << 10;
    l.flashBase = 0xF8000000u;
    // Each part's base is the absolute address, flashBase plus its offset; datalen is passed
    // through as given.
    auto add = [&](const char *name, uint32_t off, uint32_t size, const char *spec, int64_t datalen) {
        testbed::FlashPart p;
        p.name = name;
        p.base = l.flashBase + off;
        p.size = size;
        p.contentSpec = spec;
        p.datalen = datalen;
        l.parts.push_back(p);
    };
    add("RedBoot", 0x0000000, 0x0040000, "pattern:1", 0x30000);
    add("zImage", 0x0040000, kPartition, "pattern:2", 0x800000);
    add("rd.gz", 0x1040000, 0x0400000, "pattern:3", 0x200000);
    add("vendor", 0x1440000, 0x0BA0000, "pattern:4", 0x100000);
    add("RedBoot Config", 0x1FE0000, 0x0010000, "fill:0x00", 0x1000);
    add("FIS Directory", 0x1FF0000, 0x0010000, "", 0x10000);
    return l;
}

std::string Pattern(size_t n)
{
    // Fixed-seed linear congruential generator, so equal lengths give equal bytes. The char cast
    // keeps bits 16 to 23 of the state, and the 1 MiB substr below is a prefix of the 16 MiB
    // image.
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Bed {
    std::unique_ptr<testbed::FlashEmulator> flash;
    std::unique_ptr<testbed::Appliance> app;
    std::string error;
};

std::unique_ptr<Bed> MakeBed()
{
    // Always returns a Bed. A non-empty error means flash or app may be null, so callers must
    // check error before touching them.
    auto bed = std::make_unique<Bed>();
    std::string why = testbed::Unsupported();
    if (why.empty()) why = testbed::FlashEmulator::Unsupported();
    if (!why.empty()) {
        bed->error = why;
        return bed;
    }
    bed->flash = std::make_unique<testbed::FlashEmulator>(BigLayout());
    if (!bed->flash->ok()) {
        bed->error = bed->flash->error();
        return bed;
    }
    bed->app = std::make_unique<testbed::Appliance>();
    if (!bed->app->ok()) {
        bed->error = bed->app->error();
        return bed;
    }
    // Emulated device i appears in the appliance as /dev/mtd<i>, which is why the baseline's
    // /dev/mtd1 matches devicePath(1).
    for (int i = 0; i < bed->flash->deviceCount(); ++i) {
        if (!bed->app->bind(bed->flash->devicePath(i), "/dev/mtd" + std::to_string(i))) {
            bed->error = "bind failed";
            return bed;
        }
    }
    // On failure the bed is still returned, with only error set.
    if (!bed->app->installProgram(testbed::DefaultUpdaterBinary(), "/volume1/upd@te/updater"))
        bed->error = "cannot install the updater";
    return bed;
}

// One group run writing zImage; the updater's peak RSS in kB, or -1.
long RunUpdater(Bed &bed)
{
    // With -f %M, /usr/bin/time writes the updater's peak resident set in kB to /tmp/rss. A
    // non-zero shell status or a missing file yields -1.
    const std::string cmd = "/usr/bin/time -f %M -o /tmp/rss /volume1/upd@te/updater -g >/dev/null 2>&1";
    if (bed.app->shell(cmd, nullptr, 600) != 0) return -1;
    auto rss = bed.app->readFile("/tmp/rss");
    return rss ? std::atol(rss->c_str()) : -1;
}

void BM_RawFlash16MiB(benchmark::State &state)
{
    auto bed = MakeBed();
    if (!bed->error.empty()) {
        state.SkipWithError(bed->error.c_str());
        return;
    }
    Bed &b = *bed;
    const std::string image = Pattern(kPartition);

    // Peak memory for a 1 MiB and a 16 MiB image.
    b.app->writeFile("/volume1/upd@te/zImage", image.substr(0, 1u << 20));
    // The 1 MiB run comes first, so each figure reflects its own image; both runs happen before
    // timing starts.
    const long rss1 = RunUpdater(b);
    b.app->writeFile("/volume1/upd@te/zImage", image);
    const long rss16 = RunUpdater(b);
    if (rss1 <= 0 || rss16 <= 0) {
        state.SkipWithError("the updater failed");
        return;
    }

    double program = 0, baseline = 0;
    const std::string device = b.flash->devicePath(1);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (RunUpdater(b) < 0) {
            state.SkipWithError("the updater failed");
            break;
        }
        const double p = Seconds(t0);

        t0 = std::chrono::steady_clock::now();
        // The && chain makes a failed erase, dd or a cmp mismatch count as a failure. The erase
        // call runs on the host against the device path, not inside the appliance.
        const bool ok = ORVAMTDErasePartition(device.c_str()) == 0 &&
                        b.app->shell(
                            "/bin/dd if=/volume1/upd@te/zImage of=/dev/mtd1 bs=16384 2>/dev/null && "
                            "cmp /volume1/upd@te/zImage /dev/mtd1",
                            nullptr, 600) == 0;
        const double q = Seconds(t0);
        if (!ok) {
            state.SkipWithError("erase, dd or cmp failed");
            break;
        }
        program += p;
        baseline += q;
        // Under UseManualTime only the updater's time counts as the iteration time; the baseline
        // shows only in the counters.
        state.SetIterationTime(p);
    }
    const double n = static_cast<double>(state.iterations());
    // Guards against dividing by zero when the first round was skipped. Worked example: 6 s of
    // program against 3 s of baseline gives ratio 2.
    if (n > 0) {
        state.counters["program_s"] = program / n;
        state.counters["baseline_s"] = baseline / n;
        state.counters["ratio"] = program / baseline;
    }
    // Set even when the loop broke, since both peaks were already measured and checked positive.
    state.counters["rss_1MiB_kB"] = static_cast<double>(rss1);
    state.counters["rss_16MiB_kB"] = static_cast<double>(rss16);
    state.counters["rss_ratio"] = static_cast<double>(rss16) / static_cast<double>(rss1);
}
// Fixed at five rounds, each a full 16 MiB write by both paths.
BENCHMARK(BM_RawFlash16MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
