// Helpers of the testbed's own tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance.h"

#define SKIP_WITHOUT_APPLIANCE()                                               \
    do {                                                                       \
        std::string why_ = testbed::Unsupported();                             \
        if (!why_.empty()) GTEST_SKIP() << "no simulated appliance: " << why_; \
    } while (0)

namespace tbtest {

inline std::string ProbeHost() { return testbed::BinDir() + "/launcher/testbed_probe"; }

constexpr const char *kProbe = "/volume1/upd@te/testbed_probe";

// Runs the probe inside the appliance with the run machinery of the updater.
inline testbed::RunResult RunProbe(testbed::Appliance &app, std::vector<std::string> args, int timeout = 60)
{
    testbed::RunOptions o;
    o.argv0 = kProbe;
    o.updaterBinary = ProbeHost();
    o.args = std::move(args);
    o.timeoutSeconds = timeout;
    return app.run(o);
}

}  // namespace tbtest
