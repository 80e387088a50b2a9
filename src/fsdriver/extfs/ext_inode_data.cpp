// ext2/3/4 inode data: size and its block consequences, block counts with
// HUGE_FILE, the mapping front end over the block-mapping strategies, and
// symbolic-link targets.
#define WZT_SOURCE_ID 0x00F50305

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_inode.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

[[noreturn]] void DataCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// Adds the remainder test instead of blockSize - 1, so sizes near the top of 64 bits cannot wrap.
// With 4096-byte blocks, 0 bytes give 0 blocks, 4096 give 1 and 4097 give 2.
uint64_t CeilBlocks(uint64_t bytes, uint32_t blockSize) { return bytes / blockSize + (bytes % blockSize ? 1 : 0); }

}  // namespace

// The high word counts for regular files only, in step with SetSizeField, which leaves that word
// alone for directories and links.
uint64_t ExtfsInode::GetSize() const {
    uint64_t size = uint32_t(GetRaw().sizeLo);
    if (GetType() == kModeRegular) size |= uint64_t(uint32_t(GetRaw().sizeHigh)) << 32;
    return size;
}

// Stores the size without touching the block map, so callers free or zero blocks themselves. Types
// other than directory, regular file and symbolic link raise an error.
void ExtfsInode::SetSizeField(uint64_t size) {
    const uint32_t blockSize = driver_.GetBlockSize();
    switch (GetType()) {
    case kModeDirectory:
        // A directory is made of whole blocks, and its size has to fit the low word because
        // GetSize ignores the high one for it.
        if (size % blockSize != 0 || size >> 32) DataCorrupt(WZT_SITE(1));
        GetRawForWrite().sizeLo = uint32_t(size);
        return;
    case kModeRegular:
        GetRawForWrite().sizeLo = uint32_t(size);
        GetRawForWrite().sizeHigh = uint32_t(size >> 32);
        return;
    case kModeSymlink:
        if (size > blockSize) DataCorrupt(WZT_SITE(2));
        GetRawForWrite().sizeLo = uint32_t(size);
        return;
    default:
        DataCorrupt(WZT_SITE(3));
    }
}

// Returns file system blocks, whichever unit the inode uses. Without the inode flag the field
// counts sectors: with a sector shift of 3, a stored 24 means 3 blocks, while 25 is refused
// because it is no whole number of blocks.
uint64_t ExtfsInode::GetBlockCount() const {
    const bool hugeVolume = driver_.GetRoCompatWord() & kRoCompatHugeFile;
    uint64_t value = uint32_t(GetRaw().blocksLo);
    if (hugeVolume) value |= uint64_t(uint16_t(GetRaw().blocksHigh)) << 32;
    const bool hugeInode = GetFlags() & kInodeFlagHugeFile;
    // The inode flag has a meaning only on a volume with the matching feature bit.
    if (hugeInode && !hugeVolume) DataCorrupt(WZT_SITE(4));
    if (!hugeInode) {
        const uint32_t shift = driver_.GetSectorShift();
        if (value & ((uint64_t(1) << shift) - 1)) DataCorrupt(WZT_SITE(5));
        value >>= shift;
    }
    if (value >= driver_.GetBlocksCount()) DataCorrupt(WZT_SITE(6));
    return value;
}

// The count covers the attribute block as well as data and map blocks, so 0 is refused while the
// inode still names an attribute block.
void ExtfsInode::SetBlockCount(uint64_t blocks) {
    if (blocks >= driver_.GetBlocksCount()) DataCorrupt(WZT_SITE(7));
    if (blocks == 0 && HasXattrBlock()) DataCorrupt(WZT_SITE(8));
    const bool hugeVolume = driver_.GetRoCompatWord() & kRoCompatHugeFile;
    const uint64_t units = blocks << driver_.GetSectorShift();
    // Without the volume feature only the low 32 bits can be stored.
    if ((units >> 32) && !hugeVolume) RaiseFileError(WZT_SITE(9), Common::kErrorNotSupported);
    InodeRecord& raw = GetRawForWrite();
    // Sector units have 32 + 16 bits of room. From 2^48 units on, the count is kept in file system
    // blocks and the inode flag says so; the check above has already made sure that the volume has
    // the feature.
    if (units >> 48) {
        raw.flags = raw.flags | kInodeFlagHugeFile;
        raw.blocksLo = uint32_t(blocks);
        raw.blocksHigh = uint16_t(blocks >> 32);
    } else {
        raw.flags = raw.flags & ~kInodeFlagHugeFile;
        raw.blocksLo = uint32_t(units);
        // On a volume without the feature the high word is left as it is, and GetBlockCount does
        // not read it there.
        if (hugeVolume) raw.blocksHigh = uint16_t(units >> 32);
    }
}

uint64_t ExtfsInode::GetAllocatedBytes() const { return GetBlockCount() * driver_.GetBlockSize(); }

bool ExtfsInode::HasXattrBlock() const {
    return uint32_t(GetRaw().fileAclLo) != 0 || (driver_.Is64Bit() && uint16_t(GetRaw().fileAclHigh) != 0);
}

uint64_t ExtfsInode::GetXattrBlock() const {
    uint64_t block = uint32_t(GetRaw().fileAclLo);
    if (driver_.Is64Bit()) block |= uint64_t(uint16_t(GetRaw().fileAclHigh)) << 32;
    return block;
}

// Judges by the block count, not by the size: one block is discounted when it is the attribute
// block. A sparse file with a large size and nothing allocated has no data blocks.
bool ExtfsInode::HasDataBlocks() const { return GetBlockCount() > (HasXattrBlock() ? 1u : 0u); }

uint64_t ExtfsInode::GetFirstDataSector() const {
    if (!HasDataBlocks()) return 0;
    // The block named first in the inode's area can be an indirect or tree block and not file
    // content.
    return processor_->GetFirstBlock(GetRaw().block) * driver_.SectorsPerBlock();
}

// Reports an unwritten run as a hole, so callers never get the address of blocks whose contents
// are not yet the file's.
uint64_t ExtfsInode::MapBlockRun(uint64_t logical, uint64_t& run) {
    if (logical >= processor_->GetMaxBlocks()) RaiseFileError(WZT_SITE(10), Common::kErrorSeekFailed);
    bool unwritten = false;
    const uint64_t physical = processor_->MapBlock(GetRaw().block, logical, run, unwritten, *pathCache_);
    // Callers step forward by `run`; a 0 here would keep the loop in SetSize on the same block.
    if (run == 0) run = 1;
    return unwritten ? kNoBlock : physical;
}

uint64_t ExtfsInode::AllocateBlock(uint64_t logical, bool unwritten) {
    if (logical >= processor_->GetMaxBlocks()) RaiseFileError(WZT_SITE(11), Common::kErrorSeekFailed);
    uint32_t count = 0;
    const uint64_t physical = processor_->AllocateBlock(GetRawForWrite().block, logical, count, unwritten, *pathCache_);
    // `count` includes new map blocks, so one call can add more than 1. It is 0 when the block was
    // mapped already, and the inode's count then stays as it is.
    if (count > 0) SetBlockCount(GetBlockCount() + count);
    return physical;
}

// Allocates block by block while the physical addresses stay adjacent. If logical 10, 11 and 12
// land on 100, 101 and 205, the result is 100 with `run` 2; block 12 stays mapped to 205 and a
// later call for it finds it there.
uint64_t ExtfsInode::AllocateRun(uint64_t first, uint64_t count, uint64_t& run, bool unwritten) {
    if (count == 0) DataCorrupt(WZT_SITE(12));
    run = 0;
    uint64_t start = kNoBlock;
    try {
        for (uint64_t block = first; run < count; ++block) {
            const uint64_t physical = AllocateBlock(block, unwritten);
            if (start == kNoBlock) start = physical;
            else if (physical != start + run) break;
            ++run;
        }
    } catch (const Common::Error& error) {
        // A full disk ends the run early instead of failing: the caller gets what was obtained, or
        // kNoBlock with `run` 0 when there was nothing.
        if (error.GetCode() != Common::kErrorDiskFull) throw;
    }
    if (run == 0) start = kNoBlock;
    return start;
}

void ExtfsInode::FreeBlocks(uint64_t first, uint64_t count) {
    if (!HasDataBlocks()) DataCorrupt(WZT_SITE(13));
    const uint64_t end = CeilBlocks(GetSize(), driver_.GetBlockSize());
    // The first test catches a sum that wraps around 64 bits, the second a range that ends past
    // the file's size.
    if (first + count < first || first + count > end) DataCorrupt(WZT_SITE(14));
    // A range that reaches the end of the file is stretched to the end of the map, so blocks
    // allocated beyond the size go too.
    if (first + count == end) count = std::max(end, processor_->GetMaxBlocks()) - first;
    const uint64_t freed = processor_->FreeRange(GetRawForWrite().block, first, count, *pathCache_);
    const uint64_t held = GetBlockCount();
    SetBlockCount(freed > held ? 0 : held - freed);
}

// Growing allocates nothing: new blocks stay holes, and only blocks mapped already are zeroed.
// Shrinking frees whole blocks and leaves the tail of the last kept block, which is cleared here
// when the file grows again.
void ExtfsInode::SetSize(uint64_t size) {
    const uint64_t old = GetSize();
    if (size == old) return;
    const uint32_t blockSize = driver_.GetBlockSize();
    const uint64_t oldBlocks = CeilBlocks(old, blockSize);
    const uint64_t newBlocks = CeilBlocks(size, blockSize);
    const bool hasData = HasDataBlocks();
    if (size > old || !hasData) {
        if (size > old) {
            if (old % blockSize != 0) {
                const uint64_t physical = MapBlock(old / blockSize);
                if (physical != kNoBlock) {
                    CacheBlockRef block = driver_.GetBlock(physical);
                    block.PrepareWrite();
                    // With 4096-byte blocks and an old size of 5000, bytes 904 to 4095 of block 1
                    // are cleared, since they become readable with the larger size.
                    std::memset(block.Data() + old % blockSize, 0, blockSize - old % blockSize);
                    block.MarkDirty();
                }
            }
            // Blocks past the old size may be allocated in advance and hold old contents; holes
            // and unwritten runs need no zeroing.
            for (uint64_t logical = oldBlocks; logical < newBlocks;) {
                uint64_t run = 0;
                const uint64_t physical = MapBlockRun(logical, run);
                if (physical != kNoBlock) driver_.ZeroBlocks(physical, std::min(run, newBlocks - logical));
                logical += run;
            }
        }
    } else {
        // Has to come before SetSizeField, because FreeBlocks checks its range against the size
        // still stored in the inode.
        FreeBlocks(newBlocks, oldBlocks - newBlocks);
    }
    SetSizeField(size);
    const int64_t now = CurrentTimeMillis();
    SetModificationTime(now);
    SetAccessTime(now);
}

// Reads the target once and keeps it in linkTarget_. The returned pointer refers to that string,
// so WriteLinkTarget can invalidate it. Anything but a symbolic link gives null.
const char* ExtfsInode::ReadLinkTarget() {
    if (GetType() != kModeSymlink) return nullptr;
    if (linkTarget_.empty()) {
        const uint64_t size = GetSize();
        const uint32_t blockSize = driver_.GetBlockSize();
        if (size == 0 || size > blockSize) DataCorrupt(WZT_SITE(15));
        // The presence of data blocks, not the length, tells where the text is. A target of
        // exactly 60 bytes in the inode is therefore still read, although WriteLinkTarget puts
        // that length in a block.
        if (HasDataBlocks()) {
            const uint64_t physical = MapBlock(0);
            CacheBlockRef block = driver_.GetBlock(physical);
            linkTarget_.assign(reinterpret_cast<const char*>(block.Data()), size_t(size));
        } else {
            if (size > kBlockAreaSize) DataCorrupt(WZT_SITE(16));
            linkTarget_.assign(reinterpret_cast<const char*>(GetRaw().block), size_t(size));
        }
    }
    return linkTarget_.c_str();
}

void ExtfsInode::WriteLinkTarget(const std::string& text) {
    if (GetType() != kModeSymlink || text.empty()) DataCorrupt(WZT_SITE(17));
    const uint32_t blockSize = driver_.GetBlockSize();
    if (text.size() > blockSize) RaiseFileError(WZT_SITE(18), Common::kErrorCreateFailed);
    // Linux keeps a target in the inode only below 60 bytes (the area
    // then still ends with a 0); e2fsck takes a 60-byte one there as damage.
    if (text.size() < kBlockAreaSize) {
        // The old block is released while the area and the processor still describe it; the lines
        // below overwrite both.
        if (HasDataBlocks()) SetSize(0);
        InodeRecord& raw = GetRawForWrite();
        // The area now holds text, so the flag that declares an extent tree in it must go, and the
        // processor is chosen again to match.
        raw.flags = raw.flags & ~kInodeFlagExtents;
        processor_ = &driver_.GetLocationProcessor(raw.flags);
        std::memset(raw.block, 0, kBlockAreaSize);
        std::memcpy(raw.block, text.data(), text.size());
    } else {
        if (!HasDataBlocks()) {
            // A link without blocks may hold fast text in its area: the
            // map starts from an empty one of the inode's layout.
            processor_ = &driver_.GetLocationProcessor(GetRaw().flags);
            processor_->InitBlockArea(GetRawForWrite().block);
        }
        // Gives the existing block when the link has one, so a long target replaces another long
        // one in place.
        const uint64_t physical = AllocateBlock(0, false);
        CacheBlockRef block = driver_.GetBlock(physical, true);
        block.PrepareWrite();
        std::memset(block.Data(), 0, blockSize);
        std::memcpy(block.Data(), text.data(), text.size());
        block.MarkDirty();
    }
    // Keeps the cached text equal to the stored one, since ReadLinkTarget does not read again once
    // the string is filled.
    linkTarget_ = text;
    SetSizeField(text.size());
    const int64_t now = CurrentTimeMillis();
    SetModificationTime(now);
    SetAccessTime(now);
}

}  // namespace FsDriver::extfs
