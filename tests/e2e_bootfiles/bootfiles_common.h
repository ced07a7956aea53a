// Shared pieces of the end-to-end tests of the boot-file devices (UBI
// volumes on NAND, eMMC boot partition): image bytes, progress records,
// syslog look-ups and a package builder for the update directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "appliance.h"
#include "package_builder.h"

namespace bootfiles {

inline std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 5;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The values of the progress records with this letter, in order.
inline std::vector<int> Values(const testbed::RunResult &r, char letter)
{
    std::vector<int> out;
    for (const std::string &p : r.progress)
        if (p.size() > 2 && p[0] == letter && p[1] == ':') out.push_back(std::atoi(p.c_str() + 2));
    return out;
}

inline bool Logged(const testbed::RunResult &r, const std::string &text)
{
    for (const std::string &l : r.syslog)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

inline std::string Dump(const testbed::RunResult &r)
{
    std::string s = "status " + std::to_string(r.status) + "\nprogress:";
    for (const std::string &p : r.progress) s += " [" + p.substr(0, p.find(':', 2)) + "]";
    s += "\nsyslog:\n";
    for (const std::string &l : r.syslog) s += "  " + l + "\n";
    return s + "stderr: " + r.stderrText;
}

// Writes the images into the update directory and makes it a package
// (checksum.orva and VERSION with these keys).
inline void MakePackage(testbed::Appliance &app, const std::vector<std::pair<std::string, std::string>> &images,
                        std::vector<testbed::ChecksumLine> *lines,
                        std::vector<std::pair<std::string, std::string>> version = {})
{
    for (const auto &[name, bytes] : images) ASSERT_TRUE(app.writeFile(app.updateDir() + "/" + name, bytes));
    testbed::PackageOptions opts;
    opts.version = std::move(version);
    std::string error;
    ASSERT_TRUE(testbed::BuildPackage(app.hostPath(app.updateDir()), opts, &error, lines)) << error;
}

inline std::string LineOf(const std::vector<testbed::ChecksumLine> &lines, const std::string &name)
{
    for (const auto &l : lines)
        if (l.name == name) return l.text();
    return "";
}

// Whether anything is mounted on the directory inside the appliance.
inline bool Mounted(testbed::Appliance &app, const std::string &dir)
{
    std::string out;
    app.shell("cat /proc/mounts", &out);
    return out.find(" " + dir + " ") != std::string::npos;
}

}  // namespace bootfiles
