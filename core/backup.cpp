// The backups of an update and their records (core/backup.h).
#include "core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/run.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

namespace {

// Where UPDTLocateBackups found an unfinished update's records; empty: the
// run's own volume and update folder.
char gszBootBackupVolume[sizeof gszVolumePath];
char gszRawBackupParent[sizeof gszUpdateDir];

// The steps this run reached, written with every part (see
// UPDTJournalStep); whether this run has written the journal (until then a
// journal left by an earlier run keeps what it says of that run).
std::vector<std::string> gSteps;
bool gJournalOurs;

// Reads the whole regular file at path into *text. False when it cannot be
// opened (errno set) or read.
bool ReadWhole(const char *path, std::string *text)
{
    text->clear();
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return OLIBCFdReadAll(fd.get(), text);
}

// The lines of text, without their newlines (a last line without one
// counts).
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

const char *UPDTBootBackupVolume(void) { return gszBootBackupVolume[0] ? gszBootBackupVolume : gszVolumePath; }

const char *UPDTRawBackupParent(void) { return gszRawBackupParent[0] ? gszRawBackupParent : gszUpdateDir; }

bool UPDTRawBackupDir(char *path, size_t size)
{
    return OLIBCPathJoin(path, size, UPDTRawBackupParent(), UPDT_BACKUP_DIR);
}

bool UPDTBackupFilePath(char *path, size_t size, const char *name)
{
    return OLIBCStrFormat(path, size, "%s/%s/mtd_%s", UPDTRawBackupParent(), UPDT_BACKUP_DIR, name);
}

bool UPDTBootBackupDir(char *path, size_t size)
{
    return OLIBCPathJoin(path, size, UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR);
}

bool UPDTLoaderBackupPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR,
                          UPDT_LOADER_BACKUP_NAME);
}

namespace {

// The mount points of the kernel's mount table, in its order (aufs and a
// point with a blank or a backslash in it, which the table writes with
// escapes, are passed over).
std::vector<std::string> MountPoints()
{
    std::vector<std::string> points;
    StrList *raw = OLIBCListAlloc(1024);
    const int rc = FSPathEnum(nullptr, &raw);
    const StrListPtr list(raw);
    if (rc != 0) return points;
    for (intptr_t i = 0; i < list->count; ++i) {
        const std::string point = list->item[i];
        if (point.empty() || point[0] != '/' || point.find_first_of(" \t\n\\") != std::string::npos) continue;
        points.push_back(point);
    }
    return points;
}

// The words of the journal's parts, and the names the user is told.
constexpr const char *kPartWords[UPDT_JOURNAL_PARTS] = {"raw-flash", "boot-files", "boot-loader"};
constexpr const char *kPartNames[UPDT_JOURNAL_PARTS] = {"raw flash", "boot files", "boot loader"};
constexpr const char kAppliance[] = "/etc.defaults/orvainfo.conf";

// The journal as its file holds it.
struct Journal {
    std::string package, appliance;
    std::vector<std::string> steps;
    std::array<bool, UPDT_JOURNAL_PARTS> has{};
    std::array<std::string, UPDT_JOURNAL_PARTS> dirs;   // where each part's backup lies
    std::array<std::string, UPDT_JOURNAL_PARTS> lines;  // each line ended by a newline

    bool Any() const
    {
        for (bool h : has)
            if (h) return true;
        return false;
    }
};

// Parses the journal at path. False when there is none (or it cannot be
// read: a journal that exists and cannot be read is logged).
bool ReadJournalAt(const std::string &path, Journal *j)
{
    *j = Journal{};
    std::string text;
    if (!ReadWhole(path.c_str(), &text)) {
        if (errno != ENOENT && errno != ENOTDIR)
            OLOG(LOG_ERR, "%s:%d the update journal [%s] is unreadable (errno = %d)", path.c_str(), errno);
        return false;
    }
    int part = -1;
    for (const std::string &line : Lines(text)) {
        if (line.rfind("| ", 0) == 0) {
            if (part >= 0) j->lines[part] += line.substr(2) + "\n";
            continue;
        }
        part = -1;
        if (line.rfind("package ", 0) == 0) {
            j->package = line.substr(8);
        } else if (line.rfind("appliance ", 0) == 0) {
            j->appliance = line.substr(10);
        } else if (line.rfind("step ", 0) == 0) {
            j->steps.push_back(line.substr(5));
        } else if (line.rfind("part ", 0) == 0) {
            const size_t blank = line.find(' ', 5);
            const std::string word = line.substr(5, blank == std::string::npos ? std::string::npos : blank - 5);
            for (int p = 0; p < UPDT_JOURNAL_PARTS; ++p) {
                if (word != kPartWords[p]) continue;
                part = p;
                j->has[p] = true;
                j->dirs[p] = blank == std::string::npos ? "" : line.substr(blank + 1);
                j->lines[p].clear();
            }
        }
    }
    return true;
}

std::string JournalPathOn(const std::string &volume)
{
    return volume + "/" + UPDT_BOOT_BACKUP_DIR + "/" + UPDT_JOURNAL_NAME;
}

std::string OwnJournalPath()
{
    char path[1024];
    return UPDTJournalPath(path, sizeof path) ? path : "";
}

// The package of this run: a checksum (64-bit FNV-1a, in hex) of its
// "VERSION" and "checksum.orva", each as the update folder holds it (an
// absent file counts as empty). Cheap, and the same for every run of one
// package wherever it was unpacked.
std::string PackageIdentity()
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char *name : {"VERSION", "checksum.orva"}) {
        std::string bytes;
        (void)ReadWhole((std::string(gszUpdateDir) + "/" + name).c_str(), &bytes);
        bytes.push_back('\0');
        for (const char c : bytes) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ULL;
        }
    }
    char text[24];
    (void)std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// This appliance: its model ("unique" of the appliance's settings) and its
// host name. A journal that names another one was left on a disk that came
// from another appliance.
std::string ApplianceIdentity()
{
    char model[128] = "";
    if (OLIBCFileGetKeyValue(kAppliance, "unique", model, sizeof model, 0) <= 0) model[0] = '\0';
    struct utsname u {};
    const char *host = uname(&u) == 0 ? u.nodename : "";
    std::string id = std::string(model) + "/" + host;
    for (char &c : id)
        if (c == '\n') c = ' ';
    return id;
}

// Writes j to path as a whole new file, durably; the folder is made first
// when missing.
int WriteJournalAt(const std::string &path, const Journal &j)
{
    const std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0755) == 0) {
        if (!OLIBCDirSyncOf(dir.c_str())) return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    std::string text = "# the update's journal: each part names a device that may differ from its backup\n";
    text += "package " + j.package + "\n";
    text += "appliance " + j.appliance + "\n";
    for (const std::string &step : j.steps) text += "step " + step + "\n";
    for (int p = 0; p < UPDT_JOURNAL_PARTS; ++p) {
        if (!j.has[p]) continue;
        text += std::string("part ") + kPartWords[p] + " " + j.dirs[p] + "\n";
        for (const std::string &line : Lines(j.lines[p])) text += "| " + line + "\n";
    }
    return UPDTWriteRecord(path.c_str(), text.data(), text.size());
}

// Removes the journal at path durably, then its folder when nothing else
// is in it (a raw-flash device keeps no other backup there).
int RemoveJournalAt(const std::string &path)
{
    if (UPDTDropRecord(path.c_str()) != 0) return -1;
    (void)rmdir(path.substr(0, path.rfind('/')).c_str());
    return 0;
}

// j with this run's package, appliance and steps.
void Stamp(Journal *j)
{
    j->package = PackageIdentity();
    j->appliance = ApplianceIdentity();
    j->steps = gSteps;
}

std::string StepsOf(const Journal &j)
{
    std::string steps;
    for (const std::string &s : j.steps) steps += (steps.empty() ? "" : ", ") + s;
    return steps.empty() ? "none" : steps;
}

// Points the paths at the journal found on volume, and logs what it says.
void TakeJournal(const std::string &volume, const Journal &j)
{
    if (volume != gszVolumePath && volume.size() < sizeof gszBootBackupVolume)
        (void)std::snprintf(gszBootBackupVolume, sizeof gszBootBackupVolume, "%s", volume.c_str());
    const std::string &raw = j.dirs[UPDT_JOURNAL_RAW_FLASH];
    if (j.has[UPDT_JOURNAL_RAW_FLASH] && !raw.empty() && raw != gszUpdateDir && raw.size() < sizeof gszRawBackupParent)
        (void)std::snprintf(gszRawBackupParent, sizeof gszRawBackupParent, "%s", raw.c_str());
    const std::string package = PackageIdentity();
    OLOG(LOG_ERR,
         "%s:%d the journal of an unfinished update is on %s (package %s%s; steps reached: %s): its devices "
         "are put back to old first, and this run keeps its own backups there",
         volume.c_str(), j.package.c_str(), j.package == package ? ", this one" : ", another than this one",
         StepsOf(j).c_str());
    // Records an earlier build's run left there were taken into the
    // journal; a cut before they were removed leaves them behind.
    for (const char *old : {UPDT_BOOT_RECORD_NAME, UPDT_LOADER_RECORD_NAME}) {
        const std::string path = volume + "/" + UPDT_BOOT_BACKUP_DIR + "/" + old;
        if (UPDTRecordExists(path.c_str())) UPDTDropRecord(path.c_str());
    }
    const std::string rawRecord =
        std::string(UPDTRawBackupParent()) + "/" + UPDT_BACKUP_DIR + "/" + UPDT_RECOVERY_RECORD;
    if (UPDTRecordExists(rawRecord.c_str())) UPDTDropRecord(rawRecord.c_str());
}

// The separate records an earlier build wrote on the run's own volume and
// update folder, taken into a journal there (then removed). Only there: a
// record of that kind does not say which appliance wrote it.
void ImportOldRecords()
{
    const std::string boot = std::string(gszVolumePath) + "/" + UPDT_BOOT_BACKUP_DIR + "/";
    const std::string paths[UPDT_JOURNAL_PARTS] = {
        std::string(gszUpdateDir) + "/" + UPDT_BACKUP_DIR + "/" + UPDT_RECOVERY_RECORD,
        boot + UPDT_BOOT_RECORD_NAME,
        boot + UPDT_LOADER_RECORD_NAME,
    };
    Journal j;
    for (int p = 0; p < UPDT_JOURNAL_PARTS; ++p) {
        if (!UPDTRecordExists(paths[p].c_str())) continue;
        std::string text;
        if (!ReadWhole(paths[p].c_str(), &text) || text.empty()) text = "# a record of an earlier build\n";
        if (text.back() != '\n') text += '\n';
        j.has[p] = true;
        j.dirs[p] = p == UPDT_JOURNAL_RAW_FLASH ? gszUpdateDir : gszVolumePath;
        j.lines[p] = text;
    }
    if (!j.Any()) return;
    j.package = "unknown";
    j.appliance = ApplianceIdentity();
    j.steps = {"recorded by an earlier build"};
    const std::string path = OwnJournalPath();
    if (WriteJournalAt(path, j) != 0) {
        // The records stay where they are; the journal is needed to read
        // them, so the run cannot repair from them.
        OLOG(LOG_ERR, "%s:%d fail to take the records of an earlier build into [%s] (errno = %d)", path.c_str(), errno);
        return;
    }
    OLOG(LOG_ERR, "%s:%d the records of an unfinished update of an earlier build are taken into [%s]", path.c_str());
    for (const std::string &old : paths)
        if (UPDTRecordExists(old.c_str())) UPDTDropRecord(old.c_str());
}

}  // namespace

bool UPDTJournalPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR, UPDT_JOURNAL_NAME);
}

void UPDTLocateBackups(void)
{
    gszBootBackupVolume[0] = '\0';
    gszRawBackupParent[0] = '\0';
    const std::string appliance = ApplianceIdentity();
    Journal j;
    if (ReadJournalAt(JournalPathOn(gszVolumePath), &j)) {
        if (j.appliance == appliance || !j.Any()) {
            if (j.Any()) TakeJournal(gszVolumePath, j);
            return;
        }
        // Another appliance's disk: its journal is no record of this
        // appliance's devices, and this run's own journal goes where it
        // lies. It is kept beside it under another name.
        const std::string path = JournalPathOn(gszVolumePath);
        const bool aside = OLIBCRenameDurably(path.c_str(), (path + ".other").c_str());
        OLOG(LOG_ERR, "%s:%d the journal on %s was written by another appliance [%s]: %s", gszVolumePath,
             j.appliance.c_str(), aside ? "set aside as " UPDT_JOURNAL_NAME ".other" : "it cannot be set aside");
    }
    ImportOldRecords();
    if (ReadJournalAt(JournalPathOn(gszVolumePath), &j) && j.Any() && j.appliance == appliance) {
        TakeJournal(gszVolumePath, j);
        return;
    }
    for (const std::string &point : MountPoints()) {
        if (point == "/" || point == gszVolumePath || point.size() >= sizeof gszBootBackupVolume) continue;
        if (!ReadJournalAt(JournalPathOn(point), &j) || !j.Any()) continue;
        if (j.appliance != appliance) {
            OLOG(LOG_ERR, "%s:%d the journal on %s was written by another appliance [%s]: left alone", point.c_str(),
                 j.appliance.c_str());
            continue;
        }
        TakeJournal(point, j);
        return;
    }
}

bool UPDTJournalHas(int part)
{
    Journal j;
    return part >= 0 && part < UPDT_JOURNAL_PARTS && ReadJournalAt(OwnJournalPath(), &j) && j.has[part];
}

bool UPDTJournalRead(int part, std::string *text)
{
    Journal j;
    if (!text || part < 0 || part >= UPDT_JOURNAL_PARTS || !ReadJournalAt(OwnJournalPath(), &j) || !j.has[part])
        return false;
    *text = j.lines[part];
    return true;
}

int UPDTJournalSet(int part, const char *text, size_t length)
{
    if (part < 0 || part >= UPDT_JOURNAL_PARTS || (length > 0 && !text)) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = OwnJournalPath();
    Journal j;
    (void)ReadJournalAt(path, &j);
    Stamp(&j);
    gJournalOurs = true;
    j.has[part] = true;
    j.dirs[part] = part == UPDT_JOURNAL_RAW_FLASH ? UPDTRawBackupParent() : UPDTBootBackupVolume();
    j.lines[part].assign(text ? text : "", length);
    if (!j.lines[part].empty() && j.lines[part].back() != '\n') j.lines[part] += '\n';
    return WriteJournalAt(path, j);
}

int UPDTJournalDrop(int part)
{
    if (part < 0 || part >= UPDT_JOURNAL_PARTS) {
        errno = EINVAL;
        return -1;
    }
    const std::string path = OwnJournalPath();
    Journal j;
    if (!ReadJournalAt(path, &j) || !j.has[part]) return 0;
    j.has[part] = false;
    j.lines[part].clear();
    if (!j.Any()) return RemoveJournalAt(path);
    if (gJournalOurs) Stamp(&j);
    return WriteJournalAt(path, j);
}

int UPDTJournalStep(const char *step)
{
    if (!step || !*step) return 0;
    gSteps.emplace_back(step);
    const std::string path = OwnJournalPath();
    Journal j;
    if (!gJournalOurs || !ReadJournalAt(path, &j) || !j.Any()) return 0;
    Stamp(&j);
    return WriteJournalAt(path, j);
}

bool UPDTJournalReached(const char *step, std::string *rest)
{
    Journal j;
    if (!step || !*step || !ReadJournalAt(OwnJournalPath(), &j)) return false;
    const std::string word = step;
    for (const std::string &s : j.steps) {
        if (s != word && s.rfind(word + " ", 0) != 0) continue;
        if (rest) *rest = s.size() > word.size() ? s.substr(word.size() + 1) : "";
        return true;
    }
    return false;
}

int UPDTJournalEnd(void)
{
    gSteps.clear();
    gJournalOurs = false;
    const std::string path = OwnJournalPath();
    return path.empty() ? -1 : RemoveJournalAt(path);
}

std::string UPDTJournalPartsLeft(void)
{
    Journal j;
    std::string left;
    if (!ReadJournalAt(OwnJournalPath(), &j)) return left;
    for (int p = 0; p < UPDT_JOURNAL_PARTS; ++p) {
        if (!j.has[p]) continue;
        if (!left.empty()) left += " ";
        left += std::string("[") + kPartNames[p] + "]";
    }
    return left;
}

bool UPDTRecordExists(const char *record)
{
    struct stat st;
    return record && record[0] && lstat(record, &st) == 0;
}

int UPDTWriteRecord(const char *record, const char *text, size_t length)
{
    char temp[1024];
    if (!record || !OLIBCStrFormat(temp, sizeof temp, "%s.new", record)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(temp);
    {
        UniqueFd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd || !OLIBCFdWriteAll(fd.get(), text, length) || fsync(fd.get()) != 0) {
            const int err = errno;
            unlink(temp);
            errno = err;
            return -1;
        }
    }
    if (!OLIBCRenameDurably(temp, record)) {
        const int err = errno;
        unlink(temp);
        errno = err;
        return -1;
    }
    return 0;
}

int UPDTDropRecord(const char *record)
{
    if (!record) return -1;
    if (!OLIBCUnlinkDurably(record) && errno != ENOENT) return -1;
    return 0;
}

bool UPDTSyncBackupDir(const char *dir)
{
    UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

int UPDTRemoveRawBackup(void)
{
    char backup[sizeof gszRawBackupParent + sizeof UPDT_BACKUP_DIR + 1];
    if (!UPDTRawBackupDir(backup, sizeof backup)) return -1;
    if (UPDTJournalHas(UPDT_JOURNAL_RAW_FLASH)) {
        OLOG(LOG_ERR, "%s:%d keep %s: the journal says the flash may still differ from it", backup);
        return -1;
    }
    const int rc = OLIBCExec("/bin/rm", "-rf", backup, nullptr, nullptr);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d fail to remove %s [%d]", backup, rc);
        return rc;
    }
    if (!OLIBCDirSyncOf(backup)) {
        // The removal stays in memory: a power cut after the final record
        // could bring back the recovery record, and with it a restore of
        // the old partitions by the next run.
        OLOG(LOG_ERR, "%s:%d fail to sync the removal of %s [%m]", backup);
        return -1;
    }
    return 0;
}
