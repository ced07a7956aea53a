// One whole update of a kind in the virtual machine (see update.h).
#include "update.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "testbed/fixture/package_builder.h"
#include "testbed/fixture/test_data.h"

namespace testbed::vm {

namespace {

using Files = std::map<std::string, std::string>;

// "CRC SIZE" as the machine's cksum prints them.
std::string Sum(const std::string &content)
{
    return std::to_string(PosixCksum(content)) + " " + std::to_string(content.size());
}

// One indented "name = value" line per entry, in key order, for the mismatch message.
std::string Show(const Files &f)
{
    std::string s;
    for (const auto &[k, v] : f) s.append("  ").append(k).append(" = ").append(v).append("\n");
    return s;
}

// The raw NAND partition of each boot image (by `part`), and the image file
// of the package or of the old boot file system that goes there.
struct RawCopy {
    // The partition number, used both for the "mtdN" key of the comparison and for the device
    // /dev/mtdN read by the inspection.
    const char *mtd;
    const char *oldFile;
    const char *newFile;
};
// Before the update a partition must hold the old boot file system's file (mtd4: rd.gz), after it
// the package's file (mtd4: rd.bin).
const RawCopy kRawNand[] = {{"3", "zImage", "zImage"}, {"4", "rd.gz", "rd.bin"}, {"5", "vendor", "vendor"}};

// The partition holds the image and erased bytes after it; its FIS entry has
// this geometry and the image's length.
bool Written(const std::string &nor, const std::vector<FisPart> &fis, const std::string &part,
             const std::string &image, uint32_t base, uint32_t size, std::string *why)
{
    // Only the first entry with the name is checked.
    auto e = std::find_if(fis.begin(), fis.end(), [&](const FisPart &p) { return p.name == part; });
    if (e == fis.end()) return *why = "no FIS entry " + part, false;
    if (e->flashBase != base || e->size != size || e->dataLength != image.size()) {
        char text[160];
        (void)snprintf(text, sizeof text, "FIS entry %s: 0x%08X 0x%X 0x%X, not 0x%08X 0x%X 0x%zX", part.c_str(),
                 e->flashBase, e->size, e->dataLength, base, size, image.size());
        return *why = text, false;
    }
    // A read shorter than the partition also fails here, as does any byte of the image that
    // differs.
    const std::string now = ReadNor(nor, base, size);
    if (now.size() != size || now.compare(0, image.size(), image) != 0)
        return *why = "partition " + part + ": the image's bytes differ", false;
    // Every byte from the image's end to the partition's end must be 0xFF, the erased state of
    // NOR.
    if (now.find_first_not_of('\xFF', image.size()) != std::string::npos)
        return *why = "partition " + part + ": not erased after the image", false;
    return true;
}

}  // namespace

Update::Update(BootDevice kind, bool spoil) : machine_(kind), spoil_(spoil)
{
    // The raw-flash kind installs only zImage and rd.bin; every other kind also installs vendor.
    if (kind == BootDevice::kRawFlash)
        images_ = {{"zImage", Pattern(0x200001, 5)}, {"rd.bin", Pattern(0x20000, 6)}};
    else
        images_ = {{"zImage", Pattern(0x9001, 21)}, {"rd.bin", Pattern(0x14003, 22)}, {"vendor", Pattern(0x805, 23)}};
    std::vector<std::string> names;
    for (const auto &[name, content] : images_) {
        machine_.package().file(name, content);
        names.push_back(name);
    }
    // The names go in images_' key order, so the package holds exactly the images this update
    // checks.
    machine_.package().only(names);
}

bool Update::prepare(std::string *error)
{
    std::vector<ChecksumLine> lines;
    // Called after Machine::prepare has filled lines. When spoiling, it rewrites checksum.orva
    // with every line plus a second copy of the first line whose checksum differs ("1" becomes
    // "2", anything else becomes "1"), so the package carries a conflicting entry. It needs at
    // least one line.
    auto edit = [&](const std::string &dir) {
        if (!spoil_) return true;
        std::string text;
        for (const ChecksumLine &l : lines) text += l.text();
        ChecksumLine bad = lines.front();
        bad.checksum = bad.checksum == "1" ? "2" : "1";
        text += bad.text();
        FILE *f = fopen((dir + "/checksum.orva").c_str(), "w");
        if (!f) return false;
        (void)fputs(text.c_str(), f);
        return fclose(f) == 0;
    };
    if (!machine_.prepare(error, &lines, edit)) return false;
    // The installation writes the lines of the images it installs, in the
    // boot images' order.
    checksumText_.clear();
    // Missing names add nothing: on raw flash there is no vendor line, so the text is zImage then
    // rd.bin.
    for (const char *name : {"zImage", "rd.bin", "vendor"})
        for (const ChecksumLine &l : lines)
            if (l.name == name) checksumText_ += l.text();
    // The whole chip as it was before any update, for the kOld checks.
    if (machine_.hasNor()) chipBefore_ = ReadNor(machine_.norImage(), kNorBase, kNorSize);
    return true;
}

std::vector<std::string> Update::args() const
{
    // The eMMC boot partition is verified against its checksum file even
    // with -r, which does not rewrite it: the group update's -g does.
    if (machine_.kind() == BootDevice::kEmmc) return {"-g"};
    return {"-r", "/volume1"};
}

// Raw flash is checked through its NOR image and FIS directory; every other kind through an
// inspection boot that reads its boot device.
bool Update::holds(Images which, std::string *why)
{
    return machine_.kind() == BootDevice::kRawFlash ? holdsRawFlash(which, why) : holdsBootFiles(which, why);
}

bool Update::holdsRawFlash(Images which, std::string *why)
{
    const std::string nor = machine_.norImage();
    auto fis = ReadFisDirectory(nor);
    // The old state means the whole chip is byte-identical to the snapshot from prepare().
    if (which == kOld) {
        if (ReadNor(nor, kNorBase, kNorSize) != chipBefore_) return *why = "the chip is not the old one", false;
    } else if (!Written(nor, fis, "zImage", images_.at("zImage"), 0xF8040000u, 0x210000, why) ||
               !Written(nor, fis, "rd.gz", images_.at("rd.bin"), 0xF8250000u, 0x9F0000, why)) {
        return false;
    }
    // Both states also need the kernel's RedBoot parser to agree with the directory, which costs
    // one more boot.
    return kernelReadsDirectory(why);
}

bool Update::kernelReadsDirectory(std::string *why)
{
    auto fis = ReadFisDirectory(machine_.norImage());
    // Sorted by flash address to match the order of /proc/mtd; only names and sizes are compared,
    // since /proc/mtd gives no base address.
    std::sort(fis.begin(), fis.end(), [](const FisPart &a, const FisPart &b) { return a.flashBase < b.flashBase; });
    BootPlan look;
    // No updater run: the machine boots, records /proc/mtd and powers off.
    look.args.reset();
    const Boot b = machine_.boot(look);
    if (!b.error.empty()) return *why = "the inspection boot failed:\n" + Describe(b), false;
    const std::vector<FisPart> listed = ParseProcMtd(b.procMtd);
    bool same = listed.size() == fis.size();
    for (size_t i = 0; same && i < fis.size(); ++i) same = listed[i].name == fis[i].name && listed[i].size == fis[i].size;
    if (!same) {
        std::string dir;
        for (const FisPart &p : fis) {
            char line[96];
            (void)snprintf(line, sizeof line, "  %s 0x%08X 0x%X\n", p.name.c_str(), p.flashBase, p.size);
            dir += line;
        }
        return *why = "the kernel lists\n" + b.procMtd + "for the FIS directory\n" + dir, false;
    }
    return true;
}

bool Update::holdsBootFiles(Images which, std::string *why)
{
    // The old images of the USB and eMMC kinds include their NOR flash as it was.
    if (which == kOld && machine_.hasNor() && ReadNor(machine_.norImage(), kNorBase, kNorSize) != chipBefore_)
        return *why = "the NOR flash is not the old one", false;
    // The USB boot partition's installation with -r leaves the checksum file.
    Files files = machine_.oldImages();
    if (which == kNew) {
        for (const auto &[name, content] : images_) files[name] = content;
        if (machine_.kind() != BootDevice::kUsbBoot) files["checksum.orva"] = checksumText_;
    }
    Files want;
    for (const auto &[name, content] : files) want[name] = Sum(content);

    std::string mount;
    switch (machine_.kind()) {
    case BootDevice::kUsbBoot: mount = "mount -t ext2 -o ro /dev/orvaboot2 /tmp/i"; break;
    case BootDevice::kEmmc: mount = "mount -t ext2 -o ro /dev/sda4 /tmp/i"; break;
    default: mount = "mount -t ubifs -o ro ubi0:patch /tmp/i"; break;
    }
    // With set -e a failed mount or umount stops the script, so its status is no longer 0. Only
    // regular files are listed, each as "name=CRC SIZE".
    std::string inspect = "set -e\nmkdir -p /tmp/i\n" + mount +
                          "\ncd /tmp/i\nfor f in *; do if [ -f \"$f\" ]; then echo \"$f=$(cksum <\"$f\")\"; fi; done\n"
                          "cd /\numount /tmp/i\n";
    if (machine_.kind() == BootDevice::kUbiNand) {
        for (const RawCopy &c : kRawNand) {
            // at() throws if the old images lack zImage, rd.gz or vendor, so a NAND machine needs
            // all three.
            const std::string &image = which == kNew ? images_.at(c.newFile) : machine_.oldImages().at(c.oldFile);
            want[std::string("mtd") + c.mtd] = Sum(image);
            // A raw partition is larger than its image, so only the image's length from its start
            // is summed.
            inspect += std::string("echo \"mtd") + c.mtd + "=$(head -c " + std::to_string(image.size()) +
                       " /dev/mtd" + c.mtd + " | cksum)\"\n";
        }
    }
    BootPlan look;
    look.args.reset();
    look.inspect = inspect;
    const Boot b = machine_.boot(look);
    if (!b.error.empty() || b.inspect.find("inspect status 0") == std::string::npos)
        return *why = "the inspection boot failed:\n" + b.inspect + Describe(b), false;
    Files got;
    std::istringstream in(b.inspect);
    // Lines without '=' are skipped.
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Maps must be equal: an extra file on the device fails as surely as a missing or changed one.
    if (got != want) return *why = "the boot device holds\n" + Show(got) + "not\n" + Show(want), false;
    return true;
}

}  // namespace testbed::vm
