#include "clock_guard.h"

#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace testbed {

namespace {

struct CtxFree {
    void operator()(void *ctx) const { seccomp_release(static_cast<scmp_filter_ctx>(ctx)); }
};

// Every call that can set or slew a clock, on each architecture a host
// program may use; names an architecture lacks are skipped there.
const char *const kCalls[] = {"clock_adjtime",   "clock_adjtime64", "adjtimex", "clock_settime",
                              "clock_settime64", "settimeofday",    "stime",    nullptr};

}  // namespace

const char *const *ClockGuardCalls() { return kCalls; }

std::string InstallClockGuard()
{
    std::unique_ptr<void, CtxFree> ctx(seccomp_init(SCMP_ACT_ALLOW));
    if (!ctx) return "seccomp_init failed";
    // Root keeps set-user-ID programs working (no no_new_privs); others
    // need no_new_privs to install a filter at all.
    int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, geteuid() == 0 ? 0 : 1);
    if (rc == 0) rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
    for (uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
        if (rc == 0 && seccomp_arch_native() == SCMP_ARCH_X86_64) {
            rc = seccomp_arch_add(ctx.get(), arch);
            if (rc == -EEXIST) rc = 0;
        }
    }
    if (rc != 0) return std::string("seccomp attributes: ") + strerror(-rc);
    int added = 0;
    for (const char *const *name = kCalls; *name; ++name) {
        int nr = seccomp_syscall_resolve_name(*name);
        if (nr == __NR_SCMP_ERROR) continue;
        rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), nr, 0);
        if (rc == 0) {
            ++added;
        } else if (rc != -EOPNOTSUPP && rc != -EDOM) {
            return std::string("seccomp rule for ") + *name + ": " + strerror(-rc);
        }
    }
    if (added == 0) return "no clock call is known to libseccomp";
    rc = seccomp_load(ctx.get());
    if (rc != 0) return std::string("seccomp_load: ") + strerror(-rc);
    return "";
}

}  // namespace testbed
