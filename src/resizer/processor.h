// The base of every file-system processor: one object per file system being
// examined, copied, resized, formatted or merged.  It owns the placement on
// a disk region, the generic counts every kind reports, sector and block I/O
// relative to the partition with cancellation and written-sector
// accounting, the snapshot requests and the progress of the run.
#pragma once

#include <cstdint>
#include <vector>

#include "fdisk/simple_disk.h"
#include "resizer/bits.h"
#include "resizer/error.h"
#include "resizer/helpers.h"
#include "resizer/progress.h"
#include "resizer/records.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace resizer {

class ChunkEnumerator;

class FSProcessor {
public:
    FSProcessor();
    virtual ~FSProcessor();
    FSProcessor(const FSProcessor&) = delete;
    FSProcessor& operator=(const FSProcessor&) = delete;

    // ---- the processor's operations, in the order the request driver knows them ----
    virtual uint32_t GetKind() const = 0;
    // Reads and checks the boot sector or superblock; raises
    // InvalidFileSystem when the partition does not hold this kind and
    // ErrorInSuperblock when it does but is inconsistent.
    virtual void ReadSuperblock() = 0;
    virtual void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) = 0;
    virtual void ReadControlStructuresOnSnapshot();
    virtual void CalculateParameters(const OperationParameters* params, FSProcessor* source) = 0;
    virtual void Resize(FSProcessor* source) = 0;
    virtual void Format() = 0;
    virtual void SetFileFilter(Bitmap* filter);
    virtual void Finalize(const OperationParameters* params);
    virtual void GetPartitionInfo(PartitionInfo* out);
    virtual void SetPartitionInfo(const PartitionInfo* info);
    virtual void SetVolumeLabel(const OperationParameters* params);
    virtual void GetBitmap(Bitmap* out) = 0;
    virtual void GetCopyBitmap(Bitmap* out);
    virtual void GetRemapTable(NumberArray* out);
    // A new disk, owned by the caller, presenting the file system with its
    // journal applied; null when there is none.
    virtual Fdisk::SimpleDisk* CreateReplayDisk();
    virtual void GetBlockMaps(Bitmap* map, SectorBuffer* buffer, Bitmap* unchanged);
    virtual void InitRemapTable(NumberArray* table);
    // Takes ownership of `second` and of this processor on success.
    virtual FSProcessor* Merge(FSProcessor* second, const char16_t* folder);
    virtual void SetFileCallback(FileCallback* callback, uint32_t value);
    virtual void GetSystemBlocks(Bitmap* inOut);
    virtual ChunkEnumerator* CreateChunkEnumerator(const Bitmap* used);
    virtual void SetAlternateMode();
    virtual void SetExcludePagefiles(uint8_t exclude);
    virtual void SetExcludedFile(uint64_t file);
    // In place, a layout whose new system area lies over clusters the old
    // volume still uses: the parameters of a first resize that keeps the
    // old layout and clears that room, so that nothing the old volume
    // needs is written over before the new one takes its place.  False
    // when no such pass is needed.
    virtual bool RoomToClearFirst(OperationParameters* first) const;

    // ---- placement and I/O ----
    void SetPlacement(Fdisk::SimpleDisk* disk, uint32_t sectorSize, uint64_t startSector, uint64_t sectorCount,
                      uint8_t* cancelFlag, ResizerCallback* progressSink, uint64_t* progressParent,
                      const uint64_t* trackedSectors);
    void ReadSectors(uint64_t start, uint32_t count, void* buffer);
    void WriteSectors(uint64_t start, uint32_t count, const void* buffer);
    // Asks the disk to put every write issued so far on its medium; a
    // failure raises "Write error".
    void FlushDisk();
    void ReadBlocks(const uint32_t* blocks, uint32_t n, void* buffer);
    void WriteBlocks(const uint32_t* blocks, uint32_t n, const void* buffer);
    void CheckCopiedSectors() const;
    // (heads << 16) | sectors per track, as a boot sector stores them.
    uint32_t GetDiskGeometry() const;
    void CreateSnapshot(bool prepare, uint32_t first, uint32_t sectorsPerBlock, uint32_t count,
                        const uint8_t* blockBits);
    void CreateSnapshot(bool prepare, uint32_t first, uint32_t sectorsPerBlock, const Bitmap& blocks);
    // The next sector the snapshot recorded; kNone64 when none is left.
    uint64_t NextSnapshotChange();
    // The file identifiers the snapshot reports (in no particular order).
    std::vector<uint64_t> QuerySnapshot();
    void ResetCancelFlag();
    void CheckChunkSize(uint32_t bytes);
    uint32_t GetUsableBlocks() const;
    bool IsCancelFlagDetached() const { return cancelFlag == &neverSet_; }
    uint32_t BlockBytes() const { return sectorsPerBlock * sectorSize; }

    // ---- state ----
    Fdisk::SimpleDisk* disk = nullptr;
    uint32_t sectorSize = 0;
    uint64_t startSector = 0;
    // The disk and first sector a record names, kept by a processor that
    // works without a disk (one made from a record, the target of a layout
    // alone): its layout can then tell a place over the old volume from one
    // elsewhere.  Null: not known.
    Fdisk::SimpleDisk* recordDisk = nullptr;
    uint64_t recordStart = 0;
    uint64_t sectorCount = 1;
    uint64_t fsSectors = 1;
    uint32_t freeBlocks = 0;
    uint32_t badBlocks = 0;
    uint32_t sectorsPerBlock = 1;
    uint32_t blockCount = 0;
    uint32_t conditionFlags = 0;
    uint64_t writtenSectors = 0;
    // A write was issued, whether or not it succeeded: a failed write may
    // have reached part of its sectors, so the disk may have changed.
    bool writeIssued = false;
    char16_t volumeLabel[kLabelUnits] = {};
    uint8_t volumeId[16] = {};
    uint32_t filesCount = 0;
    uint32_t directoriesCount = 1;
    uint64_t totalFileBytes = 0;
    uint64_t minimumSectors = 0;
    uint64_t trackedSectors[4] = {};
    uint32_t chunkBlocks = 0;
    uint64_t expectedSectors = 0;
    uint8_t* cancelFlag;
    Progress progress;

private:
    Fdisk::SnapshotVolume* SnapshotDisk() const;
    uint8_t neverSet_ = 0;
};

}  // namespace resizer
