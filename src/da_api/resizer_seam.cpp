// The resizer seam: registrations, the layout and file-system calls that
// answer their "not available" codes, and the file-system parameters that
// the FAT driver reads.
#include "da_api/resizer_seam.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/layout.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/driver.h"
#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/fat/fat_layout.h"
#include "fsdriver/refcount.h"

namespace Resizer {

namespace {

uint32_t& Registrations() {
    static uint32_t count = 0;
    return count;
}

// Cache keys of the drivers opened only to read parameters: a range of
// their own, so no mounted volume's cache is shared.
uint32_t NextCacheKey() {
    static uint32_t key = 0x7DA00000;
    return ++key;
}

Common::Error ResizerError(uint32_t site, uint32_t code) {
    // The engine's own texts of the two codes.
    const char16_t* text = code == kResizerNoProcessor ? u"Formatting is unavailable." : u"Resizing is unavailable.";
    return Fdisk::Error(0x7D, site, code, text);
}

LayoutCallCounts& Calls() {
    static LayoutCallCounts counts;
    return counts;
}

// A clone's copy into the same place of another disk: the file system
// stays valid as it is (its own sector numbers do not change), so its
// sectors are copied in chunks.  The stop flag ends it with "stopped".
Common::Error CopySameSectors(const DaApi::PartitionParameters& source, const DaApi::PartitionParameters& target,
                              const OperationParameters& request, const uint8_t* stop) {
    constexpr uint64_t kChunkSectors = 2048;
    Engine::Disk* from = Engine::FindDiskByNumber(source.diskNumber);
    Engine::Disk* to = Engine::FindDiskByNumber(target.diskNumber);
    if (!from || !to || from->GetSectorSize() != to->GetSectorSize()) return ResizerError(11, kResizerNoProcessor);
    const uint32_t sectorSize = to->GetSectorSize();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunkSectors * sectorSize]);
    if (!buffer) return Fdisk::Error(0x7D, 12, Fdisk::kErrOutOfMemory);
    const uint64_t count = target.length;
    if (auto* callback = static_cast<ResizerCallback*>(request.callback))
        callback->Progress(0, int32_t(count > 0x7FFFFFFF ? 0x7FFFFFFF : count), 0, 0, 0, 0, 0, 0);
    for (uint64_t done = 0; done < count;) {
        if (stop && *stop) return Fdisk::Error(0x7D, 13, kResizerStopped, u"The operation was stopped.");
        const uint64_t n = count - done < kChunkSectors ? count - done : kChunkSectors;
        Common::Error error = from->Io(Fdisk::kIoRead, source.start + done, buffer.get(), n);
        if (error.IsEmpty()) error = to->Io(Fdisk::kIoWrite, target.start + done, buffer.get(), n);
        if (!error.IsEmpty()) return error;
        done += n;
    }
    return Common::Error();
}

// The serial number field of the FAT boot sector (FAT12/16 at 0x27).
constexpr size_t kSerial16Offset = 0x27;
constexpr size_t kSerial32Offset = 0x43;

}  // namespace

void RegisterNoFSProcessor() { ++Registrations(); }
void RegisterFAT16Processor() { ++Registrations(); }
void RegisterFAT32Processor() { ++Registrations(); }
void RegisterHPFSProcessor() { ++Registrations(); }
void RegisterNTFSProcessor() { ++Registrations(); }
void RegisterExt2fsProcessor() { ++Registrations(); }
void RegisterExt3fsProcessor() { ++Registrations(); }
void RegisterExt4fsProcessor() { ++Registrations(); }
void RegisterReiserFSProcessor() { ++Registrations(); }
void RegisterLinuxSwapProcessor() { ++Registrations(); }
void ResetRegistrations() {
    Registrations() = 0;
    Calls() = LayoutCallCounts();
}
uint32_t RegistrationCount() { return Registrations(); }

const LayoutCallCounts& LayoutCalls() { return Calls(); }

Common::Error CalculateLayout(const OperationParameters& request, uint64_t requestedLength, uint64_t& size) {
    ++Calls().calculateLayout;
    // Without a file system the partition is as long as asked.
    size = requestedLength;
    if (request.fsKind == kFsNone) return Common::Error();
    return ResizerError(1, kResizerNotSupported);
}

Common::Error CalculateNewLayout(RunObjects& objects, const OperationParameters& request, uint64_t& size) {
    ++Calls().calculateNewLayout;
    size = objects.target ? objects.target->length : 0;
    if (request.fsKind == kFsNone) return Common::Error();
    return ResizerError(6, kResizerNotSupported);
}

Common::Error MergeFileSystems(RunObjects& objects, const OperationParameters&, uint64_t& size) {
    ++Calls().mergeFileSystems;
    size = objects.target ? objects.target->length : 0;
    return ResizerError(4, kResizerNoProcessor);
}

Common::Error ResizeFileSystem(RunObjects& objects, const OperationParameters& request, bool& outFlag) {
    outFlag = false;
    const DaApi::PartitionParameters* source = objects.source;
    const DaApi::PartitionParameters* target = objects.target;
    if (request.cloneFlag && source && target && source->diskNumber != target->diskNumber &&
        source->start == target->start && source->length == target->length)
        return CopySameSectors(*source, *target, request, objects.stop);
    return ResizerError(7, kResizerNoProcessor);
}

Common::Error MergeIntoFolder(RunObjects&, const OperationParameters&, bool& outFlag) {
    outFlag = false;
    return ResizerError(8, kResizerNoProcessor);
}

Common::Error FormatFileSystem(RunObjects&, const OperationParameters& request) {
    // No file system asked for: nothing to lay down.
    if (request.fsKind == kFsNone) return Common::Error();
    return ResizerError(9, kResizerNoProcessor);
}

namespace {
LabelWriter g_labelWriter = nullptr;
}  // namespace

void SetLabelWriterForTesting(LabelWriter writer) { g_labelWriter = writer; }

Common::Error SetLabelWithResize(const DaApi::PartitionParameters& volume, const OperationParameters& pending,
                                 bool& outFlag) {
    outFlag = false;
    if (g_labelWriter) return g_labelWriter(volume, pending, outFlag);
    return ResizerError(11, kResizerNoProcessor);
}

Common::Error PrepareFileMoves(uint32_t, uint32_t) { return ResizerError(10, kResizerNoProcessor); }

Common::Error QueryFileSystemInfo(Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count,
                                  DaApi::PartitionParameters& out) {
    // The record keeps naming the engine disk its caller gave it.
    const int32_t diskNumber = out.diskNumber;
    out = DaApi::PartitionParameters();
    out.diskNumber = diskNumber;
    const uint32_t sectorSize = disk.GetSectorSize();
    out.sectorSize = sectorSize;
    out.start = first;
    out.length = count;
    if (sectorSize < 512 || count == 0) return Common::Error();
    std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[sectorSize]);
    if (!sector) return Common::Error();
    if (!disk.Io(Fdisk::kIoRead, first, sector.get(), 1).IsEmpty()) {
        // An unreadable first sector: nothing recognised on this volume.
        return Common::Error();
    }
    FsDriver::Fat::FATDriver* raw = nullptr;
    try {
        raw = static_cast<FsDriver::Fat::FATDriver*>(
            FsDriver::Fat::OpenFatVolume(&disk, first, count, NextCacheKey(), sector.get(), nullptr, 0));
    } catch (const Common::Error& error) {
        out.error = error;
        return error;
    }
    if (!raw) return Common::Error();
    // The opener hands the driver out unreferenced: the holder's reference
    // is the only one and frees it.
    FsDriver::ReferencePtr<FsDriver::FileSystemDriver> held(raw);
    FsDriver::Fat::FATDriver* driver = raw;
    const Common::Layout::ByteView view(sector.get(), sectorSize);
    const bool fat32 = driver->EntryBits() == 32;
    out.fsKind = fat32 ? kFsFat32 : kFsFat16;
    if (driver->EntryBits() == 12) out.flags |= DaApi::kParamFat12, out.optionWord |= 1;
    out.sectorsPerBlock = driver->SectorsPerCluster();
    out.blocks = driver->ClusterCount();
    out.fatCount = driver->FatCount();
    out.fatValue = driver->EntryBits();
    out.rootEntries16 = driver->RootDirectorySectors() * sectorSize / 32 / 16;
    if (auto serial = view.Le32At(fat32 ? kSerial32Offset : kSerial16Offset)) {
        for (int i = 0; i < 4; ++i) out.serial[i] = uint8_t(*serial >> (8 * i));
    }
    try {
        FsDriver::DriverLock lock(*driver);
        uint64_t total = 0, freeBytes = 0, available = 0;
        driver->GetSpace(total, freeBytes, available);
        const uint64_t blockBytes = uint64_t(driver->SectorsPerCluster()) * sectorSize;
        out.blocksFree = blockBytes ? freeBytes / blockBytes : 0;
        out.fsSize = total / sectorSize;
        const std::u16string label = driver->GetLabel();
        const size_t units = label.size() < DaApi::kLabelChars - 1 ? label.size() : DaApi::kLabelChars - 1;
        std::memcpy(out.label, label.data(), units * sizeof(char16_t));
    } catch (const Common::Error& error) {
        out.error = error;
        return error;
    }
    return Common::Error();
}

}  // namespace Resizer
