// Appending N items to a StrList that starts at the minimum size: the
// doublings copy every item again, yet the time per item ("per_item") stays
// flat from a thousand to a million items (amortised constant time).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>

#include "lib/olibc.h"

namespace {

void BM_StrListAppend(benchmark::State &state)
{
    // Keep freed blocks in the heap for the next round, so the time shown is
    // the list's own work and not the kernel handing out fresh pages.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const int64_t n = state.range(0);
    char text[32];
    for (auto _ : state) {
        StrList *list = OLIBCListAlloc(0);
        for (int64_t i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, "/volume%lld", static_cast<long long>(i));
            if (OLIBCListAppend(&list, text) < 0) {
                state.SkipWithError("append failed");
                break;
            }
        }
        benchmark::DoNotOptimize(list->count);
        OLIBCListFree(list);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StrListAppend)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

void BM_StrListGet(benchmark::State &state)
{
    StrList *list = OLIBCListAlloc(0);
    for (int i = 0; i < 100000; ++i) OLIBCListAppend(&list, "item");
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OLIBCListGet(list, i));
        i = (i + 7919) % 100000;
    }
    OLIBCListFree(list);
}
BENCHMARK(BM_StrListGet);

}  // namespace

BENCHMARK_MAIN();
