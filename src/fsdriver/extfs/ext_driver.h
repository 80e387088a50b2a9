// The ext2/3/4 driver: the superblock with its feature policy (what is
// mounted writable, read-only or refused), the group descriptor table, the
// block access operations every other part of the driver goes through, and
// the write-back order at dismount (inodes, descriptors, superblock, then
// the cached blocks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/extfs/ext_inode.h"
#include "fsdriver/extfs/ext_layout.h"
#include "fsdriver/posix_front.h"

namespace FsDriver::extfs {

class InodeLocationProcessor;
class ExtfsBlockAllocator;
class ExtfsInodeAllocator;

// Kinds of volume, shared with the resizer layer's numbering.
enum VolumeKind : uint32_t {
    kVolumeUnknown = 0,
    kVolumeExt4 = 4,
    kVolumeExt3 = 5,
    kVolumeExt2 = 6,
};

class ExtfsDriver : public FileSystemDriverPosix {
public:
    // Mounts; raises 0x4000D for damaged geometry, 0x4000E for features,
    // revisions or layouts it does not handle.  A non-empty inode filter
    // (bit n = inode index n) makes the volume read-only.
    ExtfsDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                const uint8_t* filter, uint32_t filterBits);
    ~ExtfsDriver() override;

    // ---- driver operations ---------------------------------------------------
    // The cached blocks (what inodes point at), then the inodes, the changed
    // group descriptors and the superblock, then the cached blocks again.
    void Dismount() override;
    // The same order as a step of a change: whatever the change wrote
    // before this call is on the disk before what it writes after.
    void WriteBack();
    // Blocks and inodes given back while a change is under way stay in use
    // until the change is on the disk: `Finish` writes everything back and
    // then frees them, so that no inode on the disk still maps blocks the
    // bitmap calls free, and no entry names an inode marked free.  A change
    // that does not finish leaves them in use (space lost, never data).
    // Nested scopes leave the work to the outermost one.
    class FreesAfterWriteBack {
    public:
        explicit FreesAfterWriteBack(ExtfsDriver& driver);
        ~FreesAfterWriteBack();
        FreesAfterWriteBack(const FreesAfterWriteBack&) = delete;
        FreesAfterWriteBack& operator=(const FreesAfterWriteBack&) = delete;
        void Finish();

    private:
        ExtfsDriver& driver_;
        bool outermost_;
    };
    // True when a free is kept for the open scope (the allocators ask).
    bool DeferFree(bool block, uint64_t object, uint32_t kind);
    void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) override;
    std::u16string GetLabel() override { return label_; }
    int CompareNames(const void* first, const void* second) override;
    bool SupportsBackup() override { return true; }
    // Refuses the first change of a read-only volume (0x4000C).
    void CommitOverlay() override;
    DirectoryObject* OpenDirectory(uint32_t id) override;
    const char* GetName() override;

    // ---- superblock --------------------------------------------------------------
    const SuperblockRecord& Super() const { return super_; }
    uint32_t GetCompatWord() const { return super_.featureCompat; }
    uint32_t GetIncompatWord() const { return super_.featureIncompat; }
    uint32_t GetRoCompatWord() const { return super_.featureRoCompat; }
    bool Is64Bit() const { return GetIncompatWord() & kIncompat64Bit; }
    bool HasGroupChecksums() const { return GetRoCompatWord() & kRoCompatGdtCsum; }
    bool HasFiletype() const { return GetIncompatWord() & kIncompatFiletype; }
    bool HasExtents() const { return GetIncompatWord() & kIncompatExtents; }
    uint32_t GetDescriptorSize() const { return descriptorSize_; }
    uint32_t GetInodeSize() const { return inodeSize_; }
    uint32_t GetBlockSize() const { return sectorsPerBlock_ * SectorSize(); }
    uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
    uint64_t GetBlocksCount() const { return blockCount_; }
    uint32_t GetSectorShift() const { return sectorShift_; }
    uint32_t GetInodeCount() const { return inodeCount_; }
    uint32_t GetInodesPerGroup() const { return inodesPerGroup_; }
    uint32_t GetBlocksPerGroup() const { return blocksPerGroup_; }
    uint32_t GetGroupCount() const { return groupCount_; }
    uint32_t GetFirstDataBlock() const { return firstDataBlock_; }
    uint32_t GetReservedInodeCount() const { return reservedInodes_; }
    uint32_t GetInodeTableBlocks() const { return inodeTableBlocks_; }
    uint32_t GetMaxLinkCount() const { return kind_ == kVolumeExt4 ? 65000 : 32000; }
    uint32_t GetNewInodeExtraSize() const;
    uint32_t Kind() const { return kind_; }
    bool IsReadOnly() const { return readOnly_; }
    // True when the bit is set or could be switched on (LARGE_FILE always,
    // HUGE_FILE and DIR_NLINK on Ext4).
    bool EnsureRoCompatBit(uint32_t bit);
    void MarkSuperblockDirty() { superDirty_ = true; }

    // ---- inodes ----------------------------------------------------------------
    ExtfsInodeRef GetInode(uint32_t index) { return inodes_.GetInode(index); }
    ExtfsInodeRef CreateInode(uint32_t index, uint32_t kind, uint32_t parentFlags, uint32_t mode, uint32_t major,
                              uint32_t minor) {
        return inodes_.CreateInode(index, kind, parentFlags, mode, major, minor);
    }
    ExtfsInodeCache& InodeCache() { return inodes_; }
    // Excluded by the inode filter (the caller treats it as corrupt).
    bool IsInodeExcluded(uint32_t index) const;
    // The block-mapping strategy for an inode's flags; the extents one
    // requires the EXTENTS feature (0x4000D).
    InodeLocationProcessor& GetLocationProcessor(uint32_t inodeFlags);
    // Both raise 0x4000C on a read-only volume.
    ExtfsInodeAllocator& GetInodeAllocator();
    ExtfsBlockAllocator& GetBlockAllocator();

    // ---- groups ----------------------------------------------------------------
    const GroupDescriptorRecord& GetGroupDescriptor(uint32_t group) const;
    GroupDescriptorRecord& GetGroupDescriptorForWrite(uint32_t group);
    uint16_t GroupDescriptorChecksum(uint32_t group, const uint8_t* descriptor) const;
    uint64_t GetGroupFirstBlock(uint32_t group) const {
        return uint64_t(firstDataBlock_) + uint64_t(group) * blocksPerGroup_;
    }
    bool GroupHasSuperblock(uint32_t group) const;
    uint64_t GetBlockBitmapBlock(uint32_t group) const;
    uint64_t GetInodeBitmapBlock(uint32_t group) const;
    uint64_t GetInodeTableBlock(uint32_t group) const;
    // The block that holds the descriptors of `group` (the primary table).
    uint64_t DescriptorBlockOf(uint32_t group) const;
    // Descriptor blocks following the superblock, and the reserved
    // descriptor blocks mke2fs keeps behind them in groups with a backup.
    uint32_t DescriptorBlocks() const { return descriptorBlocks_; }
    uint32_t DescriptorsPerBlock() const { return GetBlockSize() / descriptorSize_; }
    // The inode-table block holding inode `index` and the byte offset in it.
    CacheBlockRef LocateInode(uint32_t index, uint32_t& offset);

    // ---- blocks ----------------------------------------------------------------
    // Raises 0x4000D for a block at or beyond the block count.
    CacheBlockRef GetBlock(uint64_t block, bool noRead = false);
    void ReadBlocks(void* buffer, uint64_t first, uint64_t count);
    void WriteBlocks(const void* buffer, uint64_t first, uint64_t count);
    // The buffer must be sector-aligned (0x40003); 0x4000C when read-only.
    void WriteBlocksDirect(const void* buffer, uint64_t first, uint64_t count);
    void ZeroBlocks(uint64_t first, uint64_t count);

private:
    void ReadSuperblock();
    // Reads the journal (kinds: the resizer layer's mask) and puts a view of
    // the volume with it applied under the driver; 0x4000D when it cannot.
    void RecoverJournal(uint32_t kindMask);
    // Before the first change after a recovery: the replayed blocks go home,
    // the journal is emptied, and the driver reads the disk itself again.
    void SettleJournal();
    // Puts the volume's own device back under the driver and deletes the
    // view with the journal applied (nothing is written).
    void DropJournalView();
    void CopySuperblock();
    void CheckFeatures();
    void LoadGroupDescriptors();
    void VerifyGroupChecksums();
    void CheckGroupLocations();
    void WriteGroupDescriptors();
    void WriteSuperblock();
    // Once a write failed, the superblock says the volume has errors, so
    // that the boot-time check does not pass over it as clean.
    void OnWriteFailure() override;
    void CheckBlockRange(uint64_t first, uint64_t count) const;

    std::unique_ptr<Fdisk::SimpleDisk> remap_;
    Fdisk::SimpleDisk* original_ = nullptr;
    bool recovered_ = false;
    const uint8_t* filter_ = nullptr;
    uint32_t filterBits_ = 0;
    bool readOnly_ = false;
    SuperblockRecord super_{};
    bool superDirty_ = false;
    bool errorsMarked_ = false;
    uint32_t kind_ = kVolumeUnknown;
    std::u16string label_;
    uint32_t sectorsPerBlock_ = 0;
    uint64_t blockCount_ = 0;
    uint64_t freeBlocks_ = 0;
    uint32_t blocksPerGroup_ = 0;
    uint32_t reservedInodes_ = 0;
    uint32_t inodeSize_ = 0;
    uint32_t inodesPerBlock_ = 0;
    uint32_t inodesPerGroup_ = 0;
    uint32_t inodeTableBlocks_ = 0;
    uint32_t sectorShift_ = 0;
    uint32_t firstDataBlock_ = 0;
    uint32_t descriptorBlocks_ = 0;
    uint32_t inodeCount_ = 0;
    uint32_t freeInodes_ = 0;
    uint32_t groupCount_ = 0;
    uint32_t descriptorSize_ = kGroupDescriptorBaseSize;
    // group count x descriptor size bytes, and room behind the last one so
    // that a 32-byte descriptor can be viewed through the 64-byte record.
    std::vector<uint8_t> descriptors_;
    std::vector<bool> dirtyGroups_;
    ExtfsInodeCache inodes_;
    std::unique_ptr<InodeLocationProcessor> legacy_;
    std::unique_ptr<InodeLocationProcessor> extents_;
    std::unique_ptr<ExtfsInodeAllocator> inodeAllocator_;
    std::unique_ptr<ExtfsBlockAllocator> blockAllocator_;
    struct DeferredFree {
        bool block;
        uint64_t object;
        uint32_t kind;
    };
    bool deferringFrees_ = false;
    std::vector<DeferredFree> deferredFrees_;
};

// The opener the volume probe tries third: a new driver, or null when the
// volume is not ext2/3/4 or its structures are refused.
FileSystemDriver* OpenExtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                  uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                  uint32_t filterBits);

}  // namespace FsDriver::extfs
