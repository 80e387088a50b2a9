// Reads a JFS superblock, derives the block layout from it, moves the counters to and from a
// partition-info record, rewrites the label and hands out the used-block bitmap. ReadSuperblock
// must run first, because the other disk accesses use the page and block sizes it sets.
// ReadControlStructures then fills the counters from the disk's own maps, from an earlier record
// or by the full check. GetBitmap starts that check itself when the control structures have not
// been read.
#define WZT_SOURCE_ID 0x00F70301
#include "resizer/jfs/jfs.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "resizer/jfs/jfs_layout.h"
#include "resizer/request.h"

namespace resizer {

namespace {

// Copies the bytes instead of casting the pointer, so the page buffer need not be aligned for the
// structure.
jfs::Superblock JfsSuperblock(const uint8_t* page) {
    jfs::Superblock superblock;
    std::memcpy(&superblock, page, sizeof superblock);
    return superblock;
}

// Serves for both sector and block sizes. Each is a power of two, so dividing a block size by a
// sector size no larger than it leaves no remainder.
bool IsJfsBlockSize(uint32_t bytes) { return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096; }

// Where the JFS entries beyond the generic fields travel in the record's
// kind data: the sectors-per-512 value, the journal length, the data
// blocks and the directory pages.
constexpr size_t kInfoSectorsPer512 = 0;
// The entries lie eight bytes apart. GetPartitionInfo and TakeInfoEntries both use these offsets,
// so a change here changes both sides of the record.
constexpr size_t kInfoJournalLength = 8;
constexpr size_t kInfoDataBlocks = 16;
constexpr size_t kInfoDirectoryPages = 24;

}  // namespace

FSProcessor* CreateJFSProcessor() { return new JFSProcessor; }

void RegisterJFSProcessor() { RegisterProcessorFactory(kJfsKind, CreateJFSProcessor); }

JFSProcessor::JFSProcessor() : usedPair(&BlockBitmap, &BlockBitmap2) {}

JFSProcessor::~JFSProcessor() = default;

// Until the magic number matches, a failure is InvalidFileSystem, meaning the partition is not
// JFS. After that the volume counts as JFS, and failures report an unsupported or inconsistent
// superblock instead.
void JFSProcessor::ReadSuperblock() {
    if (!IsJfsBlockSize(sectorSize)) RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    pageSectors = jfs::kPageBytes / sectorSize;
    // A partition too short to hold the superblock holds no JFS: detection
    // goes on to the next kind.
    if (fsSectors < (jfs::kSuperblockByte + jfs::kPageBytes) / sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 15, kErrInvalidFormat, "Invalid format");
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    ReadSectors(jfs::kSuperblockByte / sectorSize, pageSectors, page.Data());
    const jfs::Superblock sb = JfsSuperblock(page.Data());
    if (sb.magic != jfs::kMagic) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    if (sb.version > 2)
        RESIZER_THROW_KIND(ErrorInSuperblock, 3, kErrUnsupportedVersion, "Unsupported filesystem version");
    // A volume without the inline-log flag is refused, since the checks below expect the journal
    // inside the partition, right after the fsck area.
    if (!(sb.flags & jfs::kFlagInlineLog))
        RESIZER_THROW_KIND(ErrorInSuperblock, 4, kErrUnsupportedVersion, "Unsupported filesystem version");
    if (sb.physicalBlockSize != sectorSize) RESIZER_INTERNAL(5, "invalid sector size in JFS superblock");
    const uint32_t blockBytes = sb.blockSize;
    if (!IsJfsBlockSize(blockBytes) || blockBytes < sectorSize)
        RESIZER_INTERNAL(6, "invalid block size in JFS superblock");
    sectorsPerBlock = blockBytes / sectorSize;
    // The superblock gives its size in sectors: with 4096-byte blocks on 512-byte sectors, 8000 of
    // them make 1000 blocks.
    blockCount = uint32_t(sb.size.Get()) / sectorsPerBlock;
    blocksPerPage = jfs::kPageBytes / blockBytes;
    // The offset is summed in bytes, in 64 bits, before it is divided into blocks. It grows with
    // the block count through the number of block map pages.
    fixedExtentBlock = uint32_t((81920 + (uint64_t(jfs::BlockMapPages(blockCount)) + 2) * jfs::kPageBytes) / blockBytes);
    // The fixed extent takes 24576 bytes, which is 6 blocks of 4096 bytes or 48 of 512.
    firstDataBlock = fixedExtentBlock + 24576 / blockBytes;
    agSize = sb.agSize;
    const uint32_t groupPages = agSize / jfs::kBlocksPerDmap;
    // The mask test passes a power of two: 8 & 7 is 0, while 6 & 5 is 4. Zero is tested first
    // because agSize is the divisor in the last condition.
    if (agSize == 0 || (groupPages & (groupPages - 1)) != 0 || blockCount / agSize >= 128)
        RESIZER_INTERNAL(7, "invalid alloc-group size in JFS superblock");
    superblockState = sb.state;
    superblockBlock = uint32_t(jfs::kSuperblockByte / blockBytes);
    journalStart = uint32_t(sb.log.Address());
    journalLength = sb.log.Length();
    fsckStart = uint32_t(sb.fsckArea.Address());
    fsckLength = sb.fsckArea.Length();
    // Summed in 64 bits so that large lengths cannot wrap and slip past the size check.
    const uint64_t spanned = uint64_t(blockCount) + fsckLength + journalLength;
    // Every block number, the journal's included, must fit in 32 bits.
    if (spanned * sectorsPerBlock > sectorCount || spanned > 0xFFFFFFFFu)
        RESIZER_THROW_KIND(ErrorInSuperblock, 8, kErrInvalidPartitionSize, "Invalid partition size");
    // The fsck area must start right at the block count and the journal right behind it: with 1000
    // blocks and an fsck area of 50, they start at blocks 1000 and 1050.
    if (fsckStart != blockCount || uint64_t(journalStart) != uint64_t(blockCount) + fsckLength)
        RESIZER_INTERNAL(9, "invalid journal or fsck position");
    // The fixed metadata must fit below the block count, or the maps read
    // later would start beyond the aggregate.
    if (firstDataBlock > blockCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 10, kErrInvalidPartitionSize, "Invalid partition size");
    // A 512-byte sector gives 1; a larger sector gives 0, as no whole one fits in 512 bytes.
    sectorsPer512 = uint16_t(sectorSize <= 512 ? 512 / sectorSize : 0);
    blockSize512 = sectorsPerBlock * sectorSize / 512;
    std::memcpy(volumeId, sb.uuid, sizeof volumeId);
    StoreVolumeLabel(volumeLabel, reinterpret_cast<const uint8_t*>(sb.label), jfs::kLabelBytes);
}


void JFSProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    PutLe32(out->kindData + kInfoSectorsPer512, sectorsPer512);
    out->inodeCount = backedInodes;
    out->inodeSize = jfs::kInodeBytes;
    out->freeInodeCount = freeBackedInodes;
    // The order of these eight must match the list in TakeInfoEntries, or a record read back would
    // put directories into links and the like.
    const uint32_t counters[8] = {regularFiles, directories, linkTotal, symlinks,
                                  blockDevices, charDevices, sockets,   fifos};
    for (int i = 0; i < 8; ++i) out->kindValues[i] = counters[i];
    PutLe64(out->kindData + kInfoJournalLength, journalLength);
    PutLe64(out->kindData + kInfoDataBlocks, dataBlocks);
    PutLe64(out->kindData + kInfoDirectoryPages, directoryPages);
}

void JFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    TakeInfoEntries(*info);
}

// Shared by SetPartitionInfo and the shortcut in ReadControlStructures that reuses an earlier
// record. It reverses what GetPartitionInfo stores, narrowing the wider values to 32 bits.
void JFSProcessor::TakeInfoEntries(const PartitionInfo& info) {
    sectorsPer512 = uint16_t(GetLe32(info.kindData + kInfoSectorsPer512));
    backedInodes = uint32_t(info.inodeCount);
    freeBackedInodes = uint32_t(info.freeInodeCount);
    uint32_t* counters[8] = {&regularFiles, &directories, &linkTotal, &symlinks,
                             &blockDevices, &charDevices, &sockets,   &fifos};
    for (int i = 0; i < 8; ++i) *counters[i] = uint32_t(info.kindValues[i]);
    journalLength = uint32_t(GetLe64(info.kindData + kInfoJournalLength));
    dataBlocks = uint32_t(GetLe64(info.kindData + kInfoDataBlocks));
    directoryPages = uint32_t(GetLe64(info.kindData + kInfoDirectoryPages));
}

void JFSProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (!params || !params->setVolumeLabel) return;
    ResetCancelFlag();
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    // Both superblock copies get the label, the primary first. Each page is read, changed in two
    // fields and written back whole, so its other contents survive.
    for (uint64_t byte : {jfs::kSuperblockByte, jfs::kSecondarySuperblockByte}) {
        ReadSectors(byte / sectorSize, pageSectors, page.Data());
        // The short name and the full label are both made from the same text, each cut to its own
        // field length.
        EncodeVolumeLabel(page.Data() + offsetof(jfs::Superblock, shortName), volumeLabel, jfs::kShortNameBytes);
        EncodeVolumeLabel(page.Data() + offsetof(jfs::Superblock, label), volumeLabel, jfs::kLabelBytes);
        WriteSectors(byte / sectorSize, pageSectors, page.Data());
    }
}

// A block is used if either bitmap marks it. The union is built inside BlockBitmap and then
// swapped into `out`, so the processor gives up its own merged map instead of copying it.
void JFSProcessor::GetBitmap(Bitmap* out) {
    if (!controlRead) CheckControlStructures();
    // The two maps may differ in length, so the merge stops at the shorter one.
    const uint32_t bits = std::min(BlockBitmap.Bits(), BlockBitmap2.Bits());
    const size_t bytes = size_t(bits) / 8;
    uint8_t* merged = BlockBitmap.Data();
    const uint8_t* tree = BlockBitmap2.Data();
    for (size_t i = 0; i < bytes; ++i) merged[i] = uint8_t(merged[i] | tree[i]);
    // Takes the last bits that fill no whole byte: with 1003 bits, 125 bytes cover 1000 and this
    // loop does 1000 to 1002.
    for (uint32_t i = uint32_t(bytes) * 8; i < bits; ++i)
        if (BlockBitmap2.Test(i)) BlockBitmap.Set(i, true);
    BlockBitmap.Swap(*out);
}

void JFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* previous) {
    // The quick path, which wins even when an earlier record is given. It trusts the totals stored
    // on the disk and does not count files, directories or links.
    if (mode & 1) {
        ReadDiskBlockMap(diskBlockMap);
        // Set bits are used blocks. The count stops at the end of the map when that is shorter
        // than the volume.
        freeBlocks = blockCount - CountBits(diskBlockMap.Data(), 0, std::min(blockCount, diskBlockMap.Bits()));
        // The helper's answer is in blocks, while the minimum size is kept in sectors.
        minimumSectors = uint64_t(CountUsedAndTail(diskBlockMap)) * sectorsPerBlock;
        SectorBuffer page(jfs::kPageBytes, sectorSize);
        ReadSectors(jfs::kAggregateInodeMapByte / sectorSize, pageSectors, page.Data());
        backedInodes = GetLe32(page.Data() + 8);
        freeBackedInodes = GetLe32(page.Data() + 12);
        return;
    }
    // An earlier record already has the results, so the disk is not read again.
    if (previous) {
        freeBlocks = uint32_t(previous->freeBlocks);
        totalFileBytes = previous->totalFileBytes;
        minimumSectors = previous->minimumSectors;
        TakeInfoEntries(*previous);
        return;
    }
    CheckControlStructures();
}

}  // namespace resizer
