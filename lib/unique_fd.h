// Owners for descriptors, C streams and heap blocks, so every path of a
// function releases what it opened.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "lib/olibc.h"

// Owns a descriptor (-1: none) and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it; -1 when none was held.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor; returns close()'s result (0 when none was held).
    int reset(int fd = -1)
    {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = fd;
        return rc;
    }

private:
    int fd_ = -1;
};

// Owns a C stream (null: none) and closes it with fclose when it goes.
class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *fp) : fp_(fp) {}
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    UniqueFile(UniqueFile &&o) noexcept : fp_(o.release()) {}
    UniqueFile &operator=(UniqueFile &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFile() { reset(); }
    FILE *get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    // Gives the stream up without closing it; null when none was held.
    FILE *release() { return std::exchange(fp_, nullptr); }
    // Closes the stream; returns fclose()'s result (0 when none was held).
    int reset(FILE *fp = nullptr)
    {
        int rc = 0;
        if (fp_) rc = std::fclose(fp_);
        fp_ = fp;
        return rc;
    }

private:
    FILE *fp_ = nullptr;
};

// Releases a heap block of malloc with free (for std::unique_ptr).
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Releases a string list of OLIBCListAlloc (for std::unique_ptr).
struct StrListFreer {
    void operator()(StrList *list) const { OLIBCListFree(list); }
};
// Owns a string list. A function that may move the list (OLIBCListAppend,
// FSPathEnum) takes the raw pointer and the owner takes it back after.
using StrListPtr = std::unique_ptr<StrList, StrListFreer>;

// Closes a stream of OLIBCProcPopen (waiting for its child).
struct ProcCloser {
    void operator()(FILE *fp) const
    {
        if (fp) OLIBCProcPclose(fp);
    }
};
// Owns a stream of OLIBCProcPopen.
using ProcStream = std::unique_ptr<FILE, ProcCloser>;

// Closes a directory stream of opendir (for std::unique_ptr).
struct DirCloser {
    void operator()(DIR *d) const
    {
        if (d) closedir(d);
    }
};
