#define WZT_SOURCE_ID 0x00F70142
// The used-block bitmap of a copy made from a volume snapshot: when the
// snapshot can read the block bitmaps as it holds them, they come from the
// snapshot rather than from the live volume, so the copy carries exactly
// the blocks in use at the moment the snapshot was taken.
#include <vector>

#include "fdisk/snapshot_volume.h"
#include "resizer/ext/ext.h"

namespace resizer {

namespace {
constexpr uint32_t kCopyBitmapRecover = 0x4;
}  // namespace

void Ext2fsProcessor::GetCopyBitmap(Bitmap* out) {
    auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(disk);
    // ext4's uninitialised groups, a journal to recover and snapshots that
    // cannot read bitmaps take the ordinary road.
    if ((GetLe32(superblock.get() + 0x60) & kCopyBitmapRecover) || !snapshot || !snapshot->SupportsSnapshotBitmap() ||
        GetKind() == 4) {
        GetBitmap(out);
        return;
    }
    std::vector<Fdisk::SnapshotBitmapGroup> groups(groupCount);
    for (uint32_t g = 0; g < groupCount; ++g) {
        if (IsBlockBitmapUninitialised(g)) {
            GetBitmap(out);
            return;
        }
        groups[g] = {GetBlockBitmapBlock(g), 0};
    }
    // The snapshot's bitmap is read whole (the caller takes one), then kept
    // chunked while the copy's blocks are worked out.
    {
        Bitmap plain;
        plain.Resize(blockCount);
        Fdisk::SnapshotBitmapRequest request{BlockBytes(), blockCount,    firstDataBlock,   blocksPerGroup,
                                             groupCount,   groups.data(), plain.Data()};
        Common::Error error = snapshot->ReadSnapshotBitmap(request);
        if (!error.IsEmpty())
            throw MakeCausedError(RESIZER_RECORD(1, kErrSnapshot, "Unable to create volume snapshot"), error);
        usedBlocks.CopyFrom(plain);
    }
    // The blocks before the first group (the boot block of 1 KiB-block
    // file systems) belong to no group's bitmap.
    if (firstDataBlock) usedBlocks.SetRange(0, firstDataBlock, true);
    ReloadSuperblockFromJournal();
    if (GetLe32(superblock.get() + 0x60) & kCopyBitmapRecover)
        RESIZER_THROW(2, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
    ReloadGroupDescriptorsFromJournal();
    auto require = [&](uint64_t first, uint64_t count) {
        for (uint64_t b = first; b < first + count; ++b)
            if (b >= blockCount || !usedBlocks.Test(uint32_t(b)))
                RESIZER_THROW(3, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    };
    for (uint32_t g = 0; g < groupCount; ++g) {
        if (IsBlockBitmapUninitialised(g)) continue;
        const uint64_t start = g == 0 ? 0 : uint64_t(g) * blocksPerGroup + firstDataBlock;
        require(start, GetGroupHeaderBlocks(g) + (g == 0 ? firstDataBlock : 0));
        require(GetBlockBitmapBlock(g), 1);
        require(GetInodeBitmapBlock(g), 1);
        require(GetInodeTableBlock(g), inodeTableBlocks);
    }
    DropCopyFreeBlocks();
    usedBlocks.CopyTo(*out);
    usedBlocks.Resize(0);
}

}  // namespace resizer
