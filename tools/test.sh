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
#                   mtd-utils (testbed/vm); the machine's build starts at once
#                   in the background, at low priority, and its suite runs in
#                   the background beside the powerpc suite
# The build trees are out/<preset>; ccache is used when installed. After the
# plain suite clang-tidy checks the program's folders (beside the sanitize
# suite); after the board's suites the manual page is linted, rendered and
# installed.
# Run as root on Debian: end-to-end tests build simulated appliances.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/out

"$root/tools/install-deps.sh" || exit 1

passed=0
failed=0
# count_suite NAME: adds the test summary of out/NAME.log to the totals
count_suite() {
  local name=$1 line nfail ntotal
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out/$name.log" | tail -1)
  if [ -z "$line" ]; then
    echo "$name: no test summary"
    failed=$((failed + 1))
    return 1
  fi
  nfail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  ntotal=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + ntotal - nfail))
  failed=$((failed + nfail))
}
# children_time: sets child_user and child_system to the seconds its
# caller's children used that it waited for (called, not forked, in the
# subshell that ran them)
children_time() {
  local cutime cstime
  read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ cutime cstime _ </proc/$BASHPID/stat
  child_user=$((cutime / $(getconf CLK_TCK)))
  child_system=$((cstime / $(getconf CLK_TCK)))
}
# at_normal_priority PID: puts the process and its descendants at the
# normal priority (the test machine's build starts at a low one); passes
# over those that have ended or may not be raised (not root).
at_normal_priority() {
  local child
  renice -n 0 -p "$1" >/dev/null 2>&1 || return 0
  for child in $(ps -o pid= --ppid "$1"); do
    at_normal_priority "$child"
  done
}
# run_preset NAME: the workflow preset, its output also in out/NAME.log; its
# status. Its time is printed with the processor time it took (what its
# processes used, waited for; on two cores the command's length is mostly
# the sum of these). The processor time is read in a subshell of its own:
# the shell's own count of its children would also take in a background job
# (the test machine's build, its suite) that ended during the preset.
run_preset() {
  local name=$1 rc=0 start=$SECONDS cpu_user cpu_system
  echo "=== $name: cmake --workflow --preset $name"
  rm -f "$out/$name.cpu"
  (
    (cd "$root" && cmake --workflow --preset "$name") 2>&1 | tee "$out/$name.log"
    rc=${PIPESTATUS[0]}
    children_time
    echo "$child_user $child_system" >"$out/$name.cpu"
    exit "$rc"
  ) || rc=$?
  read -r cpu_user cpu_system <"$out/$name.cpu" 2>/dev/null || { cpu_user=?; cpu_system=?; }
  echo "=== $name: $((SECONDS - start)) s (processor: $cpu_user s user, $cpu_system s system)"
  return "$rc"
}
run_suite() { # preset
  local rc=0
  run_preset "$1" || rc=1
  count_suite "$1" || rc=1
  return "$rc"
}

mkdir -p "$out"
status=0
# The test machine takes long to build and little to test: it builds while
# the host suites mostly wait on their appliances (a rerun finds everything
# cached), and its suite runs beside the board's suites under qemu, which
# also mostly wait; its output is shown when it ends.
mkdir -p "$out/vm"
rm -f "$out/vm-image.status"
vm_start=$SECONDS
(
  nice -n 15 "$root/testbed/vm/build.sh" "$out/vm/image" >"$out/vm-image.log" 2>&1
  rc=$?
  children_time
  echo "$rc $((SECONDS - vm_start)) $((child_user + child_system))" >"$out/vm-image.status"
) &
vm_build=$!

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
# (.clang-tidy holds the checks); the plain build's compile commands. It
# runs at low priority beside the sanitize suite, whose tests mostly wait;
# its result is reported after that suite.
tidy_start=$SECONDS
nice -n 15 run-clang-tidy-14 -p "$out/plain" -quiet -j 2 \
  "^$root/(lib|core|checksum|flash|boot|checks|updater|manutil)/[^/]*\.cpp\$" >"$out/clang-tidy.log" 2>&1 &
tidy=$!

run_suite sanitize || status=1

echo "=== clang-tidy: the program's folders"
if wait "$tidy" && ! grep -qE '(warning|error): ' "$out/clang-tidy.log"; then
  echo "clang-tidy: no finding ($((SECONDS - tidy_start)) s after its start, beside the sanitize suite)"
else
  grep -E '(warning|error): ' "$out/clang-tidy.log" | sort -u
  echo "clang-tidy: findings above (whole output in $out/clang-tidy.log)"
  status=1
fi

# The board's fully static program (no dynamic loader, its start-up under
# qemu), which the test machine runs; then the machine's suite in the
# background once the machine is built, and the board's build: the unit
# tests cross-built and run under qemu, then the host build's end-to-end
# suites against the board's programs on big-endian flash (the list is in
# tests/CMakeLists.txt).
ppc_start=$SECONDS
run_suite powerpc-static || status=1
(
  while kill -0 "$vm_build" 2>/dev/null; do sleep 2; done
  read -r built_rc built_at built_cpu <"$out/vm-image.status" 2>/dev/null
  if [ "${built_rc:-}" = 0 ]; then
    echo "=== vm: machine built $built_at s after the start, ${built_cpu:-?} s of processor time (out/vm-image.log)"
  else
    echo "=== vm: the background build failed (out/vm-image.log); the vm preset builds again"
  fi
  run_preset vm
) >"$out/vm-suite.log" 2>&1 &
vm_suite=$!
run_suite powerpc || status=1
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

# The machine's suite, begun beside the board's suites (a failed background
# build of the machine is the vm preset's to report: it builds again). The
# host suites are done: a machine still building yields no longer, neither
# to them nor to whatever else runs beside the command (at the low priority
# another build beside it would leave it next to no processor).
at_normal_priority "$vm_build"
vm_wait=$SECONDS
wait "$vm_suite" || status=1
cat "$out/vm-suite.log"
echo "=== vm: waited $((SECONDS - vm_wait)) s for it after the other suites"
count_suite vm || status=1

[ "$failed" -eq 0 ] || status=1
echo "ctest: $passed passed, $failed failed"
exit $status
