/*
 * Builds the namespace options for the partition checks: a private /tmp and /var/log plus a 16 MiB
 * tmpfs /sbin holding only the built sfdisk. Its prepare step writes the table to
 * /tmp/sfdisk.table and names that file in SFDISK_TABLE, and it returns false if either step
 * fails.
 */
#include "isolated.h"

#include <cstdlib>

#include "target.h"

testbed::NamespaceOptions SfdiskNamespace(const std::string &table)
{
    testbed::NamespaceOptions opts = testbed::PrivateTmpAndLog();
    opts.tmpfs.push_back({"/sbin", "size=16m"});
    opts.binds.push_back({testbed::BinDir() + "/sfdisk/sfdisk", "/sbin/sfdisk"});
    opts.prepare = [table] {
        return testbed::WriteFile("/tmp/sfdisk.table", table) && setenv("SFDISK_TABLE", "/tmp/sfdisk.table", 1) == 0;
    };
    return opts;
}
