// The flash rollback undoes the sequence the flash stage took, which the
// device kind decided, not whatever the UBI and eMMC settings would pick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "private_namespace.h"
#include "core/run.h"
#include "updater/flash_stage.h"

namespace {

using testbed::InPrivateNamespace;
using testbed::PrivateTmpAndLog;

TEST(FlashRollback, FollowsTheKindTheStageTook)
{
    const std::string why = testbed::PrivateNamespaceUnsupported(PrivateTmpAndLog());
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *what;
        int usbBoot;
        const char *endAtOnce;  // what UPDTFlashRollback reports
    } cases[] = {
        // The USB boot sequence ran: the UBI volume was never written, and
        // its rollback (which ends the run when the volume cannot be
        // mounted) must not run; the staged files are removed next.
        {"USB boot on a UBI device", 1, "0"},
        // The UBI sequence ran: its rollback, and the volume is not there.
        {"UBI device", 0, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto got = InPrivateNamespace(
            [&] {
                if (chdir("/tmp") != 0) return std::string("chdir");
                gfSupportUbifs = 1;
                gfSupportEmmc = 0;
                UPDT_FLASH_RESULT flash{};
                UPDTFlashUpdate(c.usbBoot, 0, &flash);
                const int rc = UPDTFlashRollback(flash.kind, flash.pFisDir, flash.fisCount);
                std::free(flash.pFisDir);
                return std::to_string(rc);
            },
            PrivateTmpAndLog());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.endAtOnce);
    }
}

}  // namespace
