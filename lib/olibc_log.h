// Logging to the system log with the reporting source file and line.
//
// Every diagnostic of the program goes through OLOG: the format names its
// own placeholders, and the first two arguments it receives are always the
// reporting source file's name and line, so a format "%s:%d ..." prints
// "file.cpp:123 ...". Formats that name an operation ("%s(%d)") pass the
// operation's name and line themselves after those two.
#pragma once
#include <cerrno>
#include <cstring>
#include <syslog.h>

#define OLOG(prio, fmt, ...) syslog((prio), fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// For formats that do not start with the file and line ("%s(%d): ...",
// "Could not erase MTD device: %s, ..."): the format's arguments are all
// given explicitly.
#define OLOG_RAW(prio, fmt, ...) syslog((prio), fmt __VA_OPT__(, ) __VA_ARGS__)

// OLOG with errno's number and text as the format's last two arguments
// ("... errno = %d, %s"); errno is kept. An expression of value -1, for
// "return OLOG_ERRNO(...);".
#define OLOG_ERRNO(prio, fmt, ...)                                                             \
    ([&]() -> int {                                                                            \
        const int olog_errno_ = errno;                                                         \
        OLOG((prio), fmt __VA_OPT__(, ) __VA_ARGS__, olog_errno_, std::strerror(olog_errno_)); \
        errno = olog_errno_;                                                                   \
        return -1;                                                                             \
    }())
