// Runs a piece of the checks in a child process with a private mount
// namespace: empty tmpfs on /tmp and /var/log (the message file and the
// update log live there) and, on request, a /sbin holding only the sfdisk
// stand-in, so nothing of this machine is read or written.
#pragma once
#include <functional>
#include <optional>
#include <string>

// Empty when such a child can be made here; else the reason.
std::string IsolationUnsupported(bool needSfdisk = false);

struct Isolation {
    bool sfdisk = false;  // /sbin/sfdisk is the stand-in
    std::string sfdiskTable;  // its table (lines "/dev/sdaN=row")
};

// Runs fn in the child and hands back what it returns; empty when the child
// could not be set up or died.
std::optional<std::string> RunIsolated(const Isolation &iso, const std::function<std::string()> &fn);

// Whole content of a file, or "<none>" when it cannot be read.
std::string FileText(const std::string &path);

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Writes a file below the directory, creating its folders.
    void write(const std::string &relative, const std::string &content, unsigned mode = 0644) const;

private:
    std::string path_;
};
