// Setting the value of a key in a key=value file. An existing file is
// replaced by a complete, synced copy renamed over it, so readers see the
// old or the new file and a failure leaves the old one as it was.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

namespace {
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (armed_) unlink(path);
    }
    void Arm() { armed_ = true; }
    void Disarm() { armed_ = false; }
    char path[4096] = {};

private:
    bool armed_ = false;
};

int CreateDirectly(const char *path, const char *key, const char *value, const char *format)
{
    UniqueFile out(std::fopen(path, "we"));
    if (!out) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    if (std::fprintf(out.get(), format, key, value) < 0 || std::fflush(out.get()) != 0 ||
        fsync(fileno(out.get())) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    if (out.reset() != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    return 1;
}
}  // namespace

int OLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!format) format = "%s=%s\n";

    UniqueFile in(std::fopen(path, "re"));
    if (!in) return CreateDirectly(path, key, value, format);

    struct stat st {};
    if (fstat(fileno(in.get()), &st) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }

    TempFile temp;
    if (!OLIBCStrFormat(temp.path, sizeof temp.path, "%s.XXXXXX", path)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    UniqueFd fd(mkostemp(temp.path, O_CLOEXEC));
    if (!fd) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    temp.Arm();
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    fd.release();  // the stream owns it now

    bool replaced = false;
    bool lastLineOpen = false;  // the last line copied is non-empty and lacks "\n"
    char *raw = nullptr;
    size_t capacity = 0;
    CharPtr line;
    for (;;) {
        errno = 0;
        const ssize_t got = getline(&raw, &capacity, in.get());
        (void)line.release();  // getline owns the buffer now, and may have moved it
        line.reset(raw);
        if (got < 0) break;
        lastLineOpen = got > 0 && raw[got - 1] != '\n';

        CharPtr copy(strdup(raw));
        const bool match = copy && OLIBCFileLineKeyMatch(copy.get(), key);
        if (!match) {
            if (std::fwrite(raw, 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got)) {
                OLIBC_ERR_SET(OLIBC_ERR_IO);
                return -1;
            }
            continue;
        }
        if (replaced) continue;  // later lines of the same key are dropped
        replaced = true;
        lastLineOpen = false;
        // Keep the key's own text (and the spaces around it): the text before
        // the first "=", leading "=" characters skipped, without the line end.
        char *keyText = raw;
        while (*keyText == '=') ++keyText;
        keyText[std::strcspn(keyText, "=\n")] = '\0';
        if (std::fprintf(out.get(), format, keyText, value) < 0) {
            OLIBC_ERR_SET(OLIBC_ERR_IO);
            return -1;
        }
    }
    if (std::ferror(in.get())) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    line.reset();
    in.reset();

    if (!replaced) {
        if ((lastLineOpen && std::fputc('\n', out.get()) == EOF) || std::fprintf(out.get(), format, key, value) < 0) {
            OLIBC_ERR_SET(OLIBC_ERR_IO);
            return -1;
        }
    }

    const int outFd = fileno(out.get());
    if (std::fflush(out.get()) != 0 || fsync(outFd) != 0 || fchown(outFd, st.st_uid, st.st_gid) != 0 ||
        fchmod(outFd, st.st_mode & 07777) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    if (out.reset() != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    if (std::rename(temp.path, path) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_RENAME);
        return -1;
    }
    temp.Disarm();
    return 1;
}
