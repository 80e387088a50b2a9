// ext2/3/4 volume: superblock checks and feature policy, label, space,
// dismount order and the opener of the volume probe.
#define WZT_SOURCE_ID 0x00F50302

#include "fsdriver/extfs/ext_driver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "fsdriver/extfs/ext_allocator.h"
#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/extfs/ext_mapping.h"
#include "resizer/ext/ext3_journal.h"
#include "resizer/resizer.h"

namespace FsDriver::extfs {

namespace {

// One WZT_SITE(n) supplies both site arguments. Neither helper returns, so GetName can end its
// default case without a return value.
[[noreturn]] void ExtCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }
[[noreturn]] void ExtUnsupported(uint32_t site1, uint32_t site2) {
    RaiseFileError(site1, site2, Common::kErrorNotSupported);
}

}  // namespace

// The filter is kept as a pointer, not copied, so the caller's array must outlive the driver. A
// null filter forces the bit count to zero, and IsInodeExcluded then returns before touching the
// pointer.
ExtfsDriver::ExtfsDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                         const uint8_t* filter, uint32_t filterBits)
    : FileSystemDriverPosix(device, volumeStart, sectorCount, cacheKey),
      filter_(filter),
      filterBits_(filter ? filterBits : 0),
      inodes_(*this) {
    readOnly_ = filterBits_ != 0;
    // A constructor that throws never gets its own destructor run, so the device swap made by
    // RecoverJournal has to be undone here.
    try {
        ReadSuperblock();
        LoadGroupDescriptors();
    } catch (...) {
        // A volume refused after its journal was read: the base part still
        // reaches the device while it is destroyed, so the view with the
        // journal applied goes first and the volume's own device is put back.
        DropJournalView();
        throw;
    }
}

ExtfsDriver::~ExtfsDriver() {
    try {
        Dismount();
    } catch (const Common::Error& error) {
        // Dismount raises to callers that ask for it; here the error is only
        // kept with the driver.
        RecordWriteError(error);
    }
    ClearDirectoryCache();
    try {
        inodes_.Clear();
    } catch (const Common::Error& error) {
        RecordWriteError(error);
    }
    blockAllocator_.reset();
    inodeAllocator_.reset();
    // Unchanged since the recovery: the journal stays as it is on disk.
    DropJournalView();
}

// The base gets its own device back before the view is deleted, so it never holds a pointer to a
// destroyed disk. Without a view this does nothing, which lets the failed mount, the destructor
// and SettleJournal all call it.
void ExtfsDriver::DropJournalView() {
    if (!remap_) return;
    ReplaceDevice(original_);
    remap_.reset();
}

void ExtfsDriver::RecoverJournal(uint32_t kindMask) {
    resizer::PartitionInfo info;
    info.disk = Device();
    info.startSector = VolumeStart();
    info.sectorCount = SectorCount();
    info.candidateKinds = kindMask;
    Common::Error error;
    uintptr_t value = 0;
    resizer::QueryProcessorValue(error, info, value);
    if (!error.IsEmpty()) RaiseFileError(WZT_SITE(34), Common::kErrorCorrupted, error);
    // Zero means there is no view to install: the driver stays on its own device and remap_ stays
    // empty, the case SettleJournal handles first.
    if (value == 0) return;
    // The value is a disk pointer carried as an integer; from here the driver owns that disk.
    remap_.reset(reinterpret_cast<Fdisk::SimpleDisk*>(value));
    // Saved before the swap, because Device() returns the view afterwards.
    original_ = Device();
    ReplaceDevice(remap_.get());
}

void ExtfsDriver::SettleJournal() {
    if (!remap_) {
        // Nothing was logged: the flag alone goes.
        recovered_ = false;
        superDirty_ = true;
        return;
    }
    // The cast is unchecked, so RecoverJournal must install nothing but an Ext3BlockRemapDisk. The
    // replay is a reference into that view and is dead once DropJournalView has run.
    const auto& replay = static_cast<resizer::Ext3BlockRemapDisk&>(*remap_).Replay();
    const uint32_t sectorSize = SectorSize();
    // Converts volume blocks to device sectors: with 4096-byte blocks and 512-byte sectors this is
    // 8, so block 10 goes to VolumeStart() + 80.
    const uint64_t perBlock = replay.blockSize / sectorSize;
    Fdisk::AlignedBuffer buffer(replay.blockSize, sectorSize);
    auto put = [&](uint64_t block, const std::vector<uint8_t>& bytes) {
        std::memcpy(buffer.Data(), bytes.data(), replay.blockSize);
        const uint64_t at = block * replay.blockSize;
        // True only for the block that contains the whole superblock. With the superblock at byte
        // 1024, that is block 1 for 1024-byte blocks and block 0 for larger ones.
        if (at <= kSuperblockOffset && kSuperblockOffset + kSuperblockSize <= at + replay.blockSize) {
            // A logged superblock goes home still marked as needing
            // recovery, whatever the image in the log says: the flag goes
            // only with the superblock written after the journal is empty.
            // (Volumes whose superblock carries a checksum are never
            // written by this driver.)
            SuperblockRecord home;
            std::memcpy(&home, buffer.Data() + (kSuperblockOffset - at), kSuperblockSize);
            home.featureIncompat = uint32_t(home.featureIncompat) | kIncompatRecover;
            std::memcpy(buffer.Data() + (kSuperblockOffset - at), &home, kSuperblockSize);
        }
        // Writes go to original_, since Device() is still the view with the journal applied.
        Common::Error error = original_->Io(Fdisk::kIoWrite, VolumeStart() + block * perBlock, buffer.Data(), perBlock);
        if (!error.IsEmpty()) RaiseFileError(WZT_SITE(35), Common::kErrorWriteFailed, error);
    };
    auto flush = [&] {
        Common::Error error = original_->Io(Fdisk::kIoFlush, 0, nullptr, 0);
        if (!error.IsEmpty()) RaiseFileError(WZT_SITE(36), Common::kErrorWriteFailed, error);
    };
    // Home first, then the emptied journal: a failure between the two
    // leaves a journal that replays the same blocks again.  Any failure
    // leaves the volume marked as needing recovery (the superblock in
    // memory is not marked changed before the end), so that the next mount
    // and the checkers replay the journal again.
    for (const auto& image : replay.images) put(image.first, image.second);
    // The order of the writes counts only once the device has stored them, so the home blocks are
    // flushed before the journal that could replay them is emptied.
    flush();
    put(replay.journalSuperblock, replay.emptiedSuperblock);
    flush();
    DropJournalView();
    recovered_ = false;
    // The copy in memory lost the recovery flag; it reaches the disk now.
    superDirty_ = true;
}

void ExtfsDriver::CopySuperblock() {
    const uint32_t sectorSize = SectorSize();
    // Covers the superblock with whole sectors. For bytes 1024 to 2047, 512-byte sectors give
    // first 2, count 2 and offset 0; 4096-byte sectors give first 0, count 1 and offset 1024.
    const uint64_t first = kSuperblockOffset / sectorSize;
    const uint64_t count = (kSuperblockOffset + kSuperblockSize - 1) / sectorSize - first + 1;
    CacheBlockRef block = GetBlocks(first, count);
    const uint64_t offset = kSuperblockOffset % sectorSize;
    if (block.ByteSize() < offset + kSuperblockSize) ExtCorrupt(WZT_SITE(1));
    std::memcpy(&super_, block.Data() + offset, kSuperblockSize);
}

// Checks the superblock and derives the geometry in one pass. The order matters: each divisor is
// proved non-zero and each shift count bounded before use, so a new check belongs ahead of the
// first line that relies on it.
void ExtfsDriver::ReadSuperblock() {
    CopySuperblock();
    if (super_.magic != kSuperMagic) ExtCorrupt(WZT_SITE(2));
    if (GetIncompatWord() & kIncompatRecover) {
        // The cached copy came from the volume's own device. It is dropped so that the second
        // CopySuperblock reads through the view and sees a superblock replayed from the journal.
        DiscardBlock(kSuperblockOffset / SectorSize());
        RecoverJournal(resizer::kKindExt3 | resizer::kKindExt4);
        CopySuperblock();
        if (super_.magic != kSuperMagic) ExtCorrupt(WZT_SITE(3));
        // The flag is cleared in memory only. recovered_ remembers it, and WriteSuperblock puts it
        // back on disk until the journal is settled.
        super_.featureIncompat = GetIncompatWord() & ~kIncompatRecover;
        recovered_ = true;
    }
    // Runs after the recovery, so the policy judges the replayed superblock and not the one it
    // replaces.
    CheckFeatures();
    const uint32_t logBlock = super_.logBlockSize;
    if (logBlock > 6) ExtCorrupt(WZT_SITE(4));
    // Any of these feature bits makes the volume Ext4, and so does a block size above 8 KiB:
    // logBlock 3 gives 13 and passes, logBlock 4 gives 14. Only then does the journal bit separate
    // Ext3 from Ext2.
    if ((GetRoCompatWord() & 0x78) || (GetIncompatWord() & 0x3C0) || logBlock + 10 > 13) kind_ = kVolumeExt4;
    else if (GetCompatWord() & kCompatHasJournal) kind_ = kVolumeExt3;
    else kind_ = kVolumeExt2;
    const uint32_t blockSize = 1024u << logBlock;
    // Also refuses blocks smaller than a sector (1024 % 4096 is 1024), so sectorsPerBlock_ is at
    // least 1 and can be divided by below.
    if (blockSize % SectorSize() != 0) ExtCorrupt(WZT_SITE(5));
    sectorsPerBlock_ = blockSize / SectorSize();
    blockCount_ = super_.blocksCountLo;
    if (Is64Bit()) blockCount_ |= uint64_t(uint32_t(super_.blocksCountHi)) << 32;
    // Dividing the sector count, instead of multiplying the block count, keeps a huge 64-bit block
    // count from overflowing the test.
    if (blockCount_ == 0 || blockCount_ > SectorCount() / sectorsPerBlock_) ExtCorrupt(WZT_SITE(6));
    if (Is64Bit()) {
        descriptorSize_ = super_.descSize;
        // The block size is a power of two, so the remainder test also limits descriptors to
        // powers of two. Without the 64-bit feature the base size stays in place.
        if (descriptorSize_ < 64 || descriptorSize_ > 1024 || blockSize % descriptorSize_ != 0) ExtCorrupt(WZT_SITE(7));
    }
    // Revision 0 has fixed values: the first ordinary inode is 11, leaving 10 reserved, and inodes
    // are 128 bytes.
    const uint32_t firstIno = super_.revLevel == 1 ? uint32_t(super_.firstIno) : 11u;
    if (firstIno < 11) ExtCorrupt(WZT_SITE(8));
    reservedInodes_ = firstIno - 1;
    blocksPerGroup_ = super_.blocksPerGroup;
    inodesPerGroup_ = super_.inodesPerGroup;
    // A group has one bitmap block for blocks and one for inodes, so neither count may exceed the
    // bits in a block: 32768 for 4096 bytes.
    if (blocksPerGroup_ == 0 || blocksPerGroup_ > blockSize * 8) ExtCorrupt(WZT_SITE(9));
    if (inodesPerGroup_ == 0 || inodesPerGroup_ > blockSize * 8) ExtCorrupt(WZT_SITE(10));
    inodeSize_ = super_.revLevel == 1 ? uint32_t(super_.inodeSize) : 128u;
    if (inodeSize_ < kInodeBaseSize || blockSize % inodeSize_ != 0) ExtCorrupt(WZT_SITE(11));
    if (GetRoCompatWord() & kRoCompatExtraIsize) {
        if (super_.minExtraIsize > super_.wantExtraIsize) ExtCorrupt(WZT_SITE(12));
        if (uint32_t(super_.wantExtraIsize) + kInodeBaseSize > inodeSize_) ExtCorrupt(WZT_SITE(13));
    }
    inodesPerBlock_ = blockSize / inodeSize_;
    // The inode table must fill whole blocks. With 4096-byte blocks and 256-byte inodes, 16 fit in
    // a block, and 8192 inodes per group need 512 blocks.
    if (inodesPerGroup_ % inodesPerBlock_ != 0) ExtCorrupt(WZT_SITE(14));
    inodeTableBlocks_ = inodesPerGroup_ / inodesPerBlock_;
    if (inodeTableBlocks_ == 0) ExtCorrupt(WZT_SITE(15));
    // Counts in 512-byte units whatever the device's sector size: logBlock 2 gives 3, and 512 << 3
    // is 4096.
    sectorShift_ = logBlock + 1;
    firstDataBlock_ = super_.firstDataBlock;
    if (firstDataBlock_ >= blockCount_) ExtCorrupt(WZT_SITE(16));
    // Rounds up so that a short last group counts: 100000 blocks from block 0 with 32768 per group
    // give 99999 / 32768 + 1 = 4. The check above keeps the subtraction from going below zero.
    groupCount_ = uint32_t((blockCount_ - firstDataBlock_ - 1) / blocksPerGroup_ + 1);
    inodeCount_ = super_.inodesCount;
    if (uint64_t(inodesPerGroup_) * groupCount_ != inodeCount_ || reservedInodes_ >= inodeCount_)
        ExtCorrupt(WZT_SITE(17));
    const uint32_t perBlock = blockSize / descriptorSize_;
    descriptorBlocks_ = (groupCount_ - 1) / perBlock + 1;
    // With this feature only the first firstMetaBg descriptor blocks follow the superblock, so the
    // computed count serves as the upper bound and is then replaced.
    if (GetIncompatWord() & kIncompatMetaBg) {
        if (super_.firstMetaBg > descriptorBlocks_) ExtCorrupt(WZT_SITE(18));
        descriptorBlocks_ = super_.firstMetaBg;
    }
    // A volume smaller than one group is bounded by its own blocks. The descriptor blocks and the
    // inode table with 4 extra blocks are each held against the limit, not their sum.
    const uint64_t limit = std::min<uint64_t>(blockCount_ - firstDataBlock_, blocksPerGroup_);
    if (std::max<uint64_t>(descriptorBlocks_, uint64_t(inodeTableBlocks_) + 4) >= limit) ExtCorrupt(WZT_SITE(19));
    if ((GetIncompatWord() & kIncompatFlexBg) && super_.logGroupsPerFlex >= 32) ExtCorrupt(WZT_SITE(20));
    // These layouts are refused as unsupported, not as damaged: clusters must equal blocks, and
    // the first data block must be 1 for 1024-byte blocks and 0 otherwise.
    if (firstDataBlock_ != (blockSize == 1024 ? 1u : 0u) || super_.logClusterSize != super_.logBlockSize ||
        super_.clustersPerGroup != super_.blocksPerGroup)
        ExtUnsupported(WZT_SITE(21));
    freeInodes_ = super_.freeInodes;
    if (freeInodes_ > inodeCount_ - reservedInodes_) ExtCorrupt(WZT_SITE(22));
    freeBlocks_ = super_.freeBlocksLo;
    if (Is64Bit()) freeBlocks_ |= uint64_t(uint32_t(super_.freeBlocksHi)) << 32;
    if (freeBlocks_ >= blockCount_) ExtCorrupt(WZT_SITE(23));
    uint64_t reserved = super_.reservedBlocksLo;
    if (Is64Bit()) reserved |= uint64_t(uint32_t(super_.reservedBlocksHi)) << 32;
    if (reserved >= blockCount_) ExtCorrupt(WZT_SITE(24));
    label_ = BytesToWide(std::string(reinterpret_cast<const char*>(super_.volumeName), sizeof(super_.volumeName)));
}

// Unknown incompatible features refuse the volume, while read-only-compatible ones outside the
// writable set only make it read-only. readOnly_ is never cleared here, so a filter's choice
// stands.
void ExtfsDriver::CheckFeatures() {
    if (GetIncompatWord() & ~kIncompatKnown) ExtUnsupported(WZT_SITE(25));
    if (super_.revLevel > 1) ExtUnsupported(WZT_SITE(26));
    if (super_.creatorOs != 0) ExtUnsupported(WZT_SITE(27));
    if (GetRoCompatWord() & ~kRoCompatWritable) readOnly_ = true;
}

// The superblock's value was checked at mount to fit in an inode together with the base part.
uint32_t ExtfsDriver::GetNewInodeExtraSize() const {
    if (kind_ != kVolumeExt4) return 0;
    if (GetRoCompatWord() & kRoCompatExtraIsize) return super_.wantExtraIsize;
    return 28;
}

// A newly set bit changes only the superblock in memory and reaches the disk with the next
// WriteSuperblock. On false nothing has changed, and the caller must do without the feature.
bool ExtfsDriver::EnsureRoCompatBit(uint32_t bit) {
    if (GetRoCompatWord() & bit) return true;
    if (bit == kRoCompatLargeFile ||
        (kind_ == kVolumeExt4 && (bit == kRoCompatHugeFile || bit == kRoCompatDirNlink))) {
        super_.featureRoCompat = GetRoCompatWord() | bit;
        superDirty_ = true;
        return true;
    }
    return false;
}

bool ExtfsDriver::IsInodeExcluded(uint32_t index) const {
    if (filterBits_ == 0) return false;
    // Indices past the end of the filter are excluded. Inside it a set bit admits the inode: index
    // 10 is bit 2 of byte 1.
    if (index >= filterBits_) return true;
    return !((filter_[index / 8] >> (index % 8)) & 1);
}

// Each strategy is created on first use and then shared by all inodes, so the returned reference
// lives as long as the driver.
InodeLocationProcessor& ExtfsDriver::GetLocationProcessor(uint32_t inodeFlags) {
    if (inodeFlags & kInodeFlagExtents) {
        if (!HasExtents()) ExtCorrupt(WZT_SITE(28));
        if (!extents_) extents_ = std::make_unique<ExtentsLocationProcessor>(*this);
        return *extents_;
    }
    if (!legacy_) legacy_ = std::make_unique<LegacyLocationProcessor>(*this);
    return *legacy_;
}

ExtfsInodeAllocator& ExtfsDriver::GetInodeAllocator() {
    if (readOnly_) RaiseFileError(WZT_SITE(29), Common::kErrorReadOnly);
    if (!inodeAllocator_) inodeAllocator_ = std::make_unique<ExtfsInodeAllocator>(*this);
    return *inodeAllocator_;
}

ExtfsBlockAllocator& ExtfsDriver::GetBlockAllocator() {
    if (readOnly_) RaiseFileError(WZT_SITE(30), Common::kErrorReadOnly);
    if (!blockAllocator_) blockAllocator_ = std::make_unique<ExtfsBlockAllocator>(*this);
    return *blockAllocator_;
}

// The read-only check comes first, so a recovered read-only volume is refused before SettleJournal
// writes anything. Settling clears recovered_, so later calls skip it.
void ExtfsDriver::CommitOverlay() {
    if (readOnly_) RaiseFileError(WZT_SITE(31), Common::kErrorReadOnly);
    if (recovered_) SettleJournal();
    FileSystemDriverPosix::CommitOverlay();
}

// All results are in bytes. Blocks reserved in the superblock are not taken off, so available
// equals free.
void ExtfsDriver::GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) {
    total = blockCount_ * sectorsPerBlock_ * SectorSize();
    free = freeBlocks_ * sectorsPerBlock_ * SectorSize();
    available = free;
}

// Orders zero-terminated names by UTF-16 code unit, with no case folding or locale: "File" sorts
// before "file" because 0x46 is less than 0x66.
int ExtfsDriver::CompareNames(const void* first, const void* second) {
    const auto* a = static_cast<const char16_t*>(first);
    const auto* b = static_cast<const char16_t*>(second);
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

DirectoryObject* ExtfsDriver::OpenDirectory(uint32_t id) { return new ExtfsDirectory(*this, id); }

const char* ExtfsDriver::GetName() {
    switch (kind_) {
    case kVolumeExt4: return "Ext4";
    case kVolumeExt3: return "Ext3";
    case kVolumeExt2: return "Ext2";
    default: ExtCorrupt(WZT_SITE(32));
    }
}

void ExtfsDriver::Dismount() {
    // Data, directory, extent and bitmap blocks reach the disk before the
    // inodes that map and count them.
    FlushBlocksOnce();
    inodes_.FlushAll();
    WriteGroupDescriptors();
    // WriteSuperblock only changes the cached block, so the base Dismount has to follow it.
    if (superDirty_) WriteSuperblock();
    FileSystemDriverPosix::Dismount();
}

void ExtfsDriver::WriteBack() {
    FlushBlocksOnce();
    inodes_.FlushAll();
    WriteGroupDescriptors();
    if (superDirty_) WriteSuperblock();
    // Pushes out what the steps above left in the cache, such as the superblock block that was
    // only marked dirty.
    FlushBlocksOnce();
}

// On false no scope is open and the allocator has to carry out the free itself.
bool ExtfsDriver::DeferFree(bool block, uint64_t object, uint32_t kind) {
    if (!deferringFrees_) return false;
    deferredFrees_.push_back(DeferredFree{block, object, kind});
    return true;
}

// outermost_ is taken from the flag before the body sets it, so a nested scope sees true and
// leaves both the flag and the list alone.
ExtfsDriver::FreesAfterWriteBack::FreesAfterWriteBack(ExtfsDriver& driver)
    : driver_(driver), outermost_(!driver.deferringFrees_) {
    driver_.deferringFrees_ = true;
}

// After a completed Finish the list is already empty. If Finish was skipped or WriteBack raised,
// the queued frees are dropped here.
ExtfsDriver::FreesAfterWriteBack::~FreesAfterWriteBack() {
    if (!outermost_) return;
    driver_.deferringFrees_ = false;
    driver_.deferredFrees_.clear();
}

void ExtfsDriver::FreesAfterWriteBack::Finish() {
    if (!outermost_) return;
    if (driver_.deferredFrees_.empty()) {
        driver_.deferringFrees_ = false;
        return;
    }
    driver_.WriteBack();
    // Must be off before the loop, or the allocators' calls to DeferFree would queue the same
    // frees again.
    driver_.deferringFrees_ = false;
    const std::vector<DeferredFree> frees = std::move(driver_.deferredFrees_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    driver_.deferredFrees_.clear();
    for (const DeferredFree& free : frees) {
        if (free.block) driver_.GetBlockAllocator().Free(free.object, free.kind);
        else driver_.GetInodeAllocator().Free(free.object, free.kind);
    }
}

// The free totals are summed afresh from the group descriptors, so those must be up to date first.
// Each count is split into 16-bit halves: low 5 and high 1 make 65541.
void ExtfsDriver::WriteSuperblock() {
    uint64_t freeInodes = 0;
    uint64_t freeBlocks = 0;
    for (uint32_t g = 0; g < groupCount_; ++g) {
        const GroupDescriptorRecord& d = GetGroupDescriptor(g);
        freeInodes += d.freeInodesLo;
        freeBlocks += d.freeBlocksLo;
        if (Is64Bit()) {
            freeInodes += uint64_t(d.freeInodesHi) << 16;
            freeBlocks += uint64_t(d.freeBlocksHi) << 16;
        }
    }
    super_.freeInodes = uint32_t(freeInodes);
    super_.freeBlocksLo = uint32_t(freeBlocks);
    if (Is64Bit()) super_.freeBlocksHi = uint32_t(freeBlocks >> 32);
    const uint32_t sectorSize = SectorSize();
    const uint64_t first = kSuperblockOffset / sectorSize;
    const uint64_t count = (kSuperblockOffset + kSuperblockSize - 1) / sectorSize - first + 1;
    CacheBlockRef block = GetBlocks(first, count);
    const uint64_t offset = kSuperblockOffset % sectorSize;
    if (block.ByteSize() < offset + kSuperblockSize) ExtCorrupt(WZT_SITE(33));
    block.PrepareWrite();
    // The recovery flag is added to a copy, so super_ keeps it cleared for the time after the
    // journal is settled.
    SuperblockRecord written = super_;
    // A journal not yet settled keeps the volume marked for recovery.
    if (recovered_) written.featureIncompat = GetIncompatWord() | kIncompatRecover;
    std::memcpy(block.Data() + offset, &written, kSuperblockSize);
    block.MarkDirty();
    // Cleared last, so an error raised above leaves the superblock due for another attempt.
    superDirty_ = false;
}

void ExtfsDriver::OnWriteFailure() {
    if (errorsMarked_) return;
    // Set before any device access, so a further failure returns at once and the marking is tried
    // only once.
    errorsMarked_ = true;
    constexpr uint8_t kStateErrors = 2;
    // The copy in memory is marked too, or a later WriteSuperblock would wipe the mark from the
    // disk. The word is little-endian, so its low byte is state[0].
    super_.state[0] = uint8_t(super_.state[0] | kStateErrors);
    superDirty_ = true;
    // Now, past the cache: only the state word changes in the superblock
    // the disk holds, so nothing the cache has not yet written is shown.
    // Best effort: a device that takes no more writes keeps the old word.
    const uint32_t sectorSize = SectorSize();
    const uint64_t first = kSuperblockOffset / sectorSize;
    const uint64_t count = (kSuperblockOffset + kSuperblockSize - 1) / sectorSize - first + 1;
    Fdisk::AlignedBuffer buffer(size_t(count * sectorSize), sectorSize);
    uint8_t* bytes = static_cast<uint8_t*>(buffer.Data());
    if (!Device()->Io(Fdisk::kIoRead, VolumeStart() + first, bytes, count).IsEmpty()) return;
    uint8_t* state = bytes + kSuperblockOffset % sectorSize + offsetof(SuperblockRecord, state);
    state[0] = uint8_t(state[0] | kStateErrors);
    // The failure that called this is the one reported.
    Common::DropError(Device()->Io(Fdisk::kIoWrite, VolumeStart() + first, bytes, count));
}

// The first sector goes unused because the constructor reads the superblock itself. Only
// Common::Error turns into null; other exceptions, such as a failed allocation, reach the caller.
// A returned driver belongs to the caller.
FileSystemDriver* OpenExtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                  uint32_t cacheKey, const void* /*firstSector*/, const uint8_t* filter,
                                  uint32_t filterBits) {
    ExtfsDriver* driver = nullptr;
    try {
        driver = new ExtfsDriver(device, volumeStart, sectorCount, cacheKey, filter, filterBits);
    } catch (const Common::Error& error) {
        // A volume that is not ext, or one refused, is simply not ours: the
        // probe goes on with the next driver.
        Common::DropError(error);
        return nullptr;
    }
    return driver;
}

}  // namespace FsDriver::extfs
