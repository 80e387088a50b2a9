// Journal replay without writing: a block remap list (file-system block ->
// block holding its current copy, with an "escaped" mark) and a disk over
// the partition that reads every remapped block from its copy.  The disk's
// CommitReplay finally writes the copies home.
#pragma once

#include <cstdint>

#include "fdisk/simple_disk.h"
#include "resizer/bits.h"

namespace resizer {

class BlockRemapList {
public:
    BlockRemapList() = default;
    BlockRemapList(BlockRemapList&& other) noexcept { Swap(other); }
    BlockRemapList& operator=(BlockRemapList&& other) noexcept {
        BlockRemapList tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    BlockRemapList(const BlockRemapList&) = delete;
    BlockRemapList& operator=(const BlockRemapList&) = delete;

    static constexpr uint32_t kRemove = 0xFFFFFFFFu;

    // Appends a pending entry; a target of kRemove removes the mapping.
    void Add(uint32_t block, uint32_t target, bool escaped);
    // Merges the pending entries into the committed ones.
    void Commit();
    uint32_t BlockAt(uint32_t i) const;
    uint32_t TargetAt(uint32_t i) const;
    bool EscapedAt(uint32_t i) const;
    uint32_t PendingTargetAt(uint32_t i) const;
    // The first committed entry whose block is >= `block`: its block, with
    // target and flag; kNone32 (target kNone32, flag false) when none.
    uint32_t Lookup(uint32_t block, uint32_t* target, bool* escaped) const;
    void ExportBlocks(NumberArray& out) const;
    void Swap(BlockRemapList& other) noexcept;
    uint32_t Count() const { return count_; }
    uint32_t Pending() const { return pending_; }
    void Clear() { count_ = pending_ = 0; }

private:
    struct Committed {
        uint32_t block;
        uint32_t target;
        uint8_t escaped;
    };
    struct PendingEntry {
        uint32_t block;
        uint32_t target;
        uint8_t escaped;
        uint32_t sequence;
    };
    Committed* CommittedEntries() const { return reinterpret_cast<Committed*>(const_cast<uint8_t*>(storage_.Data())); }
    PendingEntry* PendingEntries() const {
        return reinterpret_cast<PendingEntry*>(const_cast<uint8_t*>(storage_.Data()) + size_t(count_) * sizeof(Committed));
    }

    ByteBuffer storage_;
    uint32_t count_ = 0;
    uint32_t pending_ = 0;
};

// A disk with a journal applied in memory.
class JournalReplayDisk : public Fdisk::SimpleDisk {
public:
    // Writes the journal's copies to their home blocks.
    [[nodiscard]] virtual Common::Error CommitReplay() = 0;
    // Writes the word that an escaped copy had replaced at its start.
    virtual void GetEscapeWord(uint32_t* word) = 0;
};

class BlockRemapDisk : public JournalReplayDisk {
public:
    // Takes the list over (it is left empty).  `blockCount` is the
    // partition's length in blocks: no block at or beyond it is read or
    // written.
    BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t baseSector, uint32_t sectorsPerBlock, uint64_t blockCount,
                   BlockRemapList& list);

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    // Reads only.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    Common::Error CommitReplay() override;
    void GetEscapeWord(uint32_t* word) override;

    const BlockRemapList& Remap() const { return remap_; }

private:
    void ReadDirect(uint64_t relative, uint8_t* buffer, uint64_t count);
    void ReadChecked(uint64_t relative, uint8_t* buffer, uint64_t count);
    void ApplyEscape(uint8_t* block);

    uint32_t sectorSize_;
    uint64_t lastSector_;
    Fdisk::ChsAddress geometry_;
    uint32_t sectorsPerBlock_;
    uint64_t baseSector_;
    uint64_t blockCount_;
    Fdisk::SimpleDisk* underlying_;
    BlockRemapList remap_;
};

}  // namespace resizer
