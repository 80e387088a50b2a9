// The ext2/3/4 processors: one family of three kinds (ext2 6, ext3 5,
// ext4 4).  A file system belongs to the lowest kind whose feature sets
// hold every feature it uses, so exactly one kind opens it.  This file
// holds what the three share: the superblock and its checks, the feature
// word, the superblock and descriptor accessors, the group geometry, the
// partition-information exchange and the label.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/bits.h"
#include "resizer/processor.h"
#include "resizer/trees.h"

namespace resizer {

// Bits of the feature word (`features`).
enum ExtFeature : uint32_t {
    kExtSparseSuper = 0x2,
    kExtFileType = 0x4,
    kExtLargeFile = 0x8,
    kExtAttributes = 0x10,
    kExtDirPrealloc = 0x20,
    kExtDirIndex = 0x40,
    kExtMetaGroups = 0x80,
    kExtResizeInode = 0x100,
    kExtHugeFile = 0x800,
    kExtGroupChecksums = 0x1000,
    kExtDirNlink = 0x2000,
    kExtExtents = 0x4000,
    kExt64Bit = 0x8000,
    kExtFlexGroups = 0x10000,
};

// The accepted superblock feature sets of one kind.
struct ExtFeatureSets {
    uint32_t compat;
    uint32_t incompat;
    uint32_t roCompat;
};

// The number of groups below n that carry a superblock copy.
uint32_t CountSuperblockGroups(uint32_t features, uint32_t n);
// Mapping blocks needed by n data blocks mapped through 12 direct pointers
// and single, double and triple indirect blocks.
uint32_t CountIndirectBlocks(uint32_t n, uint32_t blockSize);

class Ext2fsProcessor : public FSProcessor {
public:
    Ext2fsProcessor();
    ~Ext2fsProcessor() override;

    uint32_t GetKind() const override { return 6; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;
    void SetExcludePagefiles(uint8_t) override {}
    void SetExcludedFile(uint64_t) override {}

    // ---- inode-level operations ----
    virtual bool HasAttributeBlock(const uint8_t* inode) const;
    virtual uint32_t GetAttributeBlock(const uint8_t* inode) const;
    virtual uint32_t GetInodeBlockCount(const uint8_t* inode) const;
    virtual uint32_t GetFirstBlock(const uint8_t* inode) const;
    virtual uint32_t GetFirstIndirectBlock(const uint8_t* inode) const;
    virtual uint32_t GetDefaultFeatures() const { return 0x46; }
    virtual void MarkInodeBlock(uint32_t block, uint32_t inode);
    virtual bool IsMetadataBlock(uint32_t block) const;
    virtual uint32_t GetBlocksWithIndirects(uint32_t n) const;
    // Data and mapping blocks of a file given as runs; holes are refused.
    virtual uint32_t GetRunMapBlocks(const BlockRunMap& map) const;

    // ---- superblock accessors ----
    virtual bool IsBlockSizeUnsupported() const;
    virtual uint32_t GetSuperblockBlockCount() const;
    virtual uint32_t GetSuperblockFreeBlocks() const;
    virtual uint32_t GetSuperblockReservedBlocks() const;
    virtual void SetSuperblockBlockCount(uint32_t n);
    virtual void SetSuperblockFreeBlocks(uint32_t n);
    virtual void SetSuperblockReservedBlocks(uint32_t n);
    virtual bool IsBlocksPerGroupInvalid(uint32_t n) const;
    virtual bool IsInodesPerGroupInvalid(uint32_t n) const;
    virtual bool HasUnsupportedFeatures() const;
    virtual void CheckFeatures() const;
    virtual void UpdateFeatures();
    virtual void CountUsedDataBlocks();

    // ---- descriptor accessors ----
    virtual uint32_t GetFlexGroupSize() const { return 1; }
    virtual uint32_t GetDescriptorSize() const { return 32; }
    virtual uint32_t GetBlockBitmapBlock(uint32_t group) const;
    virtual uint32_t GetInodeBitmapBlock(uint32_t group) const;
    virtual uint32_t GetInodeTableBlock(uint32_t group) const;
    virtual void SetBlockBitmapBlock(uint32_t group, uint32_t block);
    virtual void SetInodeBitmapBlock(uint32_t group, uint32_t block);
    virtual void SetInodeTableBlock(uint32_t group, uint32_t block);
    virtual uint32_t GetGroupFreeBlocks(uint32_t group) const;
    virtual uint32_t GetGroupFreeInodes(uint32_t group) const;
    virtual uint32_t GetGroupUsedDirectories(uint32_t group) const;
    virtual void SetGroupFreeBlocks(uint32_t group, uint32_t n);
    virtual void SetGroupFreeInodes(uint32_t group, uint32_t n);
    virtual void SetGroupUsedDirectories(uint32_t group, uint32_t n);
    void TakeGroupFreeBlocks(uint32_t group, uint32_t n);
    void TakeGroupFreeInodes(uint32_t group, uint32_t n);

    // ---- control structures ----
    virtual void ReadGroupDescriptors();
    // Fills `usedBlocks` with every group's metadata, refusing misplaced
    // bitmaps and inode tables.
    void CheckGroupLayout();
    // One group's block bitmap into a one-block buffer.
    void ReadBlockBitmap(uint32_t group, uint8_t* buffer);
    void BuildFreshGroupBitmap(uint32_t group, uint8_t* buffer);
    virtual bool IsInodeBitmapUninitialised(uint32_t) const { return false; }
    virtual bool IsBlockBitmapUninitialised(uint32_t) const { return false; }
    virtual bool IsInodeTableZeroed(uint32_t) const { return false; }
    // Reads `count` consecutive blocks from `first`.
    void ReadBlockRun(uint32_t first, uint32_t count, uint8_t* buffer);

    // ---- group geometry ----
    bool HasSuperblockCopy(uint32_t group) const;
    uint32_t GetGroupHeaderBlocks(uint32_t group) const;
    uint32_t GetInodeTableBlockOf(uint32_t inodeIndex) const;
    uint32_t CountMetadataBlocks() const;
    uint32_t BlockSize() const { return 1024u << GetLe32(superblock.get() + 0x18); }

    // ---- state ----
    uint32_t blockOffset = 0;
    std::unique_ptr<uint8_t[]> bootBlock;
    std::unique_ptr<uint8_t[]> superblock;
    SectorBuffer descriptors;
    uint32_t reservedInodes = 0;
    uint32_t reservedInodeBlocks = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t inodeSize = 0;
    uint32_t inodesPerBlock = 0;
    uint32_t inodesPerGroup = 0;
    uint32_t inodeTableBlocks = 0;
    uint32_t blockShift = 0;
    uint32_t firstDataBlock = 0;
    uint32_t groupCount = 0;
    uint32_t descriptorBlocks = 0;
    uint32_t inodeCount = 0;
    uint32_t inodeKindCounts[6] = {};
    uint32_t freeInodes = 0;
    uint32_t pointersPerBlock = 0;
    uint32_t usedInodeBlocks = 0;
    uint32_t minimumBlockCount = 0;
    Bitmap usedBlocks;
    Bitmap structureBlocks;
    uint32_t features = 0;
    uint8_t largeFileSeen = 0;
    uint32_t journalInode = 0xFFFFFFFFu;
    uint32_t journalSize = 0;
    uint32_t journalBlocks = 0;
    uint32_t usedDataBlocks = 0;
    uint32_t allocCursor = 0xFFFFFFFFu;

protected:
    // The accepted feature sets of the ext2 and ext3 kinds themselves.
    bool HasFeaturesOutside(const ExtFeatureSets& sets) const;
    const uint8_t* GetDescriptor(uint32_t group) const;
    virtual uint8_t* GetDescriptorForWrite(uint32_t group);
};

class Ext3fsProcessor : public Ext2fsProcessor {
public:
    uint32_t GetKind() const override { return 5; }
    uint32_t GetDefaultFeatures() const override { return 0x56; }
    bool HasUnsupportedFeatures() const override;
    void CheckFeatures() const override;
};

class Ext4fsProcessor : public Ext3fsProcessor {
public:
    uint32_t GetKind() const override { return 4; }
    uint32_t GetDefaultFeatures() const override { return 0x15056; }
    bool HasUnsupportedFeatures() const override;
    void CheckFeatures() const override;
    void UpdateFeatures() override;
    bool IsBlockSizeUnsupported() const override;
    bool IsBlocksPerGroupInvalid(uint32_t n) const override;
    bool IsInodesPerGroupInvalid(uint32_t n) const override;
    uint32_t GetSuperblockBlockCount() const override;
    uint32_t GetSuperblockFreeBlocks() const override;
    uint32_t GetSuperblockReservedBlocks() const override;
    void SetSuperblockBlockCount(uint32_t n) override;
    void SetSuperblockFreeBlocks(uint32_t n) override;
    void SetSuperblockReservedBlocks(uint32_t n) override;
    uint32_t GetFlexGroupSize() const override;
    uint32_t GetDescriptorSize() const override;
    bool IsInodeBitmapUninitialised(uint32_t group) const override;
    bool IsBlockBitmapUninitialised(uint32_t group) const override;
    bool IsInodeTableZeroed(uint32_t group) const override;
    void ReadGroupDescriptors() override;
    uint32_t GetBlockBitmapBlock(uint32_t group) const override;
    uint32_t GetInodeBitmapBlock(uint32_t group) const override;
    uint32_t GetInodeTableBlock(uint32_t group) const override;
    void SetBlockBitmapBlock(uint32_t group, uint32_t block) override;
    void SetInodeBitmapBlock(uint32_t group, uint32_t block) override;
    void SetInodeTableBlock(uint32_t group, uint32_t block) override;
    uint32_t GetGroupFreeBlocks(uint32_t group) const override;
    uint32_t GetGroupFreeInodes(uint32_t group) const override;
    uint32_t GetGroupUsedDirectories(uint32_t group) const override;
    void SetGroupFreeBlocks(uint32_t group, uint32_t n) override;
    void SetGroupFreeInodes(uint32_t group, uint32_t n) override;
    void SetGroupUsedDirectories(uint32_t group, uint32_t n) override;
    // CRC-16 over the volume id, the group number and the descriptor
    // without its checksum field.
    uint16_t DescriptorChecksum(uint32_t group, const uint8_t* descriptor) const;
    void CheckDescriptorChecksums() const;
    void VerifyDescriptors() const;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;

    uint8_t hugeFileSeen = 0;
    uint8_t descriptorsDirty = 0;

protected:
    uint8_t* GetDescriptorForWrite(uint32_t group) override;

private:
    uint32_t GetBlockField(uint32_t group, uint32_t low) const;
    void SetBlockField(uint32_t group, uint32_t low, uint32_t block);
    uint32_t GetCountField(uint32_t group, uint32_t low) const;
    void SetCountField(uint32_t group, uint32_t low, uint32_t n);
};

// Store the three factories in slots 6, 5 and 4 of the factory table.
void RegisterExt2fsProcessor();
void RegisterExt3fsProcessor();
void RegisterExt4fsProcessor();

}  // namespace resizer
