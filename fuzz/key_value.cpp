// The key=value reader and writer on one file: the reader in its counting,
// copying and last-match forms, then the writer, then the reader again.
//
// Input: a flags byte, the key, the value and the file, separated by NULs.
// Flags: bit 0 reader takes the last match; bit 1 the message file's quoted
// format; bit 2 no file (the writer creates it); bit 3 the path is a
// directory; bits 4-7 the reader's buffer size in steps of 8 bytes.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lib/olibc.h"

namespace {

const std::string kDir = "/tmp/kv";
const std::string kPath = kDir + "/conf";

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text that the writer's line reads back unchanged: one line, nothing the
// trimming rule takes away.
bool ReadsBackWhole(const std::string &text)
{
    if (text.empty() || text.find('\n') != std::string::npos) return false;
    if (IsTrimmed(text.front()) || IsTrimmed(text.back())) return false;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return false;
    return true;
}

bool IsPlainKey(const std::string &key)
{
    return ReadsBackWhole(key) && key.find('=') == std::string::npos && key[0] != '#' && key[0] != ';';
}

// Names in the directory other than the file itself (left-over temporary
// copies).
std::string Strays()
{
    std::string out;
    if (DIR *d = opendir(kDir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "conf") out += name + " ";
        }
        closedir(d);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    fuzz::MakeDirs(kDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const auto parts = fuzz::Sections(data + 1, size - 1, 3);
    const std::string key(parts.size() > 0 ? parts[0] : std::string_view());
    const std::string value(parts.size() > 1 ? parts[1] : std::string_view());
    const std::string_view content = parts.size() > 2 ? parts[2] : std::string_view();
    const char *format = (flags & 2) ? "%s=\"%s\"\n" : nullptr;

    fuzz::RemoveAll(kPath);
    if (flags & 8) {
        fuzz::MakeDirs(kPath);
    } else if (!(flags & 4)) {
        FUZZ_CHECK(fuzz::WriteFile(kPath, content), kPath);
    }
    const std::string before = fuzz::ReadFile(kPath);

    // Reader: the needed size, then into a buffer that may be too small.
    const int needed = OLIBCFileGetKeyValue(kPath.c_str(), key.c_str(), nullptr, 0, flags & 1);
    const int cb = (flags >> 4) * 8;
    std::string buffer(static_cast<size_t>(cb) + 1, '\x5A');
    const int got = OLIBCFileGetKeyValue(kPath.c_str(), key.c_str(), buffer.data(), cb, flags & 1);
    if (needed >= 0) {
        if (needed <= cb) {
            FUZZ_CHECK(got == needed, "key [" + key + "]");
            if (needed > 0)
                FUZZ_CHECK(std::strlen(buffer.c_str()) == static_cast<size_t>(needed - 1), "key [" + key + "]");
        } else {
            FUZZ_CHECK(got == -1 && OLIBCErrGet() == 0x0100, "key [" + key + "]");
            FUZZ_CHECK(buffer == std::string(static_cast<size_t>(cb) + 1, '\x5A'), "buffer touched");
        }
    }

    // Writer, then the reader sees the new value.
    const int set = OLIBCFileSetKeyValue(kPath.c_str(), key.c_str(), value.c_str(), format);
    FUZZ_CHECK(Strays().empty(), "left in the directory: " + Strays());
    if (set != 1) {
        if (!(flags & 8)) FUZZ_CHECK(fuzz::ReadFile(kPath) == before, "a failed write changed the file");
        return 0;
    }
    FUZZ_CHECK(!(flags & 8), "wrote over a directory");
    if (IsPlainKey(key) && ReadsBackWhole(value)) {
        char back[512];
        const int n = OLIBCFileGetKeyValue(kPath.c_str(), key.c_str(), back, sizeof back, 0);
        if (value.size() < sizeof back) {
            FUZZ_CHECK(n == static_cast<int>(value.size()) + 1 && value == back,
                       "key [" + key + "] value [" + value + "] read back " + std::to_string(n) + "\n" +
                           fuzz::ReadFile(kPath));
        }
    }
    return 0;
}
