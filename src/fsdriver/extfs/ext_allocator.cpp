// Next-fit block and inode allocators over the group bitmaps.
#define WZT_SOURCE_ID 0x00F50307

#include "fsdriver/extfs/ext_allocator.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_driver.h"

namespace FsDriver::extfs {

namespace {

// Hands out and takes back blocks and inodes by setting and clearing bits in per-group bitmaps.
// The base allocator keeps a rotor, the number where the next search starts, and one cached group
// bitmap with its free count; the block and inode allocators supply LoadBitmap and UpdateGroup.
// Allocate and Free both find the group, load its bitmap, change one bit between PrepareWrite and
// MarkDirty, then pass the new free count to UpdateGroup for the descriptor. A bitmap flagged as
// uninitialised is built in memory on first load. Inconsistent frees raise a corruption error
// through the helper below.
[[noreturn]] void AllocCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// Goes bit by bit so that an end inside a byte works and the bits after it are not counted.
uint32_t CountSetBits(const uint8_t* bytes, uint32_t end) {
    uint32_t count = 0;
    for (uint32_t bit = 0; bit < end; ++bit) count += TestBit(bytes, bit) ? 1 : 0;
    return count;
}

// First clear bit in [from, end), or end.
uint32_t FindClearBit(const uint8_t* bytes, uint32_t from, uint32_t end) {
    uint32_t bit = from;
    while (bit < end) {
        // Whole bytes are skipped only on a byte boundary with at least 8 bits left, so the search
        // cannot jump past end. With bytes FF FF FB, from 3 and end 24, bits 3 to 7 are tested
        // singly, the second byte is skipped, and 18 is returned.
        if (bit % 8 == 0 && end - bit >= 8 && bytes[bit / 8] == 0xFF) {
            bit += 8;
            continue;
        }
        if (!TestBit(bytes, bit)) return bit;
        ++bit;
    }
    return end;
}

}  // namespace

// Bits are numbered from the least significant end of each byte: bit 10 is mask 0x04 in byte 1.
bool TestBit(const uint8_t* bytes, uint64_t bit) { return (bytes[bit / 8] >> (bit % 8)) & 1; }
void SetBit(uint8_t* bytes, uint64_t bit) { bytes[bit / 8] = uint8_t(bytes[bit / 8] | (1u << (bit % 8))); }
void ClearBit(uint8_t* bytes, uint64_t bit) { bytes[bit / 8] = uint8_t(bytes[bit / 8] & ~(1u << (bit % 8))); }

// Object numbers run from first up to but not including total, and first is bit 0 of group 0. The
// search begins and wraps at rotorStart, which for inodes lies past the reserved ones.
ExtfsObjectAllocator::ExtfsObjectAllocator(uint32_t groups, uint32_t perGroup, uint64_t total, uint64_t first,
                                           uint64_t rotorStart)
    : perGroup_(perGroup), total_(total), first_(first), rotorStart_(rotorStart), rotor_(rotorStart) {}

// The last group may be short. With first 1, 8192 per group and total 20000, group 2 starts at
// 16385 and holds 3615 objects. The group must start below total, or the unsigned subtraction
// wraps.
uint32_t ExtfsObjectAllocator::ObjectsIn(uint32_t group) const {
    return uint32_t(std::min<uint64_t>(total_ - (first_ + uint64_t(group) * perGroup_), perGroup_));
}

CacheBlockRef& ExtfsObjectAllocator::GetGroupBitmap(uint32_t group) {
    if (cachedGroup_ == group && bitmap_) return bitmap_;
    // The cache is emptied before loading, so if LoadBitmap raises, no stale bitmap stays paired
    // with a group number; the all-ones value matches no 32-bit group.
    bitmap_.Reset();
    cachedGroup_ = ~uint64_t(0);
    bitmap_ = LoadBitmap(group);
    cachedGroup_ = group;
    // Counts over the full group size even for a short last group, so the bits past its end must
    // be set in the bitmap or they would count as free.
    cachedFree_ = perGroup_ - CountSetBits(bitmap_.Data(), perGroup_);
    return bitmap_;
}

uint64_t ExtfsObjectAllocator::Allocate(uint32_t kind) {
    if (exhausted_) RaiseFileError(WZT_SITE(1), Common::kErrorDiskFull);
    // The search ends where it began, or at total when it begins at rotorStart. With first and
    // rotorStart 1, 100 per group, total 301 and rotor 151, it tries 151 to 200, 201 to 300, wraps
    // to 1 to 100, then rescans group 1 from its first bit before giving up.
    const uint64_t stop = rotor_ == rotorStart_ ? total_ : rotor_;
    for (;;) {
        if (rotor_ >= total_) rotor_ = rotorStart_;
        const uint32_t group = uint32_t((rotor_ - first_) / perGroup_);
        const uint32_t bit = uint32_t((rotor_ - first_) % perGroup_);
        const uint32_t n = ObjectsIn(group);
        CacheBlockRef& bitmap = GetGroupBitmap(group);
        const uint32_t found = FindClearBit(bitmap.Data(), bit, n);
        if (found < n) {
            // Moves the rotor onto the object found; the return below hands out that number and
            // steps past it, so the next search starts just after.
            rotor_ += found - bit;
            bitmap.PrepareWrite();
            SetBit(bitmap.Data(), found);
            --cachedFree_;
            bitmap.MarkDirty();
            UpdateGroup(group, true, cachedFree_, found, kind);
            return rotor_++;
        }
        const uint64_t nextGroup = rotor_ + n - bit;
        // While stop is not above the rotor the search has yet to wrap, so reaching the end of a
        // group is no reason to stop. Once exhausted_ is set, later calls fail at once until Free
        // clears it.
        if (stop > rotor_ && nextGroup >= stop) {
            exhausted_ = true;
            RaiseFileError(WZT_SITE(2), Common::kErrorDiskFull);
        }
        rotor_ = nextGroup;
    }
}

void ExtfsObjectAllocator::Free(uint64_t object, uint32_t kind) {
    if (object < first_ || object >= total_) AllocCorrupt(WZT_SITE(3));
    const uint32_t group = uint32_t((object - first_) / perGroup_);
    const uint32_t bit = uint32_t((object - first_) % perGroup_);
    CacheBlockRef& bitmap = GetGroupBitmap(group);
    // A bit that is already clear means a double free or a damaged bitmap. Both checks come before
    // the first change, so a rejected call leaves the bitmap and the counts untouched.
    if (!TestBit(bitmap.Data(), bit)) AllocCorrupt(WZT_SITE(4));
    bitmap.PrepareWrite();
    ClearBit(bitmap.Data(), bit);
    ++cachedFree_;
    bitmap.MarkDirty();
    // Lets Allocate search again. The rotor is not moved back, so an object freed behind it is
    // reached only after the search wraps.
    exhausted_ = false;
    UpdateGroup(group, false, cachedFree_, bit, kind);
}

// ---- blocks --------------------------------------------------------------------------

ExtfsBlockAllocator::ExtfsBlockAllocator(ExtfsDriver& driver)
    : ExtfsObjectAllocator(driver.GetGroupCount(), driver.GetBlocksPerGroup(), driver.GetBlocksCount(),
                           driver.GetFirstDataBlock(), driver.GetFirstDataBlock()),
      driver_(driver) {}

void ExtfsBlockAllocator::Free(uint64_t object, uint32_t kind) {
    // When the driver defers the free, the bit stays set here and Allocate cannot hand the block
    // out in the meantime.
    if (driver_.DeferFree(true, object, kind)) return;
    ExtfsObjectAllocator::Free(object, kind);
    // Discard comes after the bitmap update, so a free rejected as corrupt discards nothing. The
    // argument is in sectors: block 100 at 8 sectors per block gives 800.
    driver_.DiscardBlock(object * driver_.SectorsPerBlock());
}

// A group whose bitmap was never written still holds its own metadata: the
// backup superblock with the descriptor table and the blocks reserved for
// its growth, and whatever bitmaps and inode tables (of any group, with
// flex_bg) lie inside it.  All of them are marked in use, as mke2fs counts
// them in the descriptor's free count.
void ExtfsBlockAllocator::MarkGroupMetadata(uint32_t group, uint8_t* bits) {
    const uint64_t start = driver_.GetGroupFirstBlock(group);
    const uint64_t end = start + std::min<uint64_t>(driver_.GetBlocksCount() - start, driver_.GetBlocksPerGroup());
    // Clips to this group, so callers may pass ranges that lie partly or wholly in other groups.
    auto mark = [&](uint64_t first, uint64_t count) {
        for (uint64_t b = first; b < first + count; ++b)
            if (b >= start && b < end) SetBit(bits, b - start);
    };
    const uint32_t perBlock = driver_.DescriptorsPerBlock();
    if (driver_.GroupHasSuperblock(group)) {
        mark(start, 1);
        // With meta_bg, only groups whose meta group number is below DescriptorBlocks() keep the
        // full descriptor table after the superblock.
        if (!(driver_.GetIncompatWord() & kIncompatMetaBg) || group / perBlock < driver_.DescriptorBlocks()) {
            // The middle part starts at superblock byte 136, so byte 206 is index 70. The count is
            // little-endian: bytes 00 01 give 256.
            const uint8_t* reservedField = driver_.Super().middle + (206 - 136);
            const uint32_t reservedGdt = uint32_t(reservedField[0]) | uint32_t(reservedField[1]) << 8;
            mark(start + 1, uint64_t(driver_.DescriptorBlocks()) + reservedGdt);
        }
    }
    if (driver_.GetIncompatWord() & kIncompatMetaBg) {
        const uint32_t inMeta = group % perBlock;
        const uint32_t metaGroup = group / perBlock;
        // A meta group keeps its descriptor block in its first, second and last group. With 64
        // descriptors per block, group 127 is index 63 of meta group 1, so it holds a copy, placed
        // after the superblock if there is one.
        if (metaGroup >= driver_.DescriptorBlocks() && (inMeta == 0 || inMeta == 1 || inMeta == perBlock - 1))
            mark(start + (driver_.GroupHasSuperblock(group) ? 1 : 0), 1);
    }
    for (uint32_t g = 0; g < driver_.GetGroupCount(); ++g) {
        mark(driver_.GetBlockBitmapBlock(g), 1);
        mark(driver_.GetInodeBitmapBlock(g), 1);
        mark(driver_.GetInodeTableBlock(g), driver_.GetInodeTableBlocks());
    }
}

CacheBlockRef ExtfsBlockAllocator::LoadBitmap(uint32_t group) {
    const GroupDescriptorRecord& d = driver_.GetGroupDescriptor(group);
    const uint64_t location = driver_.GetBlockBitmapBlock(group);
    if (driver_.HasGroupChecksums() && (d.flags & kGroupBlocksUninit)) {
        CacheBlockRef block = driver_.GetBlock(location, true);
        block.PrepareWrite();
        // Starts with everything in use, then clears only the blocks that exist. For a 4096-byte
        // block and a last group of 1000 blocks, bits 1000 to 32767 stay set, as the free count in
        // GetGroupBitmap requires.
        std::memset(block.Data(), 0xFF, driver_.GetBlockSize());
        const uint64_t start = driver_.GetGroupFirstBlock(group);
        const uint64_t inGroup = std::min<uint64_t>(driver_.GetBlocksCount() - start, driver_.GetBlocksPerGroup());
        for (uint64_t b = 0; b < inGroup; ++b) ClearBit(block.Data(), b);
        MarkGroupMetadata(group, block.Data());
        block.MarkDirty();
        GroupDescriptorRecord& w = driver_.GetGroupDescriptorForWrite(group);
        // The flag is dropped once the bitmap is complete, so later loads take the stored block
        // and do not rebuild it over new allocations.
        w.flags = uint16_t(w.flags & ~kGroupBlocksUninit);
        return block;
    }
    return driver_.GetBlock(location);
}

void ExtfsBlockAllocator::UpdateGroup(uint32_t group, bool, uint32_t freeInGroup, uint32_t, uint32_t) {
    GroupDescriptorRecord& d = driver_.GetGroupDescriptorForWrite(group);
    d.freeBlocksLo = uint16_t(freeInGroup);
    // The upper half exists only in descriptors of 64 bytes or more; a count of 0x12345 is stored
    // as 0x2345 and 0x1.
    if (driver_.Is64Bit() && driver_.GetDescriptorSize() >= 64) d.freeBlocksHi = uint16_t(freeInGroup >> 16);
}

// ---- inodes ----------------------------------------------------------------------------

ExtfsInodeAllocator::ExtfsInodeAllocator(ExtfsDriver& driver)
    : ExtfsObjectAllocator(driver.GetGroupCount(), driver.GetInodesPerGroup(), driver.GetInodeCount(), 0,
                           driver.GetReservedInodeCount()),
      driver_(driver) {}

void ExtfsInodeAllocator::Free(uint64_t object, uint32_t kind) {
    if (driver_.DeferFree(false, object, kind)) return;
    ExtfsObjectAllocator::Free(object, kind);
}

CacheBlockRef ExtfsInodeAllocator::LoadBitmap(uint32_t group) {
    const GroupDescriptorRecord& d = driver_.GetGroupDescriptor(group);
    const uint64_t location = driver_.GetInodeBitmapBlock(group);
    if (driver_.HasGroupChecksums() && (d.flags & kGroupInodesUninit)) {
        CacheBlockRef block = driver_.GetBlock(location, true);
        block.PrepareWrite();
        std::memset(block.Data(), 0xFF, driver_.GetBlockSize());
        // No metadata is marked here, unlike in the block bitmap, because inode numbers do not
        // overlap with the blocks that hold the tables.
        for (uint32_t b = 0; b < driver_.GetInodesPerGroup(); ++b) ClearBit(block.Data(), b);
        block.MarkDirty();
        GroupDescriptorRecord& w = driver_.GetGroupDescriptorForWrite(group);
        w.flags = uint16_t(w.flags & ~kGroupInodesUninit);
        // A group without any inode in use has its whole table unused; UpdateGroup lowers this
        // figure as inodes are allocated.
        w.itableUnusedLo = uint16_t(driver_.GetInodesPerGroup());
        if (driver_.Is64Bit() && driver_.GetDescriptorSize() >= 64) w.itableUnusedHi = uint16_t(driver_.GetInodesPerGroup() >> 16);
        return block;
    }
    return driver_.GetBlock(location);
}

void ExtfsInodeAllocator::UpdateGroup(uint32_t group, bool allocated, uint32_t freeInGroup, uint32_t bit,
                                      uint32_t kind) {
    GroupDescriptorRecord& d = driver_.GetGroupDescriptorForWrite(group);
    const bool wide = driver_.Is64Bit() && driver_.GetDescriptorSize() >= 64;
    d.freeInodesLo = uint16_t(freeInGroup);
    if (wide) d.freeInodesHi = uint16_t(freeInGroup >> 16);
    if (kind == kKindDirectory) {
        // Both halves are joined before the step so a carry survives: 0xFFFF plus one directory
        // becomes low 0 and high 1.
        uint32_t dirs = uint32_t(d.usedDirsLo) | (wide ? uint32_t(d.usedDirsHi) << 16 : 0);
        dirs = allocated ? dirs + 1 : dirs - 1;
        d.usedDirsLo = uint16_t(dirs);
        if (wide) d.usedDirsHi = uint16_t(dirs >> 16);
    }
    if (allocated && driver_.HasGroupChecksums()) {
        uint32_t unused = uint32_t(d.itableUnusedLo) | (wide ? uint32_t(d.itableUnusedHi) << 16 : 0);
        // Counts the inodes after this one in the table. With 8192 per group, bit 11 lowers the
        // unused tail to 8180; a later bit 5 would give 8186 and changes nothing. Frees do not
        // raise it again.
        const uint32_t left = driver_.GetInodesPerGroup() - bit - 1;
        if (left < unused) {
            unused = left;
            d.itableUnusedLo = uint16_t(unused);
            if (wide) d.itableUnusedHi = uint16_t(unused >> 16);
        }
    }
}

}  // namespace FsDriver::extfs
