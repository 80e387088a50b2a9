/*
 * Answers yes-or-no questions about the boot state by trying the real operation and turning its
 * failure into false. The loader counts as installed when LocateLoader gets through, and its
 * folder is opened only after that. GRUB is looked for in up to two boot sectors, and the answer
 * is kept for the whole process, not per machine.
 */
#include "loader/loader_probes.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "loader/loader_dir.h"
#include "loader/loader_location.h"

namespace LoaderActivator {

namespace {

constexpr size_t kProbeSectorBytes = 512;
constexpr size_t kLastGrubOffset = 441;
const char kGrubSignature[] = "GRUB ";

// True when `name` opens in the folder and the opened file has no error.
bool Opens(LoaderDir& dir, const char16_t* name) {
    std::unique_ptr<i_file> file(dir.open_file(name, false));
    // The folder's error is taken off after each try, so one missing file does not affect the next
    // one.
    Common::DropError(dir.take_error());   // a missing file only answers false
    return file && file->ok();
}

}  // namespace

bool IsLoaderInstalled(LoaderMachine& machine) {
    try {
        (void)LocateLoader(machine);
        return true;
    } catch (const Common::Error&) {
        return false;   // no disk, not the loader's MBR, no boot partition: not installed
    }
}

bool HasLoaderFiles(LoaderMachine& machine, uint32_t mode) {
    if (!IsLoaderInstalled(machine)) return false;
    std::unique_ptr<LoaderDir> dir(CreateLoaderDir(machine));
    if (!dir) return false;
    // A mode outside the enum matches no case and ends in the false at the bottom.
    switch (LoaderFilesQuery(mode)) {
    case LoaderFilesQuery::kBackupMarker:
        return Opens(*dir, u"kvt.dat");
    case LoaderFilesQuery::kLauncherFiles:
    case LoaderFilesQuery::kLauncherFilesToo:
        for (const char16_t* name : {u"kernel.dat", u"bootmenu.exe", u"mouse.com"})
            if (!Opens(*dir, name)) return false;
        return !Opens(*dir, u"not_serv.dat");
    }
    return false;
}

bool SectorHasGrubSignature(Common::Layout::ByteView sector) {
    // The five characters found at 441 end at 445, one byte before the table. The terminating zero
    // is not part of the match.
    for (size_t offset = 0; offset <= kLastGrubOffset; ++offset)
        if (sector.Matches(offset, kGrubSignature, sizeof kGrubSignature - 1)) return true;
    return false;
}

bool DetectGrubBootLoader(LoaderMachine& machine, bool use_cache) {
    static std::mutex lock;
    static bool computed = false;
    static bool answer = false;
    std::lock_guard<std::mutex> guard(lock);
    if (use_cache && computed) return answer;
    // Set before the disk is read, so a failed probe is kept as false too. A call without
    // `use_cache` probes again and replaces the kept answer.
    computed = true;
    answer = false;
    std::shared_ptr<Fdisk::SimpleDisk> disk = machine.DiskByBiosNumber(kFirstBiosDisk);
    if (!disk || disk->GetSectorSize() < kProbeSectorBytes) return answer;
    // Without an active partition this is 0, and sector 0 is simply looked at twice.
    const uint64_t second = machine.ActivePartitionStart(kFirstBiosDisk).value_or(0);
    std::vector<uint8_t> sector(disk->GetSectorSize());
    for (uint64_t where : {uint64_t(0), second}) {
        if (disk->Read(where, sector.data(), 1).Code() == 0 && SectorHasGrubSignature(sector)) {
            answer = true;
            break;
        }
    }
    return answer;
}

bool IsGrubBootLoader(LoaderMachine& machine) { return DetectGrubBootLoader(machine, true); }

}  // namespace LoaderActivator
