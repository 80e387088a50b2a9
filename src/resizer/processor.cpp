// Gives file-system processors their shared behaviour: default answers for optional operations,
// the placement on a disk region, and checked sector and block I/O. SetPlacement binds the disk,
// range, sector size and cancel flag; ReadSectors and WriteSectors then turn partition-relative
// sectors into disk sectors, and the block calls go through them. writtenSectors grows with
// successful writes and feeds both the progress and the comparison in CheckCopiedSectors. Snapshot
// calls need the placed disk to be a Fdisk::SnapshotVolume. Failures leave as exceptions, with the
// error from the disk or snapshot attached as the cause.
#define WZT_SOURCE_ID 0x00F70107
#include "resizer/processor.h"

#include <algorithm>
#include <cstring>

#include "fdisk/snapshot_volume.h"
#include "resizer/chunks.h"

namespace resizer {

// Pointing the flag at the object's own zero byte lets the I/O methods dereference it without a
// null test, even before SetPlacement runs.
FSProcessor::FSProcessor() : cancelFlag(&neverSet_) {}

FSProcessor::~FSProcessor() = default;

// ---- default operations --------------------------------------------------------------

void FSProcessor::ReadControlStructuresOnSnapshot() {
    // The snapshot must cover the whole volume, from sector 0 for blockCount blocks, before the
    // first structure is read. Both sizes must therefore be known by now.
    CreateSnapshot(false, 0, sectorsPerBlock, blockCount, nullptr);
    ReadControlStructures(0, nullptr);
}

void FSProcessor::SetFileFilter(Bitmap*) { RESIZER_INTERNAL(1, "file filtering not supported"); }

void FSProcessor::Finalize(const OperationParameters*) {}

void FSProcessor::GetPartitionInfo(PartitionInfo* out) {
    *out = PartitionInfo();
    out->disk = disk;
    out->sectorSize = sectorSize;
    out->startSector = startSector;
    out->sectorCount = sectorCount;
    out->fsSectors = fsSectors;
    out->kind = GetKind();
    out->freeBlocks = freeBlocks;
    out->badBlockCount = badBlocks;
    out->blockCount = blockCount;
    out->filesCount = filesCount;
    out->directoriesCount = directoriesCount;
    out->sectorsPerBlock = sectorsPerBlock;
    out->totalFileBytes = totalFileBytes;
    out->conditionFlags = conditionFlags;
    std::memcpy(out->trackedSectors, trackedSectors, sizeof trackedSectors);
    std::memcpy(out->volumeLabel, volumeLabel, sizeof volumeLabel);
    std::memcpy(out->volumeId, volumeId, sizeof volumeId);
    // A minimum that is not below the present size is reported as 0, so a nonzero value means the
    // file system can shrink.
    out->minimumSectors = minimumSectors < fsSectors ? minimumSectors : 0;
    // The private byte is reported as null, because a pointer into this object must not outlive it
    // in the record.
    out->cancelFlag = cancelFlag == &neverSet_ ? nullptr : cancelFlag;
}

// Takes the description from a record without attaching to its disk. The disk and start go to
// recordDisk and recordStart, so I/O still raises an internal error until SetPlacement supplies a
// disk.
void FSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    // The bad-block test comes first so that the subtraction after it cannot wrap. With 100 blocks
    // and 10 bad ones, up to 90 may be free.
    if (info->sectorSize == 0 || info->fsSectors == 0 || info->blockCount == 0 ||
        info->badBlockCount > info->blockCount || info->freeBlocks > info->blockCount - info->badBlockCount)
        RESIZER_INTERNAL(2, "invalid generic partition information");
    // Block numbers are 32-bit here. Free and bad counts were just shown not to exceed blockCount,
    // so this one limit makes all three narrowing casts below lossless.
    if (info->blockCount >= (uint64_t(1) << 32)) RESIZER_THROW(3, kErrTooLarge, "Filesystem too large for 32-bit version");
    fsSectors = info->fsSectors;
    sectorSize = info->sectorSize;
    recordDisk = info->disk;
    recordStart = info->startSector;
    sectorsPerBlock = info->sectorsPerBlock;
    blockCount = uint32_t(info->blockCount);
    freeBlocks = uint32_t(info->freeBlocks);
    badBlocks = uint32_t(info->badBlockCount);
    filesCount = uint32_t(info->filesCount);
    directoriesCount = uint32_t(info->directoriesCount);
    totalFileBytes = info->totalFileBytes;
    minimumSectors = info->minimumSectors;
    conditionFlags = info->conditionFlags;
    std::memcpy(volumeId, info->volumeId, sizeof volumeId);
    std::memcpy(volumeLabel, info->volumeLabel, sizeof volumeLabel);
}

void FSProcessor::SetVolumeLabel(const OperationParameters*) {
    RESIZER_THROW(4, kErrUnableToSetLabel, "Unable to set volume label");
}

void FSProcessor::GetCopyBitmap(Bitmap* out) { GetBitmap(out); }

void FSProcessor::GetRemapTable(NumberArray* out) { out->Clear(); }

Fdisk::SimpleDisk* FSProcessor::CreateReplayDisk() { return nullptr; }

void FSProcessor::GetBlockMaps(Bitmap* map, SectorBuffer* buffer, Bitmap* unchanged) {
    if (map) map->Allocate(0);
    if (unchanged) unchanged->Allocate(0);
    if (buffer) buffer->Reset(0, 1);
}

void FSProcessor::InitRemapTable(NumberArray* table) { table->Init(1, 0); }

// The default throws before touching its arguments, so the caller still owns both processors.
FSProcessor* FSProcessor::Merge(FSProcessor*, const char16_t*) {
    RESIZER_THROW(5, kErrMergeImpossible, "Merge impossible");
}

void FSProcessor::SetFileCallback(FileCallback*, uint32_t) {}

void FSProcessor::GetSystemBlocks(Bitmap* inOut) {
    if (inOut) inOut->Allocate(0);
}

// The caller receives a new object to delete. `used` is dereferenced and must not be null, and
// chunkBlocks is 0 until CheckChunkSize has set it.
ChunkEnumerator* FSProcessor::CreateChunkEnumerator(const Bitmap* used) {
    return new DefaultChunkEnumerator(sectorSize, sectorsPerBlock, chunkBlocks, *used);
}

void FSProcessor::SetAlternateMode() {
    RESIZER_THROW(6, kErrUnsupportedImageVersion, "Unsupported image version");
}

void FSProcessor::SetExcludePagefiles(uint8_t) {}
void FSProcessor::SetExcludedFile(uint64_t) {}
bool FSProcessor::RoomToClearFirst(OperationParameters*) const { return false; }

// ---- placement and I/O ------------------------------------------------------------------

void FSProcessor::SetPlacement(Fdisk::SimpleDisk* newDisk, uint32_t newSectorSize, uint64_t newStart,
                               uint64_t newCount, uint8_t* newCancelFlag, ResizerCallback* progressSink,
                               uint64_t* progressParent, const uint64_t* tracked) {
    disk = newDisk;
    startSector = newStart;
    sectorCount = newCount;
    fsSectors = newCount;
    // A null flag means the run cannot be cancelled from outside; the private byte stands in for
    // it.
    cancelFlag = newCancelFlag ? newCancelFlag : &neverSet_;
    progress.Bind(progressSink, progressParent);
    if (tracked) std::memcpy(trackedSectors, tracked, sizeof trackedSectors);
    // Size 0 means to take the disk's own. Without a disk the size has to be given, and with one a
    // given size must match, since offsets and alignment are computed from it.
    if (newSectorSize == 0) {
        if (!disk) RESIZER_INTERNAL(7, "sector size not specified");
        newSectorSize = disk->GetSectorSize();
    } else if (disk && newSectorSize != disk->GetSectorSize()) {
        RESIZER_INTERNAL(8, "sector size does not match in SetPlacement");
    }
    sectorSize = newSectorSize;
}

void FSProcessor::ReadSectors(uint64_t start, uint32_t count, void* buffer) {
    // Testing count first keeps fsSectors - count from wrapping. With 100 sectors and a count of
    // 8, start 92 is accepted and 93 is refused.
    if (count > fsSectors || start > fsSectors - count) RESIZER_INTERNAL(9, "attempt to read outside partition");
    if (sectorSize == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize) RESIZER_INTERNAL(10, "unaligned read");
    if (!disk) RESIZER_INTERNAL(23, "attempt to read outside partition");
    Common::Error error = disk->Io(Fdisk::kIoRead, startSector + start, buffer, count);
    if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(11, kErrRead, "Read error"), error);
    // Cancellation is noticed after the transfer, so a request under way runs to its end and the
    // buffer is already filled when this throws.
    if (*cancelFlag) RESIZER_THROW(12, kErrCancelled, "Operation canceled by user");
}

void FSProcessor::WriteSectors(uint64_t start, uint32_t count, const void* buffer) {
    if (count > fsSectors || start > fsSectors - count) RESIZER_INTERNAL(13, "attempt to write outside partition");
    if (sectorSize == 0 || reinterpret_cast<uintptr_t>(buffer) % sectorSize) RESIZER_INTERNAL(14, "unaligned write");
    if (!disk) RESIZER_INTERNAL(24, "attempt to write outside partition");
    // Must precede the request: the throw for a failed write would otherwise skip it.
    writeIssued = true;
    Common::Error error = disk->Io(Fdisk::kIoWrite, startSector + start, const_cast<void*>(buffer), count);
    if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(15, kErrWrite, "Write error"), error);
    // Counted before the cancel test, so a cancelled run's total still includes the write that
    // just succeeded.
    writtenSectors += count;
    if (*cancelFlag) RESIZER_THROW(16, kErrCancelled, "Operation canceled by user");
}

void FSProcessor::FlushDisk() {
    if (!disk) RESIZER_INTERNAL(29, "attempt to write outside partition");
    Common::Error error = disk->Io(Fdisk::kIoFlush, 0, nullptr, 0);
    if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(30, kErrWrite, "Write error"), error);
}

void FSProcessor::ReadBlocks(const uint32_t* blocks, uint32_t n, void* buffer) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t blockBytes = size_t(sectorsPerBlock) * sectorSize;
    for (uint32_t i = 0; i < n;) {
        // Consecutive block numbers are joined into one request. The list 5, 6, 7, 20 gives a read
        // of three blocks and then one of a single block; the buffer keeps list order.
        uint32_t c = 1;
        while (i + c < n && blocks[i + c] == blocks[i] + c) ++c;
        ReadSectors(uint64_t(blocks[i]) * sectorsPerBlock, c * sectorsPerBlock, out + size_t(i) * blockBytes);
        i += c;
    }
}

void FSProcessor::WriteBlocks(const uint32_t* blocks, uint32_t n, const void* buffer) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    size_t blockBytes = size_t(sectorsPerBlock) * sectorSize;
    for (uint32_t i = 0; i < n;) {
        uint32_t c = 1;
        while (i + c < n && blocks[i + c] == blocks[i] + c) ++c;
        WriteSectors(uint64_t(blocks[i]) * sectorsPerBlock, c * sectorsPerBlock, in + size_t(i) * blockBytes);
        i += c;
    }
    // Progress moves once per call, after the last run, and is given the running total rather than
    // this call's share.
    progress.Advance(writtenSectors);
}

void FSProcessor::CheckCopiedSectors() const {
    // Equality is required, so a sector written twice counts twice and must have been expected
    // twice.
    if (writtenSectors != expectedSectors) RESIZER_INTERNAL(17, "number of copied sectors differs from counted");
}

uint32_t FSProcessor::GetDiskGeometry() const {
    Fdisk::ChsAddress g = disk ? disk->GetGeometry() : Fdisk::ChsAddress{63, 254, 0};
    // The geometry holds the highest head number, counted from 0, so one is added: head 254 with
    // 63 sectors gives 0x00FF003F.
    return (uint32_t(g.head) + 1) << 16 | g.sector;
}

// Null both for an ordinary disk and for no disk at all; the callers turn either into a snapshot
// error.
Fdisk::SnapshotVolume* FSProcessor::SnapshotDisk() const { return dynamic_cast<Fdisk::SnapshotVolume*>(disk); }

void FSProcessor::CreateSnapshot(bool prepare, uint32_t first, uint32_t spb, uint32_t count, const uint8_t* bits) {
    Fdisk::SnapshotVolume* volume = SnapshotDisk();
    if (!volume) RESIZER_THROW(18, kErrSnapshot, "Unable to create volume snapshot");
    if (prepare) {
        Common::Error error = volume->Prepare(64);
        if (!error.IsEmpty())
            throw MakeCausedError(RESIZER_RECORD(19, kErrSnapshot, "Unable to create volume snapshot"), error);
    }
    Common::Error error = volume->SetBitmap(first, spb, count, bits);
    if (!error.IsEmpty())
        throw MakeCausedError(RESIZER_RECORD(20, kErrSnapshot, "Unable to create volume snapshot"), error);
}

void FSProcessor::CreateSnapshot(bool prepare, uint32_t first, uint32_t spb, const Bitmap& blocks) {
    CreateSnapshot(prepare, first, spb, blocks.Bits(), blocks.Data());
}

uint64_t FSProcessor::NextSnapshotChange() {
    Fdisk::SnapshotVolume* volume = SnapshotDisk();
    if (!volume) RESIZER_THROW(21, kErrSnapshot, "Unable to create volume snapshot");
    Fdisk::SnapshotVolume* owner = nullptr;
    uint64_t sector = kNone64;
    Common::Error error = volume->GetReadInfo(owner, sector);
    if (!error.IsEmpty())
        throw MakeCausedError(RESIZER_RECORD(22, kErrSnapshot, "Unable to create volume snapshot"), error);
    // No owner means the changes are used up. A change that belongs to another volume is an error,
    // because its sector number would be meaningless here.
    if (!owner) return kNone64;
    if (owner != volume) RESIZER_THROW(25, kErrSnapshot, "Unable to create volume snapshot");
    return sector;
}

std::vector<uint64_t> FSProcessor::QuerySnapshot() {
    Fdisk::SnapshotVolume* volume = SnapshotDisk();
    if (!volume) RESIZER_THROW(26, kErrSnapshot, "Unable to create volume snapshot");
    std::vector<uint64_t> ids;
    Common::Error error = volume->GetOpenedFileIds(ids);
    if (!error.IsEmpty())
        throw MakeCausedError(RESIZER_RECORD(27, kErrSnapshot, "Unable to create volume snapshot"), error);
    return ids;
}

void FSProcessor::ResetCancelFlag() { cancelFlag = &neverSet_; }

// Besides checking, this stores the chunk size in blocks for CreateChunkEnumerator. A chunk must
// be a whole number of blocks: 65536 bytes with 4096-byte blocks gives 16.
void FSProcessor::CheckChunkSize(uint32_t bytes) {
    uint64_t blockBytes = uint64_t(sectorsPerBlock) * sectorSize;
    if (bytes == 0 || blockBytes == 0 || bytes % blockBytes) RESIZER_INTERNAL(28, "invalid chunk size");
    chunkBlocks = uint32_t(bytes / blockBytes);
}

// Counts the blocks that are neither free nor needed for a bitmap of one bit per block, rounded up
// to whole blocks. With 4096-byte blocks one bitmap block covers 32768 blocks, so 100000 blocks
// need 4; with 40000 free the result is 59996.
uint32_t FSProcessor::GetUsableBlocks() const {
    uint64_t bitsPerBlock = 8ull * sectorsPerBlock * sectorSize;
    uint64_t bitmapBlocks = bitsPerBlock ? (uint64_t(blockCount) + bitsPerBlock - 1) / bitsPerBlock : 0;
    return uint32_t(uint64_t(blockCount) - bitmapBlocks - freeBlocks);
}

}  // namespace resizer
