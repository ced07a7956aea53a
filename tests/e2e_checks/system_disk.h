// The installed system disk of a simulated appliance: an ext2 image built
// from a set of files, attached to a loop device of this machine so that
// the appliance can see it as "/dev/sda1" (or "/dev/md0" on a RAID model)
// and mount it for real. The loop device's size is the image's, which is
// what BLKGETSIZE64 reports.
//
//   SystemDisk disk({{"etc.defaults/VERSION", "majorversion=5\n..."}});
//   ASSERT_TRUE(disk.ok()) << disk.error();
//   appliance.bind(disk.device(), "/dev/sda1");
//
// Destroy the appliance before the disk, so nothing is mounted from it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "private_namespace.h"

class SystemDisk {
public:
    // files: path relative to the file system's root -> content.
    explicit SystemDisk(const std::map<std::string, std::string> &files, uint64_t bytes = 8ull << 20);
    ~SystemDisk();
    SystemDisk(const SystemDisk &) = delete;
    SystemDisk &operator=(const SystemDisk &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    // The host's loop device, e.g. "/dev/loop3".
    const std::string &device() const { return device_; }
    uint64_t bytes() const { return bytes_; }

    // Empty when images can be built and attached here; else the reason.
    static std::string Unsupported();

private:
    testbed::TempDir dir_{"system-disk"};  // the image and its source tree
    std::string device_;
    uint64_t bytes_ = 0;
    std::string error_;
};
