// ext2/3/4 block groups: the descriptor table with its checksums and
// write-back, group geometry, inode location and block-level access.
#define WZT_SOURCE_ID 0x00F50303

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_driver.h"

namespace FsDriver::extfs {

namespace {

// Both site values come from one WZT_SITE(n) argument at the call, so each failed test below keeps
// its own number in the raised error.
[[noreturn]] void GroupCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// 0 and 1 count as powers of every base.
bool IsPowerOf(uint32_t n, uint32_t base) {
    // Divides out the base until 1 is left: with base 3, 9 goes 3, 1 and passes, while 15 goes to
    // 5, leaves remainder 2 and fails.
    while (n > 1) {
        if (n % base != 0) return false;
        n /= base;
    }
    return true;
}

}  // namespace

// Fills descriptors_ in two passes: first the contiguous table behind the superblock's block, then
// one block for each further run of DescriptorsPerBlock() groups. The two checks at the end need
// the complete table, so they must stay behind both passes.
void ExtfsDriver::LoadGroupDescriptors() {
    const uint32_t blockSize = GetBlockSize();
    const uint64_t tableBytes = uint64_t(groupCount_) * descriptorSize_;
    // The spare record at the end keeps the cast in GetGroupDescriptor inside the buffer for the
    // last group, even when descriptorSize_ is smaller than the struct.
    descriptors_.assign(size_t(tableBytes) + sizeof(GroupDescriptorRecord), 0);
    dirtyGroups_.assign(groupCount_, false);
    for (uint32_t i = 0; i < descriptorBlocks_; ++i) {
        const uint64_t offset = uint64_t(i) * blockSize;
        // descriptorBlocks_ may cover more than the groups need. Stopping here also keeps
        // tableBytes - offset below from wrapping.
        if (offset >= tableBytes) break;
        CacheBlockRef block = GetBlock(uint64_t(firstDataBlock_) + 1 + i);
        std::memcpy(descriptors_.data() + offset, block.Data(), size_t(std::min<uint64_t>(tableBytes - offset, blockSize)));
    }
    const uint32_t perBlock = DescriptorsPerBlock();
    // With 64 descriptors per block and descriptorBlocks_ 2, this pass starts at group 128. For
    // 200 groups it copies 64 descriptors, then the 8 from group 192 on. The 64-bit counter keeps
    // the product and the last step from wrapping.
    for (uint64_t g = uint64_t(descriptorBlocks_) * perBlock; g < groupCount_; g += perBlock) {
        CacheBlockRef block = GetBlock(DescriptorBlockOf(uint32_t(g)));
        const uint64_t n = std::min<uint64_t>(perBlock, groupCount_ - g);
        std::memcpy(descriptors_.data() + g * descriptorSize_, block.Data(), size_t(n * descriptorSize_));
    }
    VerifyGroupChecksums();
    CheckGroupLocations();
}

void ExtfsDriver::VerifyGroupChecksums() {
    if (!HasGroupChecksums()) return;
    for (uint32_t g = 0; g < groupCount_; ++g) {
        const uint8_t* d = descriptors_.data() + size_t(g) * descriptorSize_;
        if (GetGroupDescriptor(g).checksum != GroupDescriptorChecksum(g, d)) GroupCorrupt(WZT_SITE(1));
    }
}

// Bitmaps and inode tables must lie inside the volume's data area, as the
// kernel demands at mount; otherwise the allocators and inode lookups would
// read or change blocks that belong to nobody.
void ExtfsDriver::CheckGroupLocations() {
    for (uint32_t g = 0; g < groupCount_; ++g) {
        const uint64_t blockBitmap = GetBlockBitmapBlock(g);
        const uint64_t inodeBitmap = GetInodeBitmapBlock(g);
        const uint64_t table = GetInodeTableBlock(g);
        if (blockBitmap < firstDataBlock_ || blockBitmap >= blockCount_) GroupCorrupt(WZT_SITE(2));
        if (inodeBitmap < firstDataBlock_ || inodeBitmap >= blockCount_) GroupCorrupt(WZT_SITE(3));
        // The start is tested before the subtraction, so blockCount_ - table cannot wrap. With
        // 1000 blocks and a 16-block table, 984 is the last start accepted.
        if (table < firstDataBlock_ || table >= blockCount_ || blockCount_ - table < inodeTableBlocks_)
            GroupCorrupt(WZT_SITE(4));
    }
}

const GroupDescriptorRecord& ExtfsDriver::GetGroupDescriptor(uint32_t group) const {
    if (group >= groupCount_) GroupCorrupt(WZT_SITE(5));
    return *reinterpret_cast<const GroupDescriptorRecord*>(descriptors_.data() + size_t(group) * descriptorSize_);
}

// Marks the group and the superblock dirty before the caller changes anything. The stored checksum
// goes stale with the change and is renewed only in WriteGroupDescriptors.
GroupDescriptorRecord& ExtfsDriver::GetGroupDescriptorForWrite(uint32_t group) {
    if (group >= groupCount_) GroupCorrupt(WZT_SITE(6));
    dirtyGroups_[group] = true;
    superDirty_ = true;
    return *reinterpret_cast<GroupDescriptorRecord*>(descriptors_.data() + size_t(group) * descriptorSize_);
}

// Chains one CRC over the volume UUID, the group number in little-endian order and the descriptor
// without its checksum field. The number ties a descriptor to its place, so one copied to another
// group's slot does not match.
uint16_t ExtfsDriver::GroupDescriptorChecksum(uint32_t group, const uint8_t* descriptor) const {
    uint16_t crc = Crc16(0xFFFF, super_.uuid, sizeof(super_.uuid));
    const uint8_t number[4] = {uint8_t(group), uint8_t(group >> 8), uint8_t(group >> 16), uint8_t(group >> 24)};
    crc = Crc16(crc, number, sizeof(number));
    // Stops just before the checksum field, so the result is the same whatever value is stored
    // there. That lets loading and write-back use the same function.
    crc = Crc16(crc, descriptor, offsetof(GroupDescriptorRecord, checksum));
    if (descriptorSize_ > kGroupDescriptorBaseSize)
        crc = Crc16(crc, descriptor + kGroupDescriptorBaseSize, descriptorSize_ - kGroupDescriptorBaseSize);
    return crc;
}

// Must agree with both passes of LoadGroupDescriptors. With firstDataBlock_ 1 and 32 per block,
// group 70 in the contiguous table is in block 1 + 2 + 1 = 4. Beyond that table, group 100 belongs
// to the run starting at 96, whose descriptor block is the first of group 96, or the second if a
// superblock copy sits there.
uint64_t ExtfsDriver::DescriptorBlockOf(uint32_t group) const {
    const uint32_t perBlock = DescriptorsPerBlock();
    if (uint64_t(group) < uint64_t(descriptorBlocks_) * perBlock) return uint64_t(firstDataBlock_) + group / perBlock + 1;
    const uint32_t metaGroup = group / perBlock * perBlock;
    return GetGroupFirstBlock(metaGroup) + (GroupHasSuperblock(metaGroup) ? 1 : 0);
}

void ExtfsDriver::WriteGroupDescriptors() {
    for (uint32_t g = 0; g < groupCount_; ++g) {
        if (!dirtyGroups_[g]) continue;
        GroupDescriptorRecord& d = GetGroupDescriptorForWrite(g);
        d.checksum = GroupDescriptorChecksum(g, reinterpret_cast<const uint8_t*>(&d));
        CacheBlockRef block = GetBlock(DescriptorBlockOf(g));
        block.PrepareWrite();
        std::memcpy(block.Data() + size_t(g % DescriptorsPerBlock()) * descriptorSize_, &d, descriptorSize_);
        block.MarkDirty();
        // Cleared last, since GetGroupDescriptorForWrite above sets the mark again, and so that a
        // group whose block could not be fetched stays dirty for the next call.
        dirtyGroups_[g] = false;
    }
}

// With the sparse flag, copies sit in groups 0 and 1 and the powers of 3, 5 and 7, such as 9, 25,
// 27 and 49. DescriptorBlockOf depends on this to skip the copy.
bool ExtfsDriver::GroupHasSuperblock(uint32_t group) const {
    if (!(GetRoCompatWord() & kRoCompatSparseSuper)) return true;
    return group <= 1 || IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

uint64_t ExtfsDriver::GetBlockBitmapBlock(uint32_t group) const {
    const GroupDescriptorRecord& d = GetGroupDescriptor(group);
    // The high half counts only on 64-bit volumes. In a table of short descriptors the bytes at
    // its offset already belong to the next group.
    return uint64_t(uint32_t(d.blockBitmapLo)) | (Is64Bit() ? uint64_t(uint32_t(d.blockBitmapHi)) << 32 : 0);
}

uint64_t ExtfsDriver::GetInodeBitmapBlock(uint32_t group) const {
    const GroupDescriptorRecord& d = GetGroupDescriptor(group);
    return uint64_t(uint32_t(d.inodeBitmapLo)) | (Is64Bit() ? uint64_t(uint32_t(d.inodeBitmapHi)) << 32 : 0);
}

uint64_t ExtfsDriver::GetInodeTableBlock(uint32_t group) const {
    const GroupDescriptorRecord& d = GetGroupDescriptor(group);
    return uint64_t(uint32_t(d.inodeTableLo)) | (Is64Bit() ? uint64_t(uint32_t(d.inodeTableHi)) << 32 : 0);
}

// The index is zero-based. With 8192 inodes per group, 16 per block and 256-byte inodes, index
// 8210 is entry 18 of group 1: second block of the table, offset 2 * 256 = 512.
CacheBlockRef ExtfsDriver::LocateInode(uint32_t index, uint32_t& offset) {
    if (index >= inodeCount_) GroupCorrupt(WZT_SITE(7));
    if (IsInodeExcluded(index)) GroupCorrupt(WZT_SITE(8));
    const uint32_t group = index / inodesPerGroup_;
    const uint32_t inGroup = index % inodesPerGroup_;
    const uint64_t block = GetInodeTableBlock(group) + inGroup / inodesPerBlock_;
    // Taking the remainder of the whole index works only while inodesPerGroup_ is a multiple of
    // inodesPerBlock_.
    offset = (index % inodesPerBlock_) * inodeSize_;
    return GetBlock(block);
}

CacheBlockRef ExtfsDriver::GetBlock(uint64_t block, bool noRead) {
    if (block >= blockCount_) GroupCorrupt(WZT_SITE(9));
    return GetBlocks(block * sectorsPerBlock_, sectorsPerBlock_, noRead);
}

void ExtfsDriver::CheckBlockRange(uint64_t first, uint64_t count) const {
    // The first test catches a sum that wraps past 64 bits. A range ending exactly at blockCount_
    // passes.
    if (first + count < first || first + count > blockCount_) GroupCorrupt(WZT_SITE(10));
}

void ExtfsDriver::ReadBlocks(void* buffer, uint64_t first, uint64_t count) {
    CheckBlockRange(first, count);
    ReadSectors(buffer, first * sectorsPerBlock_, count * sectorsPerBlock_, sectorsPerBlock_, 0);
}

void ExtfsDriver::WriteBlocks(const void* buffer, uint64_t first, uint64_t count) {
    // Sector-aligned buffers go straight to the sectors; others are copied block by block through
    // the cache.
    if (reinterpret_cast<uintptr_t>(buffer) % SectorSize() == 0) {
        WriteBlocksDirect(buffer, first, count);
        return;
    }
    CheckBlockRange(first, count);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const uint32_t blockSize = GetBlockSize();
    for (uint64_t i = 0; i < count; ++i) {
        // The whole block is overwritten, so its old contents need not be read.
        CacheBlockRef block = GetBlock(first + i, true);
        block.PrepareWrite();
        std::memcpy(block.Data(), bytes + i * blockSize, blockSize);
        block.MarkDirty();
    }
}

void ExtfsDriver::WriteBlocksDirect(const void* buffer, uint64_t first, uint64_t count) {
    if (readOnly_) RaiseFileError(WZT_SITE(11), Common::kErrorReadOnly);
    if (reinterpret_cast<uintptr_t>(buffer) % SectorSize() != 0) RaiseFileError(WZT_SITE(12), Common::kErrorWriteFailed);
    CheckBlockRange(first, count);
    if (!IsModified()) CommitOverlay();
    WriteSectors(buffer, first * sectorsPerBlock_, count * sectorsPerBlock_);
}

void ExtfsDriver::ZeroBlocks(uint64_t first, uint64_t count) {
    // Checks the whole range up front, so a bad one raises before the first chunk is zeroed.
    CheckBlockRange(first, count);
    constexpr size_t kZeroBytes = 131072;
    std::vector<uint8_t> zeros(kZeroBytes, 0);
    const uint32_t sectorSize = SectorSize();
    const uintptr_t address = reinterpret_cast<uintptr_t>(zeros.data());
    // Moves to the first sector-aligned byte, as WriteBlocksDirect demands. With 512-byte sectors,
    // an address 16 past a boundary gives skip 496, and 31 blocks of 4096 fit in the rest. The
    // outer remainder turns a full sector into 0 for an aligned address. A block must fit behind
    // skip, or chunk would be 0 and the loop would not advance.
    const size_t skip = (sectorSize - address % sectorSize) % sectorSize;
    const uint64_t chunk = (kZeroBytes - skip) / GetBlockSize();
    while (count) {
        const uint64_t n = std::min(chunk, count);
        WriteBlocksDirect(zeros.data() + skip, first, n);
        first += n;
        count -= n;
    }
}

}  // namespace FsDriver::extfs
