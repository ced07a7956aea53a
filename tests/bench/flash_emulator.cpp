// Throughput of the flash emulator as the update uses it: sequential 16 KiB
// writes (image copy) and 8 KiB reads (verification) through one open
// descriptor, with the emulator single-threaded and with worker threads.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "testbed/fixture/flash_emulator.h"

namespace {

constexpr uint32_t kPartSize = 32u << 20;

// One emulator per thread setting, kept for the whole run.
testbed::FlashEmulator *Emulator(int threads, std::string *why)
{
    // Static, so each thread count's emulator is built once and reused by both benchmarks and
    // every repetition for the rest of the process.
    static std::map<int, std::unique_ptr<testbed::FlashEmulator>> emulators;
    *why = testbed::FlashEmulator::Unsupported();
    // An empty reason means the emulator can run here; any other text is passed back and the
    // benchmark is skipped.
    if (!why->empty()) return nullptr;
    // operator[] inserts an empty pointer on first use, so the block below builds the emulator
    // only once per thread count.
    auto &e = emulators[threads];
    if (!e) {
        testbed::FlashLayout l;
        l.chipSize = 64u << 20;
        l.eraseSize = 64u << 10;
        testbed::FlashPart image, fis;
        image.name = "image";
        image.size = kPartSize;
        image.contentSpec = "pattern:7";
        fis.name = "FIS Directory";
        // 0x3FF0000 plus 0x10000 ends exactly at 64 MiB, so this part is the chip's last 64 KiB
        // erase block.
        fis.base = 0x3FF0000;
        fis.size = 0x10000;
        l.parts = {image, fis};
        e = std::make_unique<testbed::FlashEmulator>(l, threads);
        if (!e->ok()) {
            *why = e->error();
            // Dropping the failed emulator makes the next call for this thread count try again.
            e.reset();
            return nullptr;
        }
    }
    return e.get();
}

void RunSequential(benchmark::State &state, bool write, size_t chunk)
{
    std::string why;
    testbed::FlashEmulator *flash = Emulator((int)state.range(0), &why);
    if (!flash) {
        state.SkipWithError(why.c_str());
        return;
    }
    int fd = open(flash->devicePath(0).c_str(), write ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    std::string buf(chunk, '\x5A');
    off_t off = 0;
    for (auto _ : state) {
        // With 32 MiB and 16 KiB chunks, 2048 writes fill the part; the 2049th iteration wraps to
        // 0 and erases the part first, with timing paused.
        if (off + (off_t)chunk > (off_t)kPartSize) {
            state.PauseTiming();
            off = 0;
            if (write) {
                erase_info_user e{0, kPartSize};
                ioctl(fd, MEMERASE, &e);
            }
            state.ResumeTiming();
        }
        ssize_t n = write ? pwrite(fd, buf.data(), chunk, off) : pread(fd, buf.data(), chunk, off);
        if (n != (ssize_t)chunk) {
            state.SkipWithError("short transfer");
            break;
        }
        off += (off_t)chunk;
    }
    close(fd);
    // Bytes per iteration times iterations, so the report gives throughput.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)chunk);
}

void BM_FlashWrite16K(benchmark::State &state) { RunSequential(state, true, 16384); }
// The argument is the emulator's thread count; real time is measured because the emulator's own
// threads do part of the work.
BENCHMARK(BM_FlashWrite16K)->Arg(1)->Arg(4)->ArgName("threads")->MinTime(1.0)->UseRealTime();

void BM_FlashRead8K(benchmark::State &state) { RunSequential(state, false, 8192); }
BENCHMARK(BM_FlashRead8K)->Arg(1)->Arg(4)->ArgName("threads")->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
