/*
 * Skips each test where the host cannot run an appliance or make an ext2 boot partition, builds
 * the appliance with boot_probe and an update directory, runs the probe there, and starts or
 * watches a second probe that holds the semaphore. StartAppliance has to run before the other
 * helpers, which all use app_; TearDown drops it. The holder helpers poll /tmp/holder, which the
 * holding probe writes.
 */
#include "boot_test_util.h"

#include "run_checks.h"

#include <chrono>
#include <thread>

void BootApplianceTest::SetUp()
{
    if (std::string why = testbed::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = testbed::BootPartition::Unsupported("ext2"); !why.empty()) GTEST_SKIP() << why;
}

void BootApplianceTest::TearDown() { app_.reset(); }

void BootApplianceTest::StartAppliance(bool usbBoot, bool countFile, testbed::ApplianceConfig cfg)
{
    cfg.dynModule = usbBoot ? "1" : "0";
    cfg.installFlagCounter = countFile;
    if (!countFile) cfg.installFlag.reset();
    app_ = std::make_unique<testbed::Appliance>(cfg);
    ASSERT_TRUE(app_->ok()) << app_->error();
    ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/bootprobe/boot_probe", kBootProbe));
    ASSERT_TRUE(app_->mkdirs(app_->updateDir()));
}

ProbeRun BootApplianceTest::Probe(const std::vector<std::string> &args)
{
    const testbed::RunResult r = testbed::RunInstalled(*app_, kBootProbe, args, app_->updateDir(), 60);
    ProbeRun p;
    p.status = r.status;
    p.out = r.stdoutText;
    p.syslog = r.syslog;
    for (const std::string &l : r.syslog) p.log += "  " + l + "\n";
    p.log += r.stderrText + r.error;
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, 0) << p.log;
    return p;
}

bool BootApplianceTest::StartHolder(int seconds)
{
    // Removing the old report keeps an earlier holder's "held\n" from passing for this one's.
    app_->remove("/tmp/holder");
    const std::string cmd =
        std::string(kBootProbe) + " hold " + std::to_string(seconds) + " /tmp/holder </dev/null >/dev/null 2>&1 &";
    if (app_->shell(cmd) != 0) return false;
    // 100 tries 50 ms apart: the holder gets about 5 s to take the semaphore.
    for (int i = 0; i < 100; ++i) {
        if (app_->readFile("/tmp/holder").value_or("") == "held\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string BootApplianceTest::HolderReport()
{
    // If it still reads "held\n" after about 5 s, the last read is returned as it is.
    for (int i = 0; i < 100; ++i) {
        const std::string r = app_->readFile("/tmp/holder").value_or("");
        if (r != "held\n") return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return app_->readFile("/tmp/holder").value_or("");
}
