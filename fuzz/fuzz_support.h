// Shared set-up of the fuzz targets. Every target runs the program's own
// code; where that code reads or writes a fixed path of the appliance
// ("/tmp/...", "/var/log/...", "/proc/mounts", "/usr/bin/cksum") the target
// first moves itself into a private mount namespace and puts its own files
// there, so nothing of this machine is read or changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A private mount namespace with empty tmpfs on /tmp and /var/log. Needs
// root; ends the process with a message otherwise.
void PrivateSystem();

// Binds the file source over target (in the private namespace).
void BindFile(const std::string &source, const std::string &target);

// Makes a directory (and its parents); ends the process on failure.
void MakeDirs(const std::string &path);

// Replaces the file's content; false when it cannot be written.
bool WriteFile(const std::string &path, std::string_view content);

// The file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string &path);

// Removes a file or a directory tree.
void RemoveAll(const std::string &path);

// Splits an input at its NUL bytes into at most count pieces: the last piece
// keeps the rest, NULs included; an input with fewer NULs gives fewer pieces.
std::vector<std::string_view> Sections(const uint8_t *data, size_t size, size_t count);

// Ends the process with a report that libFuzzer records as a crash.
[[noreturn]] void Fail(const char *what, const std::string &detail = {});

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                    \
    do {                                            \
        if (!(cond)) ::fuzz::Fail(#cond, (detail)); \
    } while (0)
