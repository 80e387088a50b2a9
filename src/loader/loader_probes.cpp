#include "loader/loader_probes.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "fdisk/mbr/mbr_layout.h"
#include "loader/loader_dir.h"
#include "loader/loader_location.h"

namespace LoaderActivator {

namespace {

constexpr size_t kSectorBytes = 512;
constexpr size_t kLastGrubOffset = 441;
const char kGrubSignature[] = "GRUB ";

// True when `name` opens in the folder and the opened file has no error.
bool Opens(LoaderDir& dir, const char16_t* name) {
    std::unique_ptr<i_file> file(dir.open_file(name, false));
    Common::DropError(dir.take_error());   // a missing file only answers false
    return file && file->ok();
}

}  // namespace

uint32_t MaskedMbrChecksum(Common::Layout::ByteView sector) {
    std::array<uint8_t, kSectorBytes> bytes{};
    std::optional<Common::Layout::ByteView> first = sector.Slice(0, kSectorBytes);
    if (!first) return 0;
    std::memcpy(bytes.data(), first->Data(), kSectorBytes);
    Common::Layout::MutableByteView view(bytes.data(), bytes.size());
    Fdisk::Mbr::TableTail tail{};
    view.View().Read(Fdisk::Mbr::kTailOffset, tail);
    for (auto& entry : tail.entries) {
        // The boot flag and the CHS forms change with tools and BIOSes
        // without the boot code changing; the type and LBA fields stay.
        entry.status = 0;
        std::memset(&entry.firstChs, 0, sizeof entry.firstChs);
        std::memset(&entry.lastChs, 0, sizeof entry.lastChs);
    }
    tail.bootSignature = 0;
    view.Write(Fdisk::Mbr::kTailOffset, tail);
    return uint32_t(adler32(adler32(0L, Z_NULL, 0), bytes.data(), uInt(bytes.size())));
}

uint32_t MbrCodeChecksum(Fdisk::SimpleDisk* disk) {
    if (!disk) return 0;
    std::vector<uint8_t> sector(std::max<size_t>(disk->GetSectorSize(), kSectorBytes), 0);
    if (disk->Read(0, sector.data(), 1).Code() != 0) return 0;
    return MaskedMbrChecksum(sector);
}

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
    computed = true;
    answer = false;
    std::shared_ptr<Fdisk::SimpleDisk> disk = machine.DiskByBiosNumber(kFirstBiosDisk);
    if (!disk || disk->GetSectorSize() < kSectorBytes) return answer;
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
