// Bit maps of allocation blocks and B-tree nodes with an index of their free
// runs, and the allocation file that owns the volume's block map.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_objects.h"

namespace FsDriver::hfsplus {

// Bit i is byte i / 8, mask 0x80 >> (i % 8); a set bit is in use.
class Bitmap {
public:
    // All clear when `bytes` is null; else the first ceil(n / 8) bytes are
    // taken (0x4000E when fewer are given or n is 0).
    Bitmap(const uint8_t* bytes, size_t size, uint32_t n);

    uint32_t GetBitCount() const { return n_; }
    uint32_t GetUsedCount() const { return used_; }
    uint32_t GetFreeCount() const { return n_ - used_; }
    bool TestBit(uint32_t bit) const;                  // 0x4000D beyond n
    // Marking used refuses bits already used (0x4000D); freeing free bits is
    // allowed.  Areas outside [0, n) are 0x4000D.
    void SetRange(const BlockArea& area, bool used);
    // Marks every block of the area used, whether some already are or not.
    void MarkUsed(const BlockArea& area);
    void SetBit(uint32_t bit, bool used) { SetRange(BlockArea(bit, bit), used); }
    uint32_t FindFirstFree() const;                    // 0xFFFFFFFF when none
    BlockArea FindFirstFreeRun() const;
    // The run to take next for `wanted` blocks inside `window`: a free run of
    // exactly that length (lowest first), else the shortest longer one, else
    // the longest shorter one, each cut to the window; empty when nothing is
    // free there.
    BlockArea Search(uint32_t wanted, const BlockArea& window) const;
    void BuildIndex();
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    std::vector<uint8_t>& MutableBytes() { return bytes_; }
    // The free runs (first -> last), for checks.
    const std::map<uint32_t, uint32_t>& FreeRuns() const { return runs_; }

private:
    void InsertRun(uint32_t first, uint32_t last);
    void EraseRun(uint32_t first);

    std::vector<uint8_t> bytes_;
    uint32_t n_;
    uint32_t used_ = 0;
    std::map<uint32_t, uint32_t> runs_;                 // by position: first -> last
    std::set<std::pair<uint32_t, uint32_t>> byLength_;  // (length, first)
};

class AllocationFile : public SpecialFile {
public:
    AllocationFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                   HFSPlusReplayItemsMap& replay, const uint8_t* bitmap, uint32_t bitmapLength, uint8_t* cleanFlags);

    void Load();
    bool IsLoaded() const { return loaded_; }
    Bitmap& GetBitmap() { return bitmap_; }
    // Appends runs for `blocks` more blocks to a file's extents (after its
    // last extent first, then before its first); false when the space is not
    // there, with every run taken freed again.  0x4000E for special files.
    bool ExtendFork(uint32_t cnid, uint32_t blocks, ExtentsDescriptorArray& extents);
    // A complete new set of runs, anywhere on the volume, for the file's
    // current blocks plus `blocks` more; the old runs are freed.  Empty when
    // the space is not there (nothing changed then).  The caller copies the
    // content and adopts the list; it stays valid until the next relocation.
    // 0x4000E for special files.
    const ExtentsDescriptorArray& RelocateFork(uint32_t cnid, uint32_t blocks, const ExtentsDescriptorArray& extents);
    // Grows a B-tree file in place by one clump, in runs of whole nodes.
    bool ExtendSpecialFile(SpecialFile& file, uint32_t blocksPerNode);
    // The same as a new set of runs in whole nodes for the file grown by one
    // clump, anywhere on the volume; the old runs are freed unless the caller
    // frees them itself once it has copied them.  Empty when the space is
    // not there.
    const ExtentsDescriptorArray& RelocateSpecialFile(SpecialFile& file, uint32_t blocksPerNode, bool releaseOld = true);
    // Frees every run of the list and gives the blocks back to freeBlocks.
    // Blocks the disk still has in use are taken again only when no other
    // space is left: until the commit, something on the disk may point at
    // them.
    void ReleaseExtents(const ExtentsDescriptorArray& extents);
    void MarkDirty() override;
    // The commit's first write: the map as the disk has it with every block
    // taken since marked in use (nothing yet released), so that no node or
    // record written next points at a block the disk calls free.  Nothing
    // when no block was taken.
    void WriteTaken();
    // The map as it is in memory: the blocks released since the last commit
    // become free on the disk (after everything that pointed at them is gone).
    void Flush() override;

private:
    void RequireWritable();
    // One request: runs for `wanted` blocks in the windows of `extents`, in
    // multiples of `unit` when it is not 0.  The runs taken are in `taken`;
    // on failure they are freed again and the answer is false.
    bool TakeRuns(uint32_t wanted, const ExtentsDescriptorArray& extents, uint32_t unit, ExtentsDescriptorArray& taken,
                  size_t maxRuns);
    // One try of a request, searching `search` (the held map first, then the
    // map itself).
    bool TakeRunsFrom(Bitmap& search, uint32_t wanted, const std::vector<BlockArea>& windows, uint32_t unit,
                      ExtentsDescriptorArray& taken, size_t maxRuns);
    // Blocks given back: free in memory, and free for the next request unless
    // the disk still has them in use.
    void GiveBack(const BlockArea& area);
    bool CommittedBit(uint32_t block) const { return committed_[block / 8] & (0x80 >> (block % 8)); }

    // Takes `total` blocks for a relocation and frees the file's old runs.
    const ExtentsDescriptorArray& Relocate(uint64_t total, const ExtentsDescriptorArray& old, uint32_t unit,
                                           size_t maxRuns, bool releaseOld);

    Bitmap bitmap_;
    // The map as the disk has it, and the blocks in use in memory or on the
    // disk (where requests look first).
    std::vector<uint8_t> committed_;
    Bitmap held_;
    bool loaded_ = false;
    ExtentsDescriptorArray relocation_;
    uint8_t* clean_;
};

}  // namespace FsDriver::hfsplus
