// A fixed ring of whole file-system blocks for the Reiser4 journal replay.
// Each cached block carries a destination mark: the block number its data
// is written to on a flush (a wandered block goes to its home block, a
// changed bitmap block back to its own place), or kClean.  Blocks are read
// through the processor on demand and may be pinned while their contents
// are walked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "resizer/processor.h"

namespace resizer {

class Reiser4BlockCache {
public:
    static constexpr uint32_t kClean = 0xFFFFFFFFu;

    Reiser4BlockCache(FSProcessor& processor, uint32_t slots);
    ~Reiser4BlockCache();
    Reiser4BlockCache(const Reiser4BlockCache&) = delete;
    Reiser4BlockCache& operator=(const Reiser4BlockCache&) = delete;

    // The data of `block`, loaded when no slot holds it; its mark becomes
    // `mark`.  Only one slot is marked for a destination at a time: marking
    // a newer copy for it makes the older one clean, so the newest contents
    // given for a block are the ones written.
    uint8_t* Get(uint32_t block, uint32_t mark);
    // The data of `block` for reading: loaded clean when no slot holds it,
    // an existing slot's mark left as it is.
    const uint8_t* Read(uint32_t block);
    // The data that will be written to `destination` (the newest slot
    // marked for it), or block `destination` itself, loaded and marked for
    // its own place.
    uint8_t* GetForDestination(uint32_t destination);
    // Pins or releases the slot holding `block` (none: nothing happens).
    // Raises "Internal error: Cache block lock failure" when more than half
    // of the slots are pinned already.
    void Lock(uint32_t block, bool on);
    // Writes every marked slot in ascending order of destination, then the
    // destinations given to WriteLast in that order, the disk flushed before
    // and after each of those.
    void Flush();
    // Destinations written only by Flush, after every other block (at most
    // two, first to last): the journal's footer and the superblock must not
    // reach the disk before the blocks they declare written.  Until then
    // their slots are neither reused nor written when the ring wraps.
    void WriteLast(uint32_t first, uint32_t last);

    uint32_t LockedCount() const { return locked_; }

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> raw;
        uint8_t* data = nullptr;
        uint32_t block = kClean;   // none yet
        uint32_t mark = kClean;
        bool locked = false;
        bool changed = false;   // marked and not written since
    };

    Slot* Find(uint32_t block);
    void SetMark(Slot& slot, uint32_t mark);
    uint8_t* Load(uint32_t block, uint32_t mark);
    // Moves to the next slot, writing the ring's ordinary marked slots when
    // it wraps.
    void Advance();
    // Whether a load may take the slot: not pinned, not held for the end
    // of the flush.
    bool Reusable(const Slot& slot) const {
        const uint32_t rank = FlushRank(slot.mark);
        return !slot.locked && rank != 1 && rank != 2;
    }
    void WriteSlot(Slot& slot);
    // Writes the marked slots of ranks up to `lastRank`, in flush order.
    void WriteMarked(uint32_t lastRank);
    uint32_t FlushRank(uint32_t mark) const;

    FSProcessor& processor_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> order_;
    uint32_t next_ = 0;
    uint32_t locked_ = 0;
    uint32_t last_[2] = {kClean, kClean};
};

}  // namespace resizer
