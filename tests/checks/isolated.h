// The private view the partition checks run in: besides empty tmpfs on /tmp
// and /var/log (the message file and the update log live there), a /sbin
// holding only the sfdisk stand-in, so nothing of this machine is read or
// written.
#pragma once
#include <string>

#include "private_namespace.h"

// Options for testbed::InPrivateNamespace: "/sbin/sfdisk" is the stand-in,
// printing this table (lines "/dev/sdaN=row").
testbed::NamespaceOptions SfdiskNamespace(const std::string &table);
