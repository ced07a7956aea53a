#!/usr/bin/env bash
# Builds everything and runs the whole test suite, one workflow preset of
# CMakePresets.json at a time (configure, build, test), so a developer runs
# exactly what CI runs with `cmake --workflow --preset NAME`:
#   plain           as built for the appliance's toolchain settings
#   sanitize        under AddressSanitizer and UndefinedBehaviorSanitizer
#   powerpc         cross-built for the appliance's 32-bit big-endian PowerPC
#                   board: its unit tests and the end-to-end suites against it
#                   under qemu (uses the plain build's testbed)
#   powerpc-static  the board's fully static program
#   fuzz            the fuzz targets' corpora replayed once (tools/fuzz.sh fuzzes)
#   vm              the board's static program in a virtual machine: a kernel
#                   built from Debian's sources under qemu-system-ppc with the
#                   real MTD drivers, RedBoot parser, NAND simulator, UBI and
#                   mtd-utils (testbed/vm); its build starts at once in the
#                   background, at low priority, beside the other suites
# The build trees are out/<preset>; ccache is used when installed. After the
# plain build clang-tidy checks the program's folders; at the end the manual
# page is linted, rendered and installed.
# Run as root on Debian: end-to-end tests build simulated appliances.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/out

"$root/tools/install-deps.sh" || exit 1

passed=0
failed=0
run_suite() { # preset
  local name=$1
  local start=$SECONDS
  local log=$out/$name.log
  echo "=== $name: cmake --workflow --preset $name"
  (cd "$root" && cmake --workflow --preset "$name") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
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
  return "$rc"
}

mkdir -p "$out"
status=0
# The test machine takes long to build and little to test: it builds while
# the host suites mostly wait on their appliances; the vm preset's own build
# then waits for it and finds it done (a rerun finds everything cached).
mkdir -p "$out/vm"
nice -n 15 "$root/testbed/vm/build.sh" "$out/vm/image" >"$out/vm-image.log" 2>&1 &
vm_build=$!
vm_start=$SECONDS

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

# Every finding is fixed or suppressed on its line with the reason
# (.clang-tidy holds the checks); the plain build's compile commands.
echo "=== clang-tidy: the program's folders"
tidy_start=$SECONDS
if run-clang-tidy-14 -p "$out/plain" -quiet -j 2 \
     "^$root/(lib|core|checksum|flash|boot|checks|updater|manutil)/[^/]*\.cpp\$" >"$out/clang-tidy.log" 2>&1 &&
   ! grep -qE '(warning|error): ' "$out/clang-tidy.log"; then
  echo "clang-tidy: no finding ($((SECONDS - tidy_start)) s)"
else
  grep -E '(warning|error): ' "$out/clang-tidy.log" | sort -u
  echo "clang-tidy: findings above (whole output in $out/clang-tidy.log)"
  status=1
fi

run_suite sanitize || status=1

# The board's build: the unit tests cross-built and run under qemu, then the
# host build's end-to-end suites against the board's programs on big-endian
# flash (the list is in tests/CMakeLists.txt); then the fully static program
# (no dynamic loader, its start-up under qemu).
ppc_start=$SECONDS
run_suite powerpc || status=1
run_suite powerpc-static || status=1
echo "=== powerpc: $((SECONDS - ppc_start)) s (builds and runs under emulation)"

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

run_suite fuzz || status=1

# The machine's background build: its result is the vm preset's to report.
wait "$vm_build" || echo "=== vm: the background build failed (out/vm-image.log); the vm preset builds again"
echo "=== vm: machine built $((SECONDS - vm_start)) s after the start"
run_suite vm || status=1

[ "$failed" -eq 0 ] || status=1
echo "ctest: $passed passed, $failed failed"
exit $status
