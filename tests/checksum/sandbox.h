// The private view the checksum code runs in: an empty tmpfs on /tmp, the
// project's checksum tool bound over "/usr/bin/cksum" and, when asked, a
// tmpfs /dev holding "/dev/null" and the given device files (e.g. flash
// emulator devices as "/dev/mtd0"). Code that runs the appliance's tools by
// their absolute paths and writes the fixed working files under /tmp runs
// there without touching this machine.
#pragma once
#include <string>
#include <vector>

#include "private_namespace.h"

// Host path of the built checksum tool stand-in.
std::string CksumStandIn();

// Options for testbed::InPrivateNamespace.
testbed::NamespaceOptions Sandbox(std::vector<testbed::DeviceFile> devices = {});

// Empty when such sandboxes, with devices, can be made here; else why not
// (for GTEST_SKIP).
std::string SandboxUnsupported();
