// Helpers of the support-library tests: a private temporary directory,
// whole-file reads and writes, and a child process in a mount namespace of
// its own.
#pragma once
#include <functional>
#include <optional>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool WriteFile(const std::string &path, const std::string &content);
std::optional<std::string> ReadFile(const std::string &path);

// Runs fn in a forked child that has its own mount namespace (mounts made
// there vanish with it); returns fn's text, or nothing when the child could
// not be set up or died.
std::optional<std::string> InMountNamespace(const std::function<std::string()> &fn);
// Empty when InMountNamespace works here; else the reason.
std::string MountNamespaceUnsupported();
