// The system patch files of an update directory: its regular files but the
// root-file-system archive, the two staged images and the boot loader.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

namespace {
constexpr const char *kExcluded[] = {"hda1.tgz", "indexdb.tgz", "orvahdpack_img.tgz", "RedBoot.msys"};

bool IsExcluded(const char *name)
{
    for (const char *excluded : kExcluded) {
        if (std::strcmp(name, excluded) == 0) return true;
    }
    return false;
}

// A regular file, by the entry's type; asked of the file itself on file
// systems that do not fill the type in.
bool IsRegular(DIR *dir, const dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_REG;
    struct stat st;
    return fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

int system_patch_file_get(const char *directory, char (*names)[SYSTEM_PATCH_NAME_SIZE], size_t size, int *count)
{
    if (!directory || !names || size == 0 || !count) {
        OLOG(LOG_ERR, "%s:%d parameter cannot be NULL");
        return -1;
    }
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
    if (!dir) {
        OLOG(LOG_ERR, "%s:%d failed to open %s directory", directory);
        return -5;
    }
    *count = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (!IsRegular(dir.get(), entry) || IsExcluded(entry->d_name)) continue;
        if (static_cast<size_t>(*count) * SYSTEM_PATCH_NAME_SIZE >= size) {
            OLOG(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A name that does not fit its entry is refused rather than cut: a
        // cut name could name another file of the update, or none.
        const size_t length = std::strlen(entry->d_name);
        if (length >= SYSTEM_PATCH_NAME_SIZE) {
            OLOG(LOG_ERR, "%s:%d name too long for rgszPathInfo[][]: %s", entry->d_name);
            return -7;
        }
        std::memcpy(names[*count], entry->d_name, length + 1);
        ++*count;
    }
    return 0;
}
