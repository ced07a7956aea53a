// pkgbuild: makes a directory of images into an update package by writing
// its checksum file "checksum.orva" and its "VERSION".
//
// Also makes the pieces staged on the volume: "hda1.tgz" (a real xz stream),
// "packages", "indexdb.tgz", "orvahdpack_img.tgz" and "createvolume".
//
//   pkgbuild [-s] [-f NAME]... [-o OFFSET] [-r SEED] [-C] [-V]
//            [-a SIZE] [-A SIZE] [-p] [-i SIZE] [-d SIZE] [-c TEXT] DIR [KEY=VALUE]...
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "package_builder.h"

namespace {

// Prints the help text to the given stream: help that was asked for goes to stdout with exit 0,
// usage errors go to stderr with exit 2.
void Usage(FILE *to)
{
    std::fprintf(to,
                 "usage: pkgbuild [-s] [-f NAME]... [-o OFFSET] [-r SEED] [-C] [-V]\n"
                 "                [-a SIZE] [-A SIZE] [-p] [-i SIZE] [-d SIZE] [-c TEXT] DIR [KEY=VALUE]...\n"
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
                 "  -a SIZE    DIR/hda1.tgz: an xz stream of SIZE bytes unpacked (suffix K or M),\n"
                 "             quick to unpack; sets extractsize\n"
                 "  -A SIZE    the same with content that takes xz long to unpack (tens of MB/s)\n"
                 "  -p         DIR/packages: a folder of two small packages; sets packageextractsize\n"
                 "  -i SIZE    DIR/indexdb.tgz of SIZE bytes; sets indexdbextractsize\n"
                 "  -d SIZE    DIR/orvahdpack_img.tgz of SIZE bytes; sets orvahdpackimgextractsize\n"
                 "  -c TEXT    DIR/createvolume holding the line TEXT (the size of a volume to create)\n"
                 "  -h, --help this text\n"
                 "Default VERSION keys:\n");
    // The default VERSION keys come from the same list the builder uses, so the help text matches
    // what a plain build writes.
    for (const auto &kv : testbed::DefaultVersionKeys())
        std::fprintf(to, "  %s=%s\n", kv.first.c_str(), kv.second.c_str());
}

bool ParseUnsigned(const char *text, unsigned long long *out)
{
    // A leading '-' is refused here because strtoull would accept a minus sign and wrap the value,
    // turning "-1" into the largest unsigned value instead of an error.
    if (!text || !*text || *text == '-') return false;
    // errno is cleared first so that an ERANGE seen afterwards comes from this conversion alone.
    errno = 0;
    char *end = nullptr;
    *out = std::strtoull(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

// A byte count with an optional K or M suffix.
bool ParseSize(const char *text, unsigned long long *out)
{
    if (!text || !*text || *text == '-') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // end == text means no digits were read, as in "K" on its own.
    if (errno != 0 || end == text) return false;
    unsigned long long unit = 1;
    if (*end == 'K' || *end == 'k') unit = 1024, ++end;
    else if (*end == 'M' || *end == 'm') unit = 1024 * 1024, ++end;
    // Checking v against 2^40 / unit rather than v * unit caps sizes at 1 TiB without the product
    // overflowing: "1048576M" passes (2^40 / 2^20 = 1048576), "1048577M" fails, and "2M" gives 2 *
    // 1048576 = 2097152.
    if (*end != '\0' || v > (1ull << 40) / unit) return false;
    *out = v * unit;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    testbed::PackageOptions opts;
    int opt;
    unsigned long long number = 0;
    std::optional<unsigned long long> archive, indexdb, hdpack;
    bool slowArchive = false, packages = false;
    std::optional<std::string> createVolume;
    // The optstring has no long options, so "--help" is recognised only as the first argument.
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        Usage(stdout);
        return 0;
    }
    // The leading '+' stops option parsing at the first non-option, so DIR and the KEY=VALUE
    // arguments keep their order and are never mistaken for options.
    while ((opt = getopt(argc, argv, "+sf:o:r:CVa:A:pi:d:c:h")) != -1) {
        switch (opt) {
        case 's': opts.summary = true; break;
        case 'f': opts.files.emplace_back(optarg); break;
        case 'o':
            // number is shared by several options; each case copies it out before the next option
            // can overwrite it.
            if (!ParseUnsigned(optarg, &number)) {
                std::fprintf(stderr, "pkgbuild: bad offset '%s'\n", optarg);
                return 2;
            }
            opts.offset = number;
            break;
        case 'r':
            // The seed must fit the 32-bit seed field, so values above 0xFFFFFFFF are refused
            // rather than truncated.
            if (!ParseUnsigned(optarg, &number) || number > 0xFFFFFFFFull) {
                std::fprintf(stderr, "pkgbuild: bad seed '%s'\n", optarg);
                return 2;
            }
            opts.seed = static_cast<uint32_t>(number);
            break;
        case 'C': opts.writeChecksum = false; break;
        case 'V': opts.writeVersion = false; break;
        case 'a':
        case 'A':
        case 'i':
        case 'd':
            if (!ParseSize(optarg, &number)) {
                std::fprintf(stderr, "pkgbuild: bad size '%s'\n", optarg);
                return 2;
            }
            // -a and -A set the same archive, so whichever comes last decides both its size and
            // its speed.
            if (opt == 'a' || opt == 'A') {
                archive = number;
                slowArchive = opt == 'A';
            } else {
                (opt == 'i' ? indexdb : hdpack) = number;
            }
            break;
        case 'p': packages = true; break;
        // A line end is appended so createvolume holds exactly one line of TEXT.
        case 'c': createVolume = std::string(optarg) + "\n"; break;
        case 'h': Usage(stdout); return 0;
        default: Usage(stderr); return 2;
        }
    }
    if (optind >= argc) {
        Usage(stderr);
        return 2;
    }
    // The first argument left after the options is DIR; everything after it must be KEY=VALUE.
    const std::string dir = argv[optind++];
    std::vector<std::pair<std::string, std::string>> keys;
    for (; optind < argc; ++optind) {
        const std::string arg = argv[optind];
        const size_t eq = arg.find('=');
        // Only an empty key is refused; an empty value, as in "KEY=", is kept.
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "pkgbuild: expected KEY=VALUE, got '%s'\n", arg.c_str());
            return 2;
        }
        keys.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
    }
    testbed::PackageBuilder pkg(dir);
    // All parsed options are copied into the builder at once, before any pieces or keys are added.
    pkg.options() = opts;
    if (archive) {
        pkg.archive(testbed::MakeArchiveContent(
            *archive, slowArchive ? testbed::ArchiveContent::kSlow : testbed::ArchiveContent::kFast));
    }
    if (packages)
        pkg.packages({{"sample-1.0.opk", std::string(40000, 'p')}, {"other-2.1.opk", std::string(9000, 'q')}});
    if (indexdb) pkg.indexdb(std::string(*indexdb, 'i'));
    if (hdpack) pkg.hdpackImage(std::string(*hdpack, 'h'));
    if (createVolume) pkg.createVolume(*createVolume);
    // Keys given on the command line come last and win.
    for (const auto &kv : keys) pkg.set(kv.first, kv.second);
    std::string error;
    std::vector<testbed::ChecksumLine> lines;
    // On failure the builder's message is printed with exit status 1, which keeps it apart from
    // the usage errors that exit with 2.
    if (!pkg.build(&error, &lines)) {
        std::fprintf(stderr, "pkgbuild: %s\n", error.c_str());
        return 1;
    }
    // lines holds only the per-file lines, so the summary line is mentioned separately rather than
    // added to the count.
    if (opts.writeChecksum)
        std::printf("%s/checksum.orva: %zu file line(s)%s\n", dir.c_str(), lines.size(),
                    opts.summary ? " and the summary line" : "");
    if (opts.writeVersion) std::printf("%s/VERSION written\n", dir.c_str());
    return 0;
}
