// Reading and rewriting one key of a 1 MiB settings file: the key near the
// start, in the middle and at the end (the reader stops at the first match;
// the writer always copies the whole file and syncs it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/olibc.h"

namespace {

constexpr int kLines = 1 << 15;  // 32 bytes per line: 1 MiB

std::string SettingsFile()
{
    const char *dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir ? dir : "/tmp") + "/kv-bench." + std::to_string(getpid());
    FILE *fp = std::fopen(path.c_str(), "w");
    for (int i = 0; i < kLines; ++i) std::fprintf(fp, "key%05d = \"value-%012d\"\n", i, i);  // 32 bytes
    std::fclose(fp);
    return path;
}

std::string KeyAt(int64_t index)
{
    char k[16];
    std::snprintf(k, sizeof k, "key%05d", static_cast<int>(index));
    return k;
}

void BM_GetKeyValue(benchmark::State &state)
{
    const std::string path = SettingsFile();
    const std::string key = KeyAt(state.range(0));
    char value[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(OLIBCFileGetKeyValue(path.c_str(), key.c_str(), value, sizeof value, 0));
    state.SetBytesProcessed(state.iterations() * (state.range(0) + 1) * 32);
    unlink(path.c_str());
}
BENCHMARK(BM_GetKeyValue)->Arg(0)->Arg(kLines / 2)->Arg(kLines - 1);

void BM_SetKeyValue(benchmark::State &state)
{
    const std::string path = SettingsFile();
    const std::string key = KeyAt(state.range(0));
    int n = 0;
    for (auto _ : state) {
        const std::string value = "new-" + std::to_string(n++);
        benchmark::DoNotOptimize(OLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), nullptr));
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kLines} * 32);
    unlink(path.c_str());
}
BENCHMARK(BM_SetKeyValue)->Arg(0)->Arg(kLines - 1)->Unit(benchmark::kMillisecond);

// A key that is not there: the writer appends it (and the next round
// replaces it at the end).
void BM_SetKeyValueNewKey(benchmark::State &state)
{
    const std::string path = SettingsFile();
    for (auto _ : state) benchmark::DoNotOptimize(OLIBCFileSetKeyValue(path.c_str(), "extramsg", "text", nullptr));
    unlink(path.c_str());
}
BENCHMARK(BM_SetKeyValueNewKey)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
