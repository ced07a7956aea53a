// An appliance for the boot-partition tests, with boot_probe installed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "boot_partition.h"
#include "run_checks.h"

constexpr const char *kBootProbe = "/usr/local/bin/boot_probe";

struct ProbeRun {
    int status = -1;
    std::string out;  // standard output
    std::string log;  // syslog lines and standard error, for failure messages
    std::vector<std::string> syslog;
};

// Whether a syslog line of the run contains text.
using testbed::LoggedContaining;

class BootApplianceTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An appliance that boots from USB (or not), with the install count
    // recording every write (or no count file at all).
    void StartAppliance(bool usbBoot, bool countFile = true, testbed::ApplianceConfig cfg = {});
    // Runs boot_probe with these arguments in the update directory.
    ProbeRun Probe(const std::vector<std::string> &args);
    // Starts another program that holds the boot partition's semaphore for
    // this many seconds; true once it holds it.
    bool StartHolder(int seconds);
    // What the holder reported: "held\n", then "free\n" or "mounted\n".
    std::string HolderReport();

    std::unique_ptr<testbed::Appliance> app_;
};
