// The update's journal (core/backup): the file a run finds on a volume,
// read part by part, and each part written back and read again.
//
// Input: the journal as "<volume>/orvab@ckup/update.journal" holds it (the
// volume a folder of the private /tmp).
#include <cstdio>
#include <string>

#include "core/backup.h"
#include "core/run.h"
#include "fuzz_support.h"

namespace {

const std::string kVolume = "/tmp/jrn";
const std::string kJournal = kVolume + "/orvab@ckup/update.journal";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    fuzz::MakeDirs(kVolume + "/orvab@ckup");
    fuzz::MakeDirs(kVolume + "/upd@te");
    (void)std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", kVolume.c_str());
    (void)std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/upd@te", kVolume.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::MakeDirs(kVolume + "/orvab@ckup");
    FUZZ_CHECK(fuzz::WriteFile(kJournal, std::string_view(reinterpret_cast<const char *>(data), size)), kJournal);
    const std::string left = UPDTJournalPartsLeft();
    std::string listed;
    const char *names[UPDT_JOURNAL_PARTS] = {"[raw flash]", "[boot files]", "[boot loader]"};
    for (int part = 0; part < UPDT_JOURNAL_PARTS; ++part) {
        std::string text;
        const bool has = UPDTJournalHas(part);
        FUZZ_CHECK(UPDTJournalRead(part, &text) == has, std::to_string(part));
        if (!has) continue;
        listed += std::string(listed.empty() ? "" : " ") + names[part];
        // A part written back reads as it was read.
        FUZZ_CHECK(UPDTJournalSet(part, text.data(), text.size()) == 0, "write");
        std::string again;
        FUZZ_CHECK(UPDTJournalRead(part, &again) && again == text, text);
    }
    FUZZ_CHECK(left == listed, left + " / " + listed);
    FUZZ_CHECK(UPDTJournalEnd() == 0, "end");
    FUZZ_CHECK(UPDTJournalPartsLeft().empty(), "after the end");
    return 0;
}
