// The XFS processor (version 4, internal log, blocks of at most 4096 bytes
// on 512-byte disk sectors): recognises and checks the primary superblock,
// builds the used-block bitmap from every allocation group's free list and
// free-space B-tree (by block number), marks the log used, changes the
// label and carries its counts through the partition record.  It is never
// resized or formatted; a move or copy takes the used blocks unchanged,
// the primary superblock last.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "resizer/no_resize.h"

namespace resizer {

constexpr uint32_t kXfsKind = 9;

namespace xfs {
struct Agf;
struct Superblock;
}  // namespace xfs

class XFSProcessor : public NoResizeFSProcessor {
public:
    // Condition bit: the log holds committed changes that only a replay
    // puts in place (the volume was not unmounted cleanly).
    static constexpr uint32_t kLogHoldsChanges = 0x1;

    uint32_t GetKind() const override { return kXfsKind; }
    // A move or copy of a volume whose log holds changes is refused: the
    // blocks those changes allocate are free in the maps it copies by.
    void Resize(FSProcessor* source) override;
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;
    // The first group's header blocks (superblock, free-space and inode
    // headers, free list), the primary superblock last.
    std::vector<uint32_t> CommitBlocks() const override;

    static bool IsSupportedVersion(const xfs::Superblock& superblock);

    uint16_t fsSectorSize = 0;
    uint16_t diskSectorsPerFsSector = 0;
    uint16_t versionNumber = 0;
    uint32_t agCount = 0;
    uint32_t agBlocks = 0;
    uint32_t fsSectorsPerBlock = 0;
    uint32_t logStart = 0;
    uint32_t logLength = 0;
    Bitmap usedBlocks;
    bool bitmapRead = false;
    uint32_t fileStatistics[6] = {};
    uint32_t extraBlocks = 0;

    // Whether the log holds records after the last clean unmount (read once).
    bool LogHoldsChanges();

private:
    enum class LogState { kUnknown, kClean, kChanges };
    LogState logState = LogState::kUnknown;
    uint32_t LogCycle(uint64_t block, SectorBuffer& buffer);
    void ReadFreeSpace();
    // Reads fs sector `fsSector` of the volume into `buffer`; the record
    // starts at the returned offset.
    uint32_t ReadFsSector(uint64_t fsSector, SectorBuffer& buffer);
    // Walks the subtree at `agBlock`; `visited` holds the group's nodes
    // read so far, and a node met again (named by two pointers) is damage.
    void WalkFreeSpaceBtree(const xfs::Agf& agf, uint32_t agBlock, uint32_t level, uint32_t depth,
                            std::set<uint32_t>& visited);
    void MarkFree(uint64_t first, uint64_t count);
};

FSProcessor* CreateXFSProcessor();
void RegisterXFSProcessor();

}  // namespace resizer
