#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#
#   tools/fuzz.sh [--time SECONDS] [--parallel N] [TARGET...]
#       Fuzzes each target (all by default) for SECONDS (default 180), N at a
#       time (default 1), starting from its seed corpus fuzz/corpus/TARGET.
#       New inputs go to out/fuzz/work/TARGET, crashes to
#       out/fuzz/artifacts/, logs to out/fuzz/logs/; a table of executions per
#       second and coverage ends the run.
#   tools/fuzz.sh --replay [TARGET...]
#       Runs every input of the seed corpora once (the test command's check).
#
# Run as root: the targets give the program its fixed paths in a private
# mount namespace. The exit status is 1 when a target crashed or failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPD_BUILD_ROOT:-$root/out}/fuzz
jobs=${UPD_JOBS:-2}
seconds=180
parallel=1
replay=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --replay) replay=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang is not installed (tools/install-deps.sh installs it)"
  exit 1
fi
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mkdir -p "$out"
echo "=== fuzz: configure and build"
CC=$cc CXX=$cxx cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPD_FUZZ=ON \
  -DUPD_BUILD_TESTS=OFF "${launcher[@]}" >"$out.configure.log" 2>&1 || { cat "$out.configure.log"; exit 1; }
build=()
for t in "${targets[@]}"; do build+=(--target "fuzz_$t"); done
cmake --build "$out" -j"$jobs" "${build[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ $replay -eq 1 ]; then
  status=0
  for t in "${targets[@]}"; do
    inputs=("$root/fuzz/corpus/$t"/*)
    start=$SECONDS
    if "$out/fuzz/fuzz_$t" -timeout=25 "${inputs[@]}" >"$out/replay-$t.log" 2>&1; then
      printf '%-12s %4d inputs  ok  %ds\n' "$t" "${#inputs[@]}" $((SECONDS - start))
    else
      printf '%-12s FAILED\n' "$t"
      tail -40 "$out/replay-$t.log"
      status=1
    fi
  done
  exit $status
fi

mkdir -p "$out/work" "$out/artifacts" "$out/logs"
run_one() { # target
  local t=$1
  mkdir -p "$out/work/$t"
  "$out/fuzz/fuzz_$t" "$out/work/$t" "$root/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" >"$out/logs/$t.log" 2>&1
  echo $? >"$out/logs/$t.status"
}
running=0
for t in "${targets[@]}"; do
  echo "=== fuzz: $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '\n%-12s %10s %8s %6s %8s  %s\n' target runs exec/s cov ft result
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | awk '{print $2}')
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | awk '{print $2}')
  execs=$(grep -oE 'exec/s: [0-9]+' <<<"$last" | awk '{print $2}')
  rc=$(cat "$out/logs/$t.status" 2>/dev/null || echo '?')
  result=ok
  if [ "$rc" != 0 ]; then result="FAILED (status $rc, see $log)"; status=1; fi
  printf '%-12s %10s %8s %6s %8s  %s\n' "$t" "${runs:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $status
