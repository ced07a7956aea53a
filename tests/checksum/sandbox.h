// Runs a piece of the program in a forked child with a private mount
// namespace: an empty tmpfs on /tmp, the project's checksum tool bound over
// "/usr/bin/cksum" and, when asked, a tmpfs /dev holding "/dev/null" and the
// given device files (e.g. flash emulator devices as "/dev/mtd0"). Code that
// runs the appliance's tools by their absolute paths and writes the fixed
// working files under /tmp runs there without touching this machine.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SandboxOptions {
    // Host files bound onto "/dev/<name>"; non-empty: /dev is a private tmpfs.
    std::vector<std::pair<std::string, std::string>> devices;  // {host path, name}
};

// Host path of the built checksum tool stand-in.
std::string CksumStandIn();

// Empty when sandboxes can be made here; else why not (for GTEST_SKIP).
std::string SandboxUnsupported();

// Runs fn in the sandbox; its result comes back. Empty when the child could
// not be set up or died.
std::optional<std::string> InSandbox(const std::function<std::string()> &fn, const SandboxOptions &opts = {});

// Small helpers for the code that runs inside.
bool WriteFile(const std::string &path, const std::string &content);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
// Binds a host file over an existing one (inside the sandbox only).
bool BindOver(const std::string &source, const std::string &target);

// Runs a program (no shell) with standard input from stdinText; its exit
// status (-1: did not exit), standard output and standard error.
struct ProgramResult {
    int status = -1;
    std::string out, err;
};
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &stdinText = "");
