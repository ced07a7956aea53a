#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: as built for the
# appliance's toolchain settings, and under AddressSanitizer and
# UndefinedBehaviorSanitizer. Then cross-builds for the appliance's 32-bit
# big-endian PowerPC board and runs its unit tests and the end-to-end suites
# against it under qemu, and replays the fuzz targets' corpora (tools/fuzz.sh).
# Run as root on Debian: end-to-end tests build simulated appliances.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${UPD_BUILD_ROOT:-$root/out}
jobs=${UPD_JOBS:-2}

"$root/tools/install-deps.sh" || exit 1

passed=0
failed=0
run_suite() { # name, cmake options...
  local name=$1; shift
  local dir=$out/$name
  local start=$SECONDS
  echo "=== $name: configure and build"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" || return 1
  echo "=== $name: tests"
  local log=$dir.ctest.log
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs") 2>&1 | tee "$log"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "$name: no test summary"
    failed=$((failed + 1))
    return 1
  fi
  local nfail ntotal
  nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  ntotal=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + ntotal - nfail))
  failed=$((failed + nfail))
  echo "=== $name: $((SECONDS - start)) s"
}

mkdir -p "$out"
status=0
run_suite plain || status=1

echo "=== plain: the installed program needs nothing but the C library"
extra=$(ldd "$out/plain/updater" 2>&1 | grep -vE 'linux-vdso|linux-gate|/libc\.so|ld-linux|ld64|ld\.so' || true)
if [ -n "$extra" ]; then
  echo "updater links more than the C library:"
  echo "$extra"
  status=1
else
  echo "updater links only the C library"
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite sanitize -DUPD_SANITIZE=ON || status=1

# The board's build: the unit tests cross-built and run under qemu, then the
# host build's end-to-end suites against the board's programs on big-endian
# flash (the list is in tests/CMakeLists.txt); the fully static program is
# checked there too, as far as it can be without the preloaded library.
ppc_start=$SECONDS
run_suite powerpc -DCMAKE_TOOLCHAIN_FILE="$root/cmake/powerpc-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DUPD_BUILD_TESTS=ON -DUPD_HOST_BUILD="$out/plain" || status=1
echo "=== powerpc: the static program asks for no dynamic loader"
if [ -f "$out/powerpc/updater_static" ] &&
   ! powerpc-linux-gnu-readelf -l "$out/powerpc/updater_static" | grep -q 'INTERP'; then
  echo "updater_static is fully static"
else
  echo "updater_static is missing or dynamically linked"
  status=1
fi
echo "=== powerpc: $((SECONDS - ppc_start)) s (build and runs under emulation)"

echo "=== manual page: lint, render and install"
if mandoc -T lint -W style "$root/doc/updater.8" &&
   MANWIDTH=80 man -l "$root/doc/updater.8" >"$out/updater.8.txt" 2>"$out/updater.8.err" &&
   ! [ -s "$out/updater.8.err" ] &&
   DESTDIR="$out/install" cmake --install "$out/plain" --prefix /usr >/dev/null &&
   [ -f "$out/install/usr/share/man/man8/updater.8" ]; then
  echo "updater(8) lints clean, renders ($(wc -l <"$out/updater.8.txt") lines) and installs"
else
  cat "$out/updater.8.err" 2>/dev/null
  echo "updater(8) does not lint, render or install cleanly"
  status=1
fi

echo "=== fuzz: every input of the seed corpora once"
"$root/tools/fuzz.sh" --replay || status=1

[ "$failed" -eq 0 ] || status=1
echo "ctest: $passed passed, $failed failed"
exit $status
