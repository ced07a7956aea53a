// The clock guard of every run under qemu's user-mode emulation: qemu turns
// the target's clock calls (and the appliance kernel's system call 405, which
// it takes for clock_adjtime64) into the host's own, on this machine's clock.
// The guard is a seccomp filter that refuses the host's clock-setting calls
// with EPERM for the calling process and everything it starts.
#pragma once

#include <string>

namespace testbed {

// The names of the refused calls, in the order of ClockGuardCalls().
const char *const *ClockGuardCalls();

// Installs the guard on the calling thread (inherited across fork and
// exec). Empty on success; else what failed.
std::string InstallClockGuard();

}  // namespace testbed
