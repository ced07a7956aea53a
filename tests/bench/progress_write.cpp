// Time of one progress write: with nobody else on the lock, with a holder
// that lets go now and then, and with a holder that never lets go (the
// writer's bounded wait).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/report.h"

namespace {

std::string ScratchFile()
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/progress-bench." + std::to_string(getpid());
}

void BM_ProgressWriteUncontended(benchmark::State &state)
{
    const std::string path = ScratchFile();
    for (auto _ : state) benchmark::DoNotOptimize(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 1));
    unlink(path.c_str());
}
BENCHMARK(BM_ProgressWriteUncontended);

// A reader takes the lock for 200 microseconds every millisecond, as a
// user interface polling the file would.
void BM_ProgressWriteWithPollingReader(benchmark::State &state)
{
    const std::string path = ScratchFile();
    UPDTWriteStatusFile(path.c_str(), "A:0:      ", 1);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        while (!stop) {
            flock(fd, LOCK_EX);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            flock(fd, LOCK_UN);
            std::this_thread::sleep_for(std::chrono::microseconds(800));
        }
        close(fd);
    });
    int dropped = 0;
    for (auto _ : state) dropped += UPDTWriteStatusFile(path.c_str(), "P:60:      ", 1) != 0;
    stop = true;
    reader.join();
    state.counters["dropped"] = dropped;
    unlink(path.c_str());
}
BENCHMARK(BM_ProgressWriteWithPollingReader)->UseRealTime();

// The lock is never free: every write gives up after its twenty sleeps.
void BM_ProgressWriteLockNeverFree(benchmark::State &state)
{
    const std::string path = ScratchFile();
    UPDTWriteStatusFile(path.c_str(), "A:0:      ", 1);
    int fd = open(path.c_str(), O_RDONLY);
    flock(fd, LOCK_EX);
    for (auto _ : state) benchmark::DoNotOptimize(UPDTWriteStatusFile(path.c_str(), "P:60:      ", 1));
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_ProgressWriteLockNeverFree)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
