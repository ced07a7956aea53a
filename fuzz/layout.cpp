// The flash emulator's layout files: parsed, asked for their devices and
// FIS partition, written back as the geometry sidecar and parsed again.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "layout.h"

namespace {

// Geometry as the sidecar keeps it (the contents are not part of it).
std::string Geometry(const flashemu::Layout &l)
{
    // Builds one text from the layout's sizes, base, byte order and FIS partition name, plus one
    // line per part with every numeric field, so two layouts compare equal here exactly when all
    // of these match.
    std::string s = std::to_string(l.chipSize) + " " + std::to_string(l.eraseSize) + " " + std::to_string(l.pageSize) +
                    " " + std::to_string(l.flashBase) + " " + (l.bigEndian ? "big" : "little") + " [" + l.fisPart +
                    "]\n";
    for (const flashemu::Part &p : l.parts) {
        s += "[" + p.name + "] " + std::to_string(p.base) + " " + std::to_string(p.size) + " " + std::to_string(p.mtd) +
             " " + std::to_string(p.locked) + " " + std::to_string(p.inFis) + " " + std::to_string(p.memBase) + " " +
             std::to_string(p.entryPoint) + " " + std::to_string(p.datalen) + "\n";
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    flashemu::Layout layout;
    std::string error;
    // A refused layout must always come with a non-empty reason in error.
    if (!flashemu::ParseLayout(text, "/nonexistent", &layout, &error)) {
        FUZZ_CHECK(!error.empty(), "refused without a reason");
        return 0;
    }
    // Any accepted layout has positive chip and erase sizes and a whole number of erase blocks,
    // e.g. a chipSize of 8388608 with an eraseSize of 65536 gives 128.
    FUZZ_CHECK(layout.chipSize > 0 && layout.eraseSize > 0 && layout.chipSize % layout.eraseSize == 0, text);
    const auto devices = layout.Devices();
    // Every slot Devices() returns must be filled, and ChipOffset must place that device's base
    // and size on the chip (a non-negative offset).
    for (size_t i = 0; i < devices.size(); ++i) {
        FUZZ_CHECK(devices[i] != nullptr, "mtd" + std::to_string(i) + " missing");
        FUZZ_CHECK(layout.ChipOffset(devices[i]->base, devices[i]->size) >= 0, devices[i]->name);
    }
    (void)layout.FisPartition();

    // Round trip: the sidecar text FormatLayout writes must parse again, and the parsed result
    // must keep the same geometry.
    const std::string sidecar = flashemu::FormatLayout(layout);
    flashemu::Layout again;
    FUZZ_CHECK(flashemu::ParseLayout(sidecar, "/nonexistent", &again, &error), sidecar + "\n" + error);
    // On a mismatch, both geometry texts are reported, separated by a line of dashes.
    FUZZ_CHECK(Geometry(again) == Geometry(layout), Geometry(layout) + "---\n" + Geometry(again));
    return 0;
}
