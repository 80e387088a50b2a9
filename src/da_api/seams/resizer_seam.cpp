// The resizer seam: registrations, and the adapter between the command
// interface's records and the resizer core's requests.  Kinds without a
// registered processor answer their "not available" codes; before any
// processor is registered FAT volumes are described by the FAT driver.
#include "da_api/seams/resizer_seam.h"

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
#include "resizer/ext/ext.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/hpfs/hpfs.h"
#include "resizer/jfs/jfs.h"
#include "resizer/swap/linux_swap.h"
#include "resizer/nofs/nofs.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/reiserfs/reiserfs.h"
#include "resizer/request.h"
#include "resizer/xfs/xfs.h"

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
    if (auto* callback = dynamic_cast<ResizerCallback*>(request.callback))
        callback->Progress(0, int32_t(count > 0x7FFFFFFF ? 0x7FFFFFFF : count), 0, 0, 0, 0, 0, 0);
    for (uint64_t done = 0; done < count;) {
        if (stop && *stop) return Fdisk::Error(0x7D, 13, kResizerStopped, u"The operation was stopped.");
        const uint64_t n = count - done < kChunkSectors ? count - done : kChunkSectors;
        Common::Error error = from->Io(Fdisk::kIoRead, source.start + done, buffer.get(), n);
        if (error.IsEmpty()) error = to->Io(Fdisk::kIoWrite, target.start + done, buffer.get(), n);
        if (!error.IsEmpty()) return error;
        done += n;
    }
    // The copy is done when the target disk holds it.
    return to->Io(Fdisk::kIoFlush, 0, nullptr, 0);
}

// The serial number field of the FAT boot sector (FAT12/16 at 0x27).
constexpr size_t kSerial16Offset = 0x27;
constexpr size_t kSerial32Offset = 0x43;

}  // namespace

void RegisterNoFSProcessor() {
    resizer::RegisterNoFSProcessor();
    ++Registrations();
}
void RegisterFAT16Processor() {
    resizer::RegisterFAT16Processor();
    ++Registrations();
}
void RegisterFAT32Processor() {
    resizer::RegisterFAT32Processor();
    ++Registrations();
}
void RegisterHPFSProcessor() {
    resizer::RegisterHPFSProcessor();
    ++Registrations();
}
void RegisterNTFSProcessor() {
    resizer::RegisterNTFSProcessor();
    ++Registrations();
}
void RegisterExt2fsProcessor() {
    resizer::RegisterExt2fsProcessor();
    ++Registrations();
}
void RegisterExt3fsProcessor() {
    resizer::RegisterExt3fsProcessor();
    ++Registrations();
}
void RegisterExt4fsProcessor() {
    resizer::RegisterExt4fsProcessor();
    ++Registrations();
}
void RegisterReiserFSProcessor() {
    resizer::RegisterReiserFSProcessor();
    ++Registrations();
}
void RegisterLinuxSwapProcessor() {
    resizer::RegisterLinuxSwapProcessor();
    ++Registrations();
}
void RegisterXFSProcessor() {
    resizer::RegisterXFSProcessor();
    ++Registrations();
}
void RegisterJFSProcessor() {
    resizer::RegisterJFSProcessor();
    ++Registrations();
}
void RegisterReiser4Processor() {
    resizer::RegisterReiser4Processor();
    ++Registrations();
}
void ResetRegistrations() {
    Registrations() = 0;
    Calls() = LayoutCallCounts();
}
uint32_t RegistrationCount() { return Registrations(); }

const LayoutCallCounts& LayoutCalls() { return Calls(); }

namespace {

bool HasProcessor(uint32_t kind) { return kind < resizer::kProcessorKinds && resizer::ProcessorFactories[kind]; }

}  // namespace

uint32_t RegisteredKinds() {
    uint32_t mask = 0;
    for (uint32_t k = 1; k < resizer::kProcessorKinds; ++k)
        if (HasProcessor(k)) mask |= 1u << k;
    return mask;
}

void ToPartitionInfo(const DaApi::PartitionParameters& in, resizer::PartitionInfo& out) {
    out = resizer::PartitionInfo();
    out.disk = in.diskNumber ? Engine::FindDiskByNumber(in.diskNumber) : nullptr;
    out.sectorSize = in.sectorSize ? in.sectorSize : (out.disk ? out.disk->GetSectorSize() : 512);
    out.startSector = in.start;
    out.sectorCount = in.length;
    out.kind = in.fsKind;
    out.error = in.error;
    out.conditionFlags = in.warnings;
    out.fsSectors = in.fsSize ? in.fsSize : in.length;
    out.sectorsPerBlock = in.sectorsPerBlock ? in.sectorsPerBlock : 1;
    out.blockCount = in.blocks ? in.blocks : out.fsSectors / out.sectorsPerBlock;
    out.freeBlocks = in.blocksFree;
    out.reservedSectors = in.bootValue;
    out.fsOptions = in.optionWord;
    out.fatSize = in.fatValue;
    out.fatCount = uint8_t(in.fatCount);
    out.rootSize = in.rootEntries16;
    out.usedRootEntries = in.rootUsed;
    out.inodeSize = in.inode;
    out.inodeCount = in.inodes;
    out.bytesPerInode = in.inodeBytes;
    std::memcpy(out.volumeLabel, in.label, sizeof out.volumeLabel);
    std::memcpy(out.volumeId, in.serial, sizeof out.volumeId);
    out.totalFileBytes = in.useful;
    out.badBlockCount = in.blocksBad;
    out.freeInodeCount = in.inodesFree;
    out.filesCount = in.files;
    out.directoriesCount = in.dirs;
    const uint64_t kindValues[8] = {in.linksHard, in.linksSym, in.devsBlock, in.devsChar,
                                    in.sockets,   in.fifos,    in.journal,   in.kindValueLast};
    std::memcpy(out.kindValues, kindValues, sizeof kindValues);
    static_assert(sizeof out.kindData == sizeof in.kindData, "the kind bytes travel whole");
    std::memcpy(out.kindData, in.kindData, sizeof out.kindData);
    out.minimumSectors = in.safeShrinkSize;
    out.complete = 0;
}

void ToParameters(const resizer::PartitionInfo& in, DaApi::PartitionParameters& out) {
    out = DaApi::PartitionParameters();
    out.sectorSize = in.sectorSize;
    out.start = in.startSector;
    out.length = in.sectorCount;
    out.fsKind = in.kind;
    out.error = in.error;
    out.warnings = in.conditionFlags;
    out.fsSize = in.fsSectors;
    out.sectorsPerBlock = in.sectorsPerBlock;
    out.blocks = in.blockCount;
    out.blocksFree = in.freeBlocks;
    out.bootValue = in.reservedSectors;
    out.optionWord = in.fsOptions;
    if (in.kind == kFsFat16 && (in.fsOptions & 1)) out.flags |= DaApi::kParamFat12;
    out.fatValue = in.fatSize;
    out.fatCount = in.fatCount;
    out.rootEntries16 = in.rootSize;
    out.rootUsed = in.usedRootEntries;
    out.inode = in.inodeSize;
    out.inodes = in.inodeCount;
    out.inodeBytes = in.bytesPerInode;
    std::memcpy(out.label, in.volumeLabel, sizeof out.label);
    std::memcpy(out.serial, in.volumeId, sizeof out.serial);
    out.useful = in.totalFileBytes;
    out.blocksBad = in.badBlockCount;
    out.inodesFree = in.freeInodeCount;
    out.files = in.filesCount;
    out.dirs = in.directoriesCount;
    out.linksHard = in.kindValues[0];
    out.linksSym = in.kindValues[1];
    out.devsBlock = in.kindValues[2];
    out.devsChar = in.kindValues[3];
    out.sockets = in.kindValues[4];
    out.fifos = in.kindValues[5];
    out.journal = in.kindValues[6];
    out.kindValueLast = in.kindValues[7];
    std::memcpy(out.kindData, in.kindData, sizeof out.kindData);
    out.safeShrinkSize = in.minimumSectors;
}

namespace {

// The run's records for the core: the source carries the stop flag and the
// two followed sectors.
struct CoreRecords {
    resizer::PartitionInfo source;
    resizer::PartitionInfo target;
    resizer::PartitionInfo second;
};

void Prepare(CoreRecords& records, const RunObjects& objects) {
    if (objects.source) ToPartitionInfo(*objects.source, records.source);
    if (objects.target) ToPartitionInfo(*objects.target, records.target);
    if (objects.target && objects.targetIo) {
        records.target.disk = objects.targetIo;
        records.target.sectorSize = objects.targetIo->GetSectorSize();
    }
    if (objects.second) ToPartitionInfo(*objects.second, records.second);
    records.source.cancelFlag = const_cast<uint8_t*>(objects.stop);
    records.source.trackedSectors[0] = objects.sourceFollowed;
    records.source.trackedSectors[1] = objects.sourcePosition;
}

// HPFS is only recognised: its volumes are laid out, moved and copied as
// raw sectors by the processor of no file system (which stamps the boot
// sector's geometry and hidden sectors for a new place), so the layout and
// the run of a kept HPFS volume are those of kind 0; a new HPFS volume or
// a merge stays the resizer's to refuse.
OperationParameters RawWhereOnlyRecognised(const OperationParameters& request) {
    OperationParameters params = request;
    if (params.fs == kFsHpfs) params.fs = kFsNone;
    return params;
}

// Whether the core carries out a run from `source` to a file system of
// `kind`: both need a registered processor.
bool CoreRuns(const DaApi::PartitionParameters* source, uint32_t kind) {
    return source && HasProcessor(source->fsKind) && HasProcessor(kind);
}

}  // namespace

Common::Error CalculateLayout(const OperationParameters& request, uint64_t requestedLength, uint64_t& size) {
    ++Calls().calculateLayout;
    // A partition without a file system is as long as asked (one sector when
    // the smallest is asked): the command interface changes raw partitions
    // in place without touching their data.
    size = request.minimizeSize ? 1 : requestedLength;
    if (request.fs == kFsNone) return Common::Error();
    size = requestedLength;
    if (!HasProcessor(request.fs)) return ResizerError(1, kResizerNotSupported);
    resizer::PartitionInfo destination;
    destination.sectorSize = 512;
    destination.sectorCount = requestedLength;
    OperationParameters params = request;
    Common::Error error = resizer::CalculateLayout(destination, params);
    if (error.IsEmpty()) size = destination.fsSectors;
    return error;
}

Common::Error CalculateNewLayout(RunObjects& objects, const OperationParameters& asked, uint64_t& size) {
    const OperationParameters request = RawWhereOnlyRecognised(asked);
    ++Calls().calculateNewLayout;
    size = objects.target ? objects.target->length : 0;
    // Raw layouts keep the asked length, one sector when the smallest is
    // asked (see CalculateLayout): a raw partition is cut or grown in place
    // as its table entry, and the copy itself refuses a place too small for
    // the source's sectors.
    if (request.fs == kFsNone) {
        if (request.minimizeSize) size = 1;
        return Common::Error();
    }
    if (!objects.target || !CoreRuns(objects.source, request.fs)) return ResizerError(6, kResizerNotSupported);
    CoreRecords records;
    Prepare(records, objects);
    OperationParameters params = request;
    Common::Error error = resizer::CalculateNewLayout(records.target, records.source, params);
    if (error.IsEmpty()) size = records.target.fsSectors;
    return error;
}

Common::Error MergeFileSystems(RunObjects& objects, const OperationParameters& request, uint64_t& size) {
    ++Calls().mergeFileSystems;
    size = objects.target ? objects.target->length : 0;
    if (!objects.target || !objects.second || !CoreRuns(objects.source, request.fs) ||
        !HasProcessor(objects.second->fsKind))
        return ResizerError(4, kResizerNoProcessor);
    CoreRecords records;
    Prepare(records, objects);
    OperationParameters params = request;
    Common::Error error = resizer::MergeFileSystems(records.target, records.source, records.second, params);
    if (error.IsEmpty()) size = records.target.fsSectors;
    return error;
}

Common::Error ResizeFileSystem(RunObjects& objects, const OperationParameters& asked, bool& outFlag) {
    const OperationParameters request = RawWhereOnlyRecognised(asked);
    outFlag = false;
    const DaApi::PartitionParameters* source = objects.source;
    const DaApi::PartitionParameters* target = objects.target;
    objects.targetStart = target ? target->start : 0;
    if (target && CoreRuns(source, request.fs)) {
        CoreRecords records;
        Prepare(records, objects);
        OperationParameters params = request;
        uint8_t partly = 0;
        Common::Error error = resizer::ResizeFileSystem(records.target, records.source, params, &partly);
        outFlag = partly != 0;
        if (error.IsEmpty()) {
            objects.targetFollowed = records.target.trackedSectors[0];
            objects.targetPosition = records.target.trackedSectors[1];
            objects.targetStart = records.target.startSector;
        }
        return error;
    }
    if (request.doNotFixGeometry && source && target && source->diskNumber != target->diskNumber &&
        source->start == target->start && source->length == target->length)
        return CopySameSectors(*source, *target, request, objects.stop);
    return ResizerError(7, kResizerNoProcessor);
}

Common::Error MergeIntoFolder(RunObjects& objects, const OperationParameters& request, bool& outFlag) {
    outFlag = false;
    objects.targetStart = objects.target ? objects.target->start : 0;
    if (!objects.target || !objects.second || !CoreRuns(objects.source, request.fs) ||
        !HasProcessor(objects.second->fsKind))
        return ResizerError(8, kResizerNoProcessor);
    CoreRecords records;
    Prepare(records, objects);
    OperationParameters params = request;
    uint8_t partly = 0;
    Common::Error error =
        resizer::MergeIntoFolder(records.target, records.source, records.second, params, &partly);
    outFlag = partly != 0;
    if (error.IsEmpty()) objects.targetStart = records.target.startSector;
    return error;
}

Common::Error FormatFileSystem(RunObjects& objects, const OperationParameters& request) {
    // No file system asked for: nothing to lay down (a raw partition keeps
    // whatever its sectors hold).
    if (request.fs == kFsNone) return Common::Error();
    if (!objects.target || !HasProcessor(request.fs)) return ResizerError(9, kResizerNoProcessor);
    CoreRecords records;
    Prepare(records, objects);
    OperationParameters params = request;
    return resizer::FormatFileSystem(records.target, params);
}

namespace {
LabelWriter g_labelWriter = nullptr;
}  // namespace

void SetLabelWriterForTesting(LabelWriter writer) { g_labelWriter = writer; }

Common::Error SetLabelWithResize(const DaApi::PartitionParameters& volume, const OperationParameters& pending,
                                 bool& outFlag) {
    outFlag = false;
    if (g_labelWriter) return g_labelWriter(volume, pending, outFlag);
    // A partition without a file system has no label to write.
    if (volume.fsKind == kFsNone || !HasProcessor(volume.fsKind)) return ResizerError(11, kResizerNoProcessor);
    resizer::PartitionInfo info;
    ToPartitionInfo(volume, info);
    OperationParameters params = pending;
    uint8_t partly = 0;
    Common::Error error = resizer::SetLabelWithResize(info, params, &partly);
    outFlag = partly != 0;
    return error;
}

namespace {

// The FAT driver's description of a FAT volume whose first sector is
// `sector` (before any processor is registered, and for the label that a
// detection leaves out); kind 0
// and no error for anything else.
Common::Error QueryFatParameters(Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count,
                                 std::unique_ptr<uint8_t[]>& sector, DaApi::PartitionParameters& out) {
    const uint32_t sectorSize = disk.GetSectorSize();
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

}  // namespace

uint32_t QueryFormFor(bool fullRead, bool volumeLocked, bool resizersRegistered) {
    if (!fullRead) return kQueryDetect;
    if (volumeLocked) return kQueryLockedFull;
    return resizersRegistered ? kQueryQuick : kQueryDetect;
}

Common::Error QueryFileSystemInfo(Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count,
                                  DaApi::PartitionParameters& out, uint32_t form) {
    // The record keeps naming the engine disk its caller gave it.
    const int32_t diskNumber = out.diskNumber;
    out = DaApi::PartitionParameters();
    out.diskNumber = diskNumber;
    const uint32_t sectorSize = disk.GetSectorSize();
    out.sectorSize = sectorSize;
    out.start = first;
    out.length = count;
    if (sectorSize < 512 || count == 0) return Common::Error();
    // A range whose first sector cannot be read holds nothing a driver or a
    // processor could recognise: no processor is tried there, so a range
    // without sectors of its own (the easy-volume pseudo-disk's) reads as
    // kind 0 whichever kinds are registered.
    std::unique_ptr<uint8_t[]> sector(new (std::nothrow) uint8_t[sectorSize]);
    if (!sector) return Common::Error();
    if (!disk.Io(Fdisk::kIoRead, first, sector.get(), 1).IsEmpty()) return Common::Error();
    // Without any processor (the interface not initialised) only the FAT
    // driver describes volumes.
    if (!HasProcessor(kFsNone) && RegisteredKinds() == 0)
        return QueryFatParameters(disk, first, count, sector, out);
    // Every registered kind is a candidate; detection only reads.
    resizer::PartitionInfo info;
    info.disk = &disk;
    info.sectorSize = sectorSize;
    info.startSector = first;
    info.sectorCount = count;
    info.candidateKinds = RegisteredKinds();
    const uint32_t flags = form == kQueryQuick || form == kQueryLockedFull ? form : uint32_t(kQueryDetect);
    Common::Error error = resizer::RunOnPartition(flags, info);
    if (error.IsEmpty() && info.kind == kFsNone) return QueryFatParameters(disk, first, count, sector, out);
    ToParameters(info, out);
    out.diskNumber = diskNumber;
    if (error.IsEmpty() && flags == kQueryDetect && (info.kind == kFsFat16 || info.kind == kFsFat32)) {
        // The FAT processors' detection reads the boot sector only, while
        // the label lives in the root directory and the free clusters are
        // counted in the FAT: the FAT driver reads both.
        DaApi::PartitionParameters described;
        if (QueryFatParameters(disk, first, count, sector, described).IsEmpty()) {
            std::memcpy(out.label, described.label, sizeof out.label);
            if (described.blocks == out.blocks) out.blocksFree = described.blocksFree;
        }
    }
    return error;
}

}  // namespace Resizer
