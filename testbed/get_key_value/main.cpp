// get_key_value FILE KEY: writes the value of KEY in FILE as the first line
// of standard output. Exit status 0 when the key has a value, 1 when it has
// none, 2 for a usage error or an unreadable file.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE KEY\n", argv[0]);
        return 2;
    }
    const int needed = OLIBCFileGetKeyValue(argv[1], argv[2], nullptr, 0, 0);
    if (needed < 0) return 2;
    if (needed == 0) return 1;
    std::unique_ptr<char, FreeDeleter> value(static_cast<char *>(std::malloc(static_cast<size_t>(needed))));
    if (!value || OLIBCFileGetKeyValue(argv[1], argv[2], value.get(), needed, 0) != needed) return 2;
    std::printf("%s\n", value.get());
    return std::fflush(stdout) == 0 ? 0 : 2;
}
