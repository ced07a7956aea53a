// pkgbuild: makes a directory of images into an update package by writing
// its checksum file "checksum.orva" and its "VERSION".
//
//   pkgbuild [-s] [-f NAME]... [-o OFFSET] [-r SEED] [-C] [-V] DIR [KEY=VALUE]...
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package_builder.h"

namespace {

void Usage(FILE *to)
{
    std::fprintf(to,
                 "usage: pkgbuild [-s] [-f NAME]... [-o OFFSET] [-r SEED] [-C] [-V] DIR [KEY=VALUE]...\n"
                 "Writes DIR/checksum.orva, one line per image (checksum as \"cksum -o 3\" prints it,\n"
                 "size, name, spot-check position and sample), and DIR/VERSION (key=\"value\" lines:\n"
                 "the default keys, replaced or extended by the KEY=VALUE arguments).\n"
                 "  -s         end checksum.orva with the \"#Orvacksum\" summary line\n"
                 "  -f NAME    list NAME (relative to DIR; repeat for more, in order); default:\n"
                 "             every entry at the top of DIR but folders, checksum.orva and VERSION\n"
                 "  -o OFFSET  spot-check offset of every file (modulo its size); default:\n"
                 "             pseudo-random per file\n"
                 "  -r SEED    seed of the pseudo-random offsets (default 1)\n"
                 "  -C         do not write checksum.orva\n"
                 "  -V         do not write VERSION\n"
                 "  -h         this text\n"
                 "Default VERSION keys:\n");
    for (const auto &kv : testbed::DefaultVersionKeys())
        std::fprintf(to, "  %s=%s\n", kv.first.c_str(), kv.second.c_str());
}

bool ParseUnsigned(const char *text, unsigned long long *out)
{
    if (!text || !*text || *text == '-') return false;
    errno = 0;
    char *end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

}  // namespace

int main(int argc, char **argv)
{
    testbed::PackageOptions opts;
    int opt;
    unsigned long long number = 0;
    while ((opt = getopt(argc, argv, "+sf:o:r:CVh")) != -1) {
        switch (opt) {
        case 's': opts.summary = true; break;
        case 'f': opts.files.emplace_back(optarg); break;
        case 'o':
            if (!ParseUnsigned(optarg, &number)) {
                std::fprintf(stderr, "pkgbuild: bad offset '%s'\n", optarg);
                return 2;
            }
            opts.offset = number;
            break;
        case 'r':
            if (!ParseUnsigned(optarg, &number) || number > 0xFFFFFFFFull) {
                std::fprintf(stderr, "pkgbuild: bad seed '%s'\n", optarg);
                return 2;
            }
            opts.seed = static_cast<uint32_t>(number);
            break;
        case 'C': opts.writeChecksum = false; break;
        case 'V': opts.writeVersion = false; break;
        case 'h': Usage(stdout); return 0;
        default: Usage(stderr); return 2;
        }
    }
    if (optind >= argc) {
        Usage(stderr);
        return 2;
    }
    const std::string dir = argv[optind++];
    for (; optind < argc; ++optind) {
        const std::string arg = argv[optind];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "pkgbuild: expected KEY=VALUE, got '%s'\n", arg.c_str());
            return 2;
        }
        opts.version.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    std::string error;
    std::vector<testbed::ChecksumLine> lines;
    if (!testbed::BuildPackage(dir, opts, &error, &lines)) {
        std::fprintf(stderr, "pkgbuild: %s\n", error.c_str());
        return 1;
    }
    if (opts.writeChecksum) std::printf("%s/checksum.orva: %zu file line(s)%s\n", dir.c_str(), lines.size(), opts.summary ? " and the summary line" : "");
    if (opts.writeVersion) std::printf("%s/VERSION written\n", dir.c_str());
    return 0;
}
