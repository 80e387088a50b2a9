// Block mapping of an inode's logical blocks: the classic layout (12 direct
// pointers, then single-, double- and triple-indirect blocks) and the extent
// tree.  One processor of each layout serves every inode of a volume; each
// inode's path cache keeps the blocks on the way to its last lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "fsdriver/extfs/ext_inode.h"

namespace FsDriver::extfs {

constexpr uint64_t kNoBlock = ~uint64_t(0);

// A run of blocks: logical start, physical start, length, unwritten.
struct Extent {
    uint64_t logical = 0;
    uint64_t physical = 0;
    uint32_t length = 0;
    bool unwritten = false;
};

// Runs sorted by logical start; used for blocks to free (logical equals
// physical there) and for the extents of a leaf being rebuilt.
class BlockRunList {
public:
    // Raises 0x4000D for an empty run or one overlapping another.
    void Add(const Extent& run);
    // Grows the last added run by one block when it continues it.
    void AddBlock(uint64_t logical, uint64_t physical);
    uint64_t GetTotal() const { return total_; }
    const std::vector<Extent>& Runs() const { return runs_; }

private:
    std::vector<Extent> runs_;
    uint64_t total_ = 0;
    size_t last_ = SIZE_MAX;
};

// Owns a freshly allocated block until it is linked into the file; a
// reservation still holding one returns it to the block allocator.
class BlockReservation {
public:
    explicit BlockReservation(ExtfsDriver& driver) : driver_(driver) {}
    ~BlockReservation();
    BlockReservation(const BlockReservation&) = delete;
    BlockReservation& operator=(const BlockReservation&) = delete;
    // Raises 0x4000D when a block is held already; zeroed on request.
    uint64_t Reserve(bool zero);
    uint64_t Block() const { return block_; }
    bool Holds() const { return block_ != kNoBlock; }
    uint64_t Commit() {
        const uint64_t block = block_;
        block_ = kNoBlock;
        return block;
    }

private:
    ExtfsDriver& driver_;
    uint64_t block_ = kNoBlock;
};

class InodeLocationProcessor {
public:
    explicit InodeLocationProcessor(ExtfsDriver& driver) : driver_(driver) {}
    virtual ~InodeLocationProcessor() = default;
    virtual uint64_t GetMaxBlocks() const = 0;
    virtual uint32_t GetPathDepth() const = 0;
    virtual void InitBlockArea(uint8_t* area) = 0;
    // The first block the area names (data, indirect or tree block); 0 when none.
    virtual uint64_t GetFirstBlock(const uint8_t* area) = 0;
    // Physical block of `logical`, kNoBlock for a hole; `run` blocks
    // (at least 1) share its state.
    virtual uint64_t MapBlock(const uint8_t* area, uint64_t logical, uint64_t& run, bool& unwritten,
                              BlockPathCache& path) = 0;
    // The physical block of `logical`, taken from the allocator when not
    // mapped yet; `count` is the number of blocks taken (data and map).
    virtual uint64_t AllocateBlock(uint8_t* area, uint64_t logical, uint32_t& count, bool unwritten,
                                   BlockPathCache& path) = 0;
    // Unmaps [first, first + count) and frees its blocks; the number freed.
    virtual uint64_t FreeRange(uint8_t* area, uint64_t first, uint64_t count, BlockPathCache& path) = 0;
    void FreeRuns(const BlockRunList& runs, BlockPathCache& path);

protected:
    ExtfsDriver& driver_;
};

class LegacyLocationProcessor : public InodeLocationProcessor {
public:
    explicit LegacyLocationProcessor(ExtfsDriver& driver);
    uint64_t GetMaxBlocks() const override { return capacity_; }
    uint32_t GetPathDepth() const override { return 3; }
    void InitBlockArea(uint8_t* area) override;
    uint64_t GetFirstBlock(const uint8_t* area) override;
    uint64_t MapBlock(const uint8_t* area, uint64_t logical, uint64_t& run, bool& unwritten,
                      BlockPathCache& path) override;
    uint64_t AllocateBlock(uint8_t* area, uint64_t logical, uint32_t& count, bool unwritten,
                           BlockPathCache& path) override;
    uint64_t FreeRange(uint8_t* area, uint64_t first, uint64_t count, BlockPathCache& path) override;

private:
    // Indexes from the inode's 15 pointers down to the data pointer.
    struct Path {
        uint32_t depth = 0;        // elements
        uint32_t index[4] = {};
        uint64_t base[4] = {};     // first logical block under the pointer at each level
        uint64_t span[4] = {};     // logical blocks under one pointer at each level
    };
    Path MakePath(uint64_t logical) const;
    void CollectSubtree(uint64_t block, uint32_t levelsBelow, uint32_t pathLevel, BlockRunList& runs,
                        BlockPathCache& path);

    uint32_t perBlock_;
    uint64_t capacity_;
};

class ExtentsLocationProcessor : public InodeLocationProcessor {
public:
    using InodeLocationProcessor::InodeLocationProcessor;
    uint64_t GetMaxBlocks() const override { return uint64_t(1) << 32; }
    uint32_t GetPathDepth() const override { return kMaxTreeLevels; }
    void InitBlockArea(uint8_t* area) override;
    uint64_t GetFirstBlock(const uint8_t* area) override;
    uint64_t MapBlock(const uint8_t* area, uint64_t logical, uint64_t& run, bool& unwritten,
                      BlockPathCache& path) override;
    uint64_t AllocateBlock(uint8_t* area, uint64_t logical, uint32_t& count, bool unwritten,
                           BlockPathCache& path) override;
    uint64_t FreeRange(uint8_t* area, uint64_t first, uint64_t count, BlockPathCache& path) override;
};

}  // namespace FsDriver::extfs
