#include "sandbox.h"

#include "target.h"

std::string CksumStandIn() { return testbed::BinDir() + "/cksum/cksum"; }

testbed::NamespaceOptions Sandbox(std::vector<testbed::DeviceFile> devices)
{
    testbed::NamespaceOptions opts;
    opts.tmpfs = {{"/tmp", "size=32m"}};
    opts.binds = {{CksumStandIn(), "/usr/bin/cksum"}};
    opts.devices = std::move(devices);
    return opts;
}

std::string SandboxUnsupported() { return testbed::PrivateNamespaceUnsupported(Sandbox({{"/dev/null", "probe"}})); }
