// Starting a program and waiting for it: OLIBCExec (fork with the child
// set-up of flags 0xBB, then exec) against posix_spawn of the same program,
// and a popen round trip reading one line.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/olibc.h"

extern char **environ;

namespace {

constexpr const char *kProgram = "/bin/true";

void BM_OLIBCExec(benchmark::State &state)
{
    for (auto _ : state) {
        if (OLIBCExec(kProgram, nullptr, nullptr, nullptr, nullptr) != 0) state.SkipWithError("exec failed");
    }
}
BENCHMARK(BM_OLIBCExec)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawn(benchmark::State &state)
{
    char *const argv[] = {const_cast<char *>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond);

void BM_PopenReadLine(benchmark::State &state)
{
    char line[64];
    for (auto _ : state) {
        FILE *fp = OLIBCProcPopen("/bin/echo", "r", "yes", static_cast<const char *>(nullptr));
        if (!fp) {
            state.SkipWithError("popen failed");
            break;
        }
        benchmark::DoNotOptimize(OLIBCProcFgets(line, sizeof line, fp));
        OLIBCProcPclose(fp);
    }
}
BENCHMARK(BM_PopenReadLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
