// Shared set-up of the flash tests: an emulated flash chip per test, with
// the appliance's raw-flash layout unless a test asks for another.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "syslog_capture.h"
#include "testbed/fixture/flash_emulator.h"

namespace flashtest {

class FlashTest : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string why = testbed::FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        Start(testbed::FlashLayout::RawFlash());
    }

    // Replaces the emulator with one for another layout.
    void Start(const testbed::FlashLayout &layout)
    {
        flash_.reset();
        flash_ = std::make_unique<testbed::FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        ClearLogged();
    }

    std::string Dev(int n) const { return flash_->devicePath(n); }
    // Reads or writes a device through the emulator; returns the byte count or -errno.
    static ssize_t Pread(const std::string &dev, std::string *out, size_t len, off_t off);
    static ssize_t Pwrite(const std::string &dev, const std::string &data, off_t off);
    // Issues one request on a freshly opened device; returns 0 or errno.
    static int Ioctl(const std::string &dev, unsigned long request, void *arg);
    // Number of op-log lines that start with prefix.
    int CountLog(const std::string &prefix) const;

    std::unique_ptr<testbed::FlashEmulator> flash_;
};

}  // namespace flashtest
