// Reads, checks, formats and resizes ReiserFS volumes. ReadSuperblock sets the geometry that the
// later steps compute with; after it ReadJournal, ReadBitmaps and WalkTree each run the step
// before them and record it in readState, and blocks are fetched through the journal map so that
// logged copies win. For a resize, CalculateParameters runs on the target and leaves matching
// overlap fields in source and target; Resize then passes control to the source's RelocateTo,
// which moves blocks by RemapBlock and writes the superblock last. Format writes a new volume from
// the layout that CalculateParameters chose without a source.
#define WZT_SOURCE_ID 0x00F7010F
#include "resizer/reiserfs/reiserfs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/guid.h"
#include "resizer/chunks.h"
#include "resizer/request.h"
#include "resizer/writers.h"

namespace resizer {

namespace {

// Byte offset of the superblock whatever the block size, so its block number is 65536 / block
// size: 16 with 4096-byte blocks, 128 with 512-byte ones.
constexpr uint32_t kSuperblockBytes = 65536;
// An earlier place for the superblock; it is read only to choose which error to report.
constexpr uint32_t kOldSuperblockBytes = 8192;
// Both lengths mark where the array of 32-bit map entries starts in the superblock's block, so
// they also bound how many entries fit: (4096 - 204) / 4 = 973.
constexpr uint32_t kNewSuperblockLength = 204;
constexpr uint32_t kOldSuperblockLength = 76;

FSProcessor* CreateReiserFSProcessor() { return new ReiserFSProcessor; }

// A tree node that breaks the node layout or points where it must not.
class CorruptNodeError : public Error {
public:
    using Error::Error;
};

// Has its own error type so that ReadAndRemapBlocks can catch exactly this failure and let read
// errors and the rest pass through.
[[noreturn]] void NodeCorrupted() { RESIZER_THROW_KIND(CorruptNodeError, 23, kErrNodeCorrupted, "Node corrupted"); }
[[noreturn]] void BitmapCorrupted() {
    RESIZER_THROW(24, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
}

// The longest transaction a new journal takes, as the peer tools write it:
// 1024 blocks, scaled down with blocks smaller than 4096 bytes, and never
// more than half the journal.  The kernel takes a non-zero length only
// with a batch limit beside it (900 blocks per 1024 of the length) and a
// commit age (30 seconds), as those tools write them too.
uint32_t NewJournalTransactionLimit(uint32_t blockBytes, uint32_t journalBlocks) {
    // 4096-byte blocks with 8192 journal blocks give min(1024, 1024, 4096) = 1024; 1024-byte
    // blocks give 256; a 512-block journal also caps the limit at 256.
    return std::min({1024u, blockBytes / 4, journalBlocks / 2});
}
constexpr uint32_t kNewJournalCommitAge = 30;

}  // namespace

void RegisterReiserFSProcessor() { RegisterProcessorFactory(2, CreateReiserFSProcessor); }

// Both the size stored in a superblock and the size asked for in a format must pass this list. The
// halving loop in CalculateParameters starts from a listed size and stops at 512, so it stays
// within the list.
bool ReiserFSProcessor::IsValidBlockSize(uint32_t bytes) {
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096 || bytes == 8192;
}

ReiserFSProcessor::ReiserFSProcessor() = default;

// Does not return: it is called once the superblock at 64 KiB has been ruled out, and looks at 8
// KiB only to tell an unsupported ReiserFS volume from something that is not ReiserFS.
void ReiserFSProcessor::CheckOldSuperblock() {
    if (sectorSize == 0 || kOldSuperblockBytes % sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    uint64_t first = kOldSuperblockBytes / sectorSize;
    uint32_t count = (kOldSuperblockLength - 1) / sectorSize + 1;
    // The read below must stay inside the volume, so a volume that ends before these sectors is
    // refused first.
    if (fsSectors < first + count) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    SectorBuffer buffer(size_t(count) * sectorSize, sectorSize);
    ReadSectors(first, count, buffer.Data());
    const uint8_t* b = buffer.Data();
    // The magic is accepted at either of two offsets, and a hit changes only the error that is
    // thrown.
    if (std::memcmp(b + 52, "ReIsErFs", 8) == 0 || std::memcmp(b + 20, "ReIsErFs", 8) == 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 3, kErrUnsupportedVersion, "Unsupported filesystem version");
    RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
}

// Fills the geometry fields step by step, and each check makes the arithmetic after it valid, so
// the order of the checks matters. Free count, root, label and id are provisional: ReadJournal
// replaces them when a newer superblock is logged.
void ReiserFSProcessor::ReadSuperblock() {
    if (sectorSize == 0 || kSuperblockBytes % sectorSize) CheckOldSuperblock();
    // With 512-byte sectors this is sector 128, and one sector holds all 204 bytes; the division
    // is exact because the sector size was tested above.
    const uint64_t at = kSuperblockBytes / sectorSize;
    const uint32_t count = (kNewSuperblockLength - 1) / sectorSize + 1;
    if (fsSectors < at + count) CheckOldSuperblock();
    SectorBuffer buffer(size_t(count) * sectorSize, sectorSize);
    ReadSectors(at, count, buffer.Data());
    const uint8_t* sb = buffer.Data();
    const uint16_t version = GetLe16(sb + 72);
    // Cleared first because only one of the branches below sets it, and the object may have held
    // another volume's value.
    oldFormat = 0;
    // Comparing 8 bytes is enough to keep the magics apart: the seventh character is F here and a
    // digit in the other two.
    if (std::memcmp(sb + 52, "ReIsErFs", 8) == 0) {
        if (version != 0) RESIZER_THROW_KIND(InvalidFileSystem, 5, kErrInvalidFormat, "Invalid format");
        oldFormat = 1;
    } else if (std::memcmp(sb + 52, "ReIsEr3Fs", 9) == 0) {
        RESIZER_THROW_KIND(ErrorInSuperblock, 6, kErrUnsupportedVersion, "Unsupported filesystem version");
    } else if (std::memcmp(sb + 52, "ReIsEr2Fs", 9) != 0) {
        CheckOldSuperblock();
    } else if (version != 2 && version != 0) {
        RESIZER_THROW_KIND(ErrorInSuperblock, 7, kErrUnsupportedVersion, "Unsupported filesystem version");
    }
    const uint32_t bytes = GetLe16(sb + 44);
    // A block must be a whole number of sectors, since all later reads and writes are counted in
    // sectors.
    if (!IsValidBlockSize(bytes) || bytes % sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 8, kErrInvalidFormat, "Invalid format");
    sectorsPerBlock = bytes / sectorSize;
    superblockBlock = uint32_t(at / sectorsPerBlock);
    // One bitmap block has a bit for each block of its group: 32768 blocks with 4096-byte blocks.
    const uint32_t perBitmap = 8 * bytes;   // Q
    const uint32_t journalFirst = GetLe32(sb + 12);
    const uint32_t mapLimit = (bytes - (oldFormat ? kOldSuperblockLength : kNewSuperblockLength)) / 4;
    const uint32_t mapMax = GetLe16(sb + 46), mapCurrent = GetLe16(sb + 48);
    // The rest of the code computes the journal start as superblock + 2, with the first bitmap
    // block between them, so any other placement is refused here.
    if (journalFirst != superblockBlock + 2 || mapMax > mapLimit || mapCurrent > mapMax)
        RESIZER_THROW_KIND(InvalidFileSystem, 9, kErrInvalidFormat, "Invalid format");
    const uint32_t blocks = GetLe32(sb + 0);
    journalSize = GetLe32(sb + 20);
    // The order of the tests prevents wrap-around: the first one fails for zero blocks, which
    // makes both the subtraction and blocks - 1 valid in the tests after it.
    if (journalFirst >= blocks || journalSize >= blocks - journalFirst ||
        GetLe16(sb + 70) != (blocks - 1) / perBitmap + 1)
        RESIZER_THROW_KIND(InvalidFileSystem, 10, kErrInvalidFormat, "Invalid format");
    blockCount = blocks;
    // The extra 1 is the journal header block behind the journal. With 4096-byte blocks and 8192
    // journal blocks this is 18 + 8192 + 1 = 8211.
    firstAfterJournal = journalFirst + journalSize + 1;
    rootBlock = GetLe32(sb + 8);
    const uint32_t free = GetLe32(sb + 4);
    const uint32_t bitmaps = (blocks - 1) / perBitmap + 1;   // ceil(blocks / Q)
    // The fixed area must fit in the first bitmap group, which lets ReadBitmaps check it in group
    // 0 alone. The root may lie neither in that area nor on the first block of a group, where a
    // bitmap block stands.
    if (firstAfterJournal > perBitmap || rootBlock < firstAfterJournal || rootBlock >= blocks ||
        rootBlock % perBitmap == 0 || free >= blocks - bitmaps)
        RESIZER_THROW_KIND(InvalidFileSystem, 11, kErrInvalidFormat, "Invalid format");
    freeBlocks = free;
    if (sectorCount / sectorsPerBlock < blocks)
        RESIZER_THROW_KIND(ErrorInSuperblock, 12, kErrInvalidPartitionSize, "Invalid partition size");
    // From here on the volume's length is what the superblock says, cut to whole blocks, and not
    // the length of the partition.
    fsSectors = uint64_t(blocks) * sectorsPerBlock;
    if (oldFormat) {
        std::memset(volumeId, 0, sizeof volumeId);
    } else {
        const uint8_t* label = sb + 100;
        // The label need not be terminated when it fills all 16 bytes, so the scan stops at a zero
        // byte or at 16.
        size_t n = 0;
        while (n < 16 && label[n]) ++n;
        StoreVolumeLabel(volumeLabel, label, n);
        std::memcpy(volumeId, sb + 84, sizeof volumeId);
    }
}

// The buffer must hold two blocks: the description goes into the first and the commit block into
// the second, where ReplayTransaction finds them afterwards. A transaction counts only if both
// agree on id and length. `broken` carries the id of one whose commit did not match from call to
// call, so that any with a higher id is refused too.
bool ReiserFSProcessor::CheckTransaction(uint8_t* buffer, uint32_t block, uint32_t& broken, uint32_t minimumMount) {
    const uint32_t bytes = BlockBytes32();
    const uint32_t journal = superblockBlock + 2;
    ReadSectors(uint64_t(block) * sectorsPerBlock, sectorsPerBlock, buffer);
    const uint32_t id = GetLe32(buffer), length = GetLe32(buffer + 4), mount = GetLe32(buffer + 8);
    // What one description and one commit block can name.
    const uint32_t perBlock = (bytes - 24) / 4;
    if (length == 0 || std::memcmp(buffer + bytes - 12, "ReIsErLB", 8) != 0) return false;
    // The limit of two blocks' worth of numbers keeps ReplayTransaction's reads inside the
    // description and commit blocks even if the logged length is damaged.
    if ((broken != 0 && id > broken) || mount < minimumMount || length > maxTransaction || length > 2 * perBlock)
        return false;
    const uint32_t d = block - journal;
    // The journal is a ring. With 8192 blocks, a description at offset 8190 and length 3, the
    // copies lie at 8191, 0 and 1, and the commit block at (8190 + 3 + 1) % 8192 = 2.
    const uint32_t commit = journal + uint32_t((uint64_t(d) + length + 1) % journalSize);
    ReadSectors(uint64_t(commit) * sectorsPerBlock, sectorsPerBlock, buffer + bytes);
    if (GetLe32(buffer + bytes) == id && GetLe32(buffer + bytes + 4) == length) return true;
    broken = id;
    return false;
}

// Adds one transaction to the map, or returns false where the replay should end. The mount must
// match exactly here, while CheckTransaction only asks for a minimum.
bool ReiserFSProcessor::ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t firstId, uint32_t mount) {
    uint32_t broken = 0;
    if (!CheckTransaction(buffer, block, broken, mount)) return false;
    const uint32_t bytes = BlockBytes32();
    const uint32_t id = GetLe32(buffer), length = GetLe32(buffer + 4);
    if (id < firstId || GetLe32(buffer + 8) != mount) return false;
    const uint32_t journal = superblockBlock + 2;
    const uint32_t perBlock = (bytes - 24) / 4;
    const uint32_t d = block - journal;
    for (uint32_t k = 0; k < length; ++k) {
        // The numbers start at byte 12 of the description and go on at byte 8 of the commit block:
        // with 4096-byte blocks, k = 1017 is the last one in the first block and k = 1018 the
        // first in the second.
        uint32_t real = k < perBlock ? GetLe32(buffer + 12 + 4 * k) : GetLe32(buffer + bytes + 8 + 4 * (k - perBlock));
        // A home address beyond the volume, in the journal or on its header block would make
        // FlushJournal destroy data, so the whole read fails instead of skipping the entry.
        if (real >= blockCount || (real >= journal && real <= journal + journalSize))
            RESIZER_THROW(19, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
        // Transactions arrive in ascending id order, so for a block logged more than once the
        // newest copy is added last.
        journalMap.Add(real, journal + uint32_t((uint64_t(d) + 1 + k) % journalSize), false);
    }
    // Steps over the description, the copies and the commit block: offset 8190 with length 3 in a
    // journal of 8192 gives 3.
    nextDescription = uint32_t((uint64_t(d) + length + 2) % journalSize);
    lastTransaction = id;
    return true;
}

// Finds the first transaction to replay, either from the journal header or by scanning the
// journal, then follows the chain while each next one is valid and newer. Only the map in memory
// changes; the disk is written by FlushJournal.
void ReiserFSProcessor::ReadJournal() {
    if (readState >= 1) return;
    const uint32_t bytes = BlockBytes32();
    const uint32_t journal = superblockBlock + 2;
    // Two blocks, because CheckTransaction keeps description and commit block side by side.
    SectorBuffer buffer(size_t(2) * bytes, sectorSize);
    uint8_t* b = buffer.Data();
    journalMap.Clear();
    ReadSectors(uint64_t(journal + journalSize) * sectorsPerBlock, sectorsPerBlock, b);
    maxTransaction = GetLe32(b + 24) ? GetLe32(b + 24) : 1024;
    uint32_t start = kNone32, firstId = 0, mount = 9;
    const uint32_t lastFlushed = GetLe32(b), unflushed = GetLe32(b + 4);
    // The header is believed only if it names a transaction id and an offset inside the journal
    // other than 0; otherwise the journal is searched.
    if (unflushed != 0 && unflushed < journalSize && lastFlushed != 0) {
        nextDescription = unflushed;
        lastTransaction = lastFlushed;
        start = journal + unflushed;
        firstId = lastFlushed + 1;
        mount = GetLe32(b + 8);
        uint32_t broken = 0;
        // With no valid transaction at the place the header names, everything is already home;
        // firstId = 0 is the sign for nothing to replay.
        if (!CheckTransaction(b, start, broken, 0)) firstId = 0;
    } else {
        uint32_t broken = 0;
        for (uint32_t p = journal; p < journal + journalSize;) {
            // A description may begin at any block, so after a miss the scan moves on by just one.
            if (!CheckTransaction(b, p, broken, mount)) {
                ++p;
                continue;
            }
            const uint32_t id = GetLe32(b), length = GetLe32(b + 4), hitMount = GetLe32(b + 8);
            // Ids, not positions, give the age, because the ring may have wrapped: the lowest id
            // found becomes the start.
            if (start == kNone32 || id < firstId) {
                start = p;
                firstId = id;
            }
            if (hitMount > mount) mount = hitMount;
            // The blocks of a transaction just found are jumped over, so that logged data is not
            // taken for a description. One that runs past the end of the ring ends the scan.
            p += std::min(length + 2, journal + journalSize - p);
        }
    }
    if (firstId != 0) {
        // Each transaction must be newer than the one before, and the
        // replay stops once it has gone round the whole journal.
        uint64_t covered = 0;
        uint32_t block = start, minimumId = firstId;
        while (ReplayTransaction(b, block, minimumId, mount)) {
            // ReplayTransaction has left the description in the buffer, so its length can still be
            // read here.
            covered += uint64_t(GetLe32(b + 4)) + 2;
            block = journal + nextDescription;
            // Id 0xFFFFFFFF has to end the loop because adding 1 would give a minimum of 0, which
            // any old transaction would meet.
            if (block == start || covered >= journalSize || lastTransaction == 0xFFFFFFFFu) break;
            minimumId = lastTransaction + 1;
        }
    }
    nextMount = mount + 1;
    journalMap.Commit();
    // Runs before readState is raised: if the logged superblock is refused, the journal does not
    // count as read and the next call starts again from an empty map.
    CheckLoggedSuperblock();
    readState = 1;
}

// Applies the tests of ReadSuperblock to the logged copy, but against the geometry already in use.
// Block size, block count and journal size must be unchanged; only root, free count, label and id
// may be new.
void ReiserFSProcessor::CheckLoggedSuperblock() {
    uint32_t target = 0;
    bool escaped = false;
    // With no logged copy, the superblock that ReadSuperblock took from its home block stands.
    if (journalMap.Lookup(superblockBlock, &target, &escaped) != superblockBlock) return;
    const uint32_t bytes = BlockBytes32();
    SectorBuffer buffer(bytes, sectorSize);
    ReadBlocksThroughJournal(superblockBlock, 1, buffer.Data());
    const uint8_t* sb = buffer.Data();
    const uint16_t version = GetLe16(sb + 72);
    const uint32_t perBitmap = 8 * bytes;
    bool good = oldFormat ? std::memcmp(sb + 52, "ReIsErFs", 8) == 0 && version == 0
                          : std::memcmp(sb + 52, "ReIsEr2Fs", 9) == 0 && (version == 2 || version == 0);
    const uint32_t mapLimit = (bytes - (oldFormat ? kOldSuperblockLength : kNewSuperblockLength)) / 4;
    const uint32_t blocks = GetLe32(sb), root = GetLe32(sb + 8), free = GetLe32(sb + 4);
    const uint32_t bitmaps = blockCount ? (blockCount - 1) / perBitmap + 1 : 0;
    good = good && GetLe16(sb + 44) == bytes && GetLe32(sb + 12) == superblockBlock + 2 &&
           GetLe16(sb + 46) <= mapLimit && GetLe16(sb + 48) <= GetLe16(sb + 46) && blocks == blockCount &&
           GetLe32(sb + 20) == journalSize && GetLe16(sb + 70) == bitmaps && root >= firstAfterJournal &&
           root < blockCount && root % perBitmap != 0 && free < blockCount - bitmaps;
    if (!good) RESIZER_THROW(20, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
    if (!oldFormat) {
        const uint8_t* label = sb + 100;
        size_t n = 0;
        while (n < 16 && label[n]) ++n;
        StoreVolumeLabel(volumeLabel, label, n);
        std::memcpy(volumeId, sb + 84, sizeof volumeId);
    }
    // Taken over only after all tests have passed, so a refused copy does not change the root or
    // the free count.
    rootBlock = root;
    freeBlocks = free;
}

// Joins neighbouring blocks that are not logged into one read and fetches logged ones singly, each
// at its own place in the buffer. For blocks 100 to 104 with 102 logged it reads 100-101, then the
// journal copy of 102, then 103-104. It does not load the journal itself: before ReadJournal has
// run, the map knows no copies.
void ReiserFSProcessor::ReadBlocksThroughJournal(uint32_t first, uint32_t count, uint8_t* buffer) {
    const uint32_t bytes = BlockBytes32();
    uint32_t runStart = first;
    auto flush = [&](uint32_t end) {
        if (end > runStart)
            ReadSectors(uint64_t(runStart) * sectorsPerBlock, (end - runStart) * sectorsPerBlock,
                        buffer + size_t(runStart - first) * bytes);
    };
    for (uint32_t block = first; block < first + count; ++block) {
        uint32_t target = 0;
        bool escaped = false;
        if (journalMap.Lookup(block, &target, &escaped) != block) continue;
        flush(block);
        ReadSectors(uint64_t(target) * sectorsPerBlock, sectorsPerBlock, buffer + size_t(block - first) * bytes);
        runStart = block + 1;
    }
    // Reads the last run, which no logged block has closed.
    flush(first + count);
}

void ReiserFSProcessor::FlushJournal() {
    ReadJournal();
    // With nothing logged the disk is left untouched, the journal header included.
    if (journalMap.Count() == 0) return;
    const uint32_t bytes = BlockBytes32();
    NumberArray logged;
    journalMap.ExportBlocks(logged);
    // Limits the buffer to about 16 MiB: 16777216 / 4100 = 4092 blocks of 4096 bytes. The minimum
    // of 1 keeps the loop below moving.
    const uint32_t batch = std::max<uint32_t>(1, std::min(logged.Count(), 16777216u / (bytes + 4)));
    SectorBuffer buffer(size_t(batch) * bytes, sectorSize);
    std::vector<uint32_t> blocks(batch);
    for (uint32_t i = 0; i < logged.Count(); i += batch) {
        const uint32_t n = std::min(batch, logged.Count() - i);
        for (uint32_t j = 0; j < n; ++j) {
            blocks[j] = logged.Get(i + j);
            ReadBlocksThroughJournal(blocks[j], 1, buffer.Data() + size_t(j) * bytes);
        }
        WriteBlocks(blocks.data(), n, buffer.Data());
    }
    // The loop above needs the map to find the copies. Once they are home the map must go, or
    // later reads would still be sent to the journal.
    journalMap.Clear();
    const uint64_t header = uint64_t(superblockBlock + 2 + journalSize) * sectorsPerBlock;
    // The header changes only after the blocks have been written home; until then the old header
    // still leads to the same transactions and a stopped flush can be repeated. Reading it first
    // keeps its other fields, such as the transaction limit at byte 24.
    ReadSectors(header, sectorsPerBlock, buffer.Data());
    PutLe32(buffer.Data(), lastTransaction);
    PutLe32(buffer.Data() + 4, nextDescription);
    PutLe32(buffer.Data() + 8, nextMount);
    WriteSectors(header, sectorsPerBlock, buffer.Data());
}

void ReiserFSProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (!params || !params->setVolumeLabel || oldFormat) return;
    ResetCancelFlag();
    // A logged superblock would come back at the next mount over the
    // label written home: the journal goes home first (reading it takes
    // the logged label, so the new one is taken after).
    FlushJournal();
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    const uint32_t bytes = BlockBytes32();
    SectorBuffer buffer(bytes, sectorSize);
    // The map is empty after the flush, so this read and the write below both address the home
    // block. Reading the whole block keeps everything but the label.
    ReadBlocksThroughJournal(superblockBlock, 1, buffer.Data());
    EncodeVolumeLabel(buffer.Data() + 100, volumeLabel, 16);
    WriteSectors(uint64_t(superblockBlock) * sectorsPerBlock, sectorsPerBlock, buffer.Data());
}

void ReiserFSProcessor::GetRemapTable(NumberArray* out) {
    ReadJournal();
    journalMap.ExportBlocks(*out);
}

Fdisk::SimpleDisk* ReiserFSProcessor::CreateReplayDisk() {
    ReadJournal();
    // Null tells the caller that no block is remapped and the plain disk already shows the current
    // contents.
    if (journalMap.Count() == 0) return nullptr;
    return new BlockRemapDisk(disk, startSector, sectorsPerBlock, blockCount, journalMap);
}

// Bit 0 of the mode asks for the bitmaps alone. Otherwise the tree is walked, unless a record
// supplies its results; that path reads nothing and leaves readState as it is, so a later WalkTree
// still does the real work.
void ReiserFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* info) {
    if (mode & 1) {
        ReadBitmaps();
        return;
    }
    if (!info) {
        WalkTree();
        return;
    }
    // A record of an earlier full read of this volume: its counts stand.
    freeBlocks = uint32_t(info->freeBlocks);
    filesCount = uint32_t(info->filesCount);
    directoriesCount = uint32_t(info->directoriesCount);
    totalFileBytes = info->totalFileBytes;
    for (int i = 0; i < 6; ++i) statistics[i] = uint32_t(info->kindValues[i]);
    // The record keeps this end in sectors while the field counts blocks.
    usedAreaEnd = uint32_t(info->kindValues[7] / sectorsPerBlock);
    minimumSectors = info->minimumSectors;
}

void ReiserFSProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    for (int i = 0; i < 6; ++i) out->kindValues[i] = statistics[i];
    out->kindValues[6] = journalSize;
    out->kindValues[7] = uint64_t(usedAreaEnd) * sectorsPerBlock;
    // This assigns the options and does not merge them, so whatever the base call stored there is
    // replaced.
    out->fsOptions = oldFormat ? 0x200 : 0;
}

void ReiserFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    for (int i = 0; i < 6; ++i) statistics[i] = uint32_t(info->kindValues[i]);
    journalSize = uint32_t(info->kindValues[6]);
    // The block size may still be unset after the base call; then this field and the superblock's
    // block become 0 instead of dividing by zero.
    usedAreaEnd = sectorsPerBlock ? uint32_t(info->kindValues[7] / sectorsPerBlock) : 0;
    const uint32_t bytes = BlockBytes32();
    superblockBlock = bytes ? kSuperblockBytes / bytes : 0;
    oldFormat = (info->fsOptions & 0x200) ? 1 : 0;
}

// Works on ranks, a rank being a block's position among the used tree and data blocks. A rank in
// pointerNodes but not in reached is a node found and not yet read; the two bitmaps are the work
// list. Afterwards pointerNodes marks exactly the nodes that must be rewritten when blocks move.
void ReiserFSProcessor::WalkTree() {
    if (readState >= 3) return;
    ReadBitmaps();
    filesCount = directoriesCount = 0;
    totalFileBytes = 0;
    std::memset(statistics, 0, sizeof statistics);
    usedIndex.Build(&usedBlocks);
    // At least 1, since ReadBitmaps has checked that the root is used; the n - 1 below relies on
    // it.
    const uint32_t n = usedIndex.Count(0, blockCount);   // tree and data blocks; the root is one
    usedAreaEnd = usedIndex.FindNth(0, blockCount, n - 1) + 1;
    pointerNodes.Resize(n);
    reached.Resize(n);
    // The root is the one node that no pointer names, so it is entered by hand to start the walk.
    pointerNodes.Set(usedIndex.Count(0, rootBlock), true);
    const uint32_t bytes = BlockBytes32();
    const uint32_t batch = std::max<uint32_t>(1, 16777216u / (bytes + 4));
    std::vector<uint32_t> blocks;
    blocks.reserve(std::min(batch, n));
    SectorBuffer buffer(size_t(std::min(batch, n)) * bytes, sectorSize);
    for (;;) {
        blocks.clear();
        std::vector<uint32_t> ranks;
        for (uint32_t r = 0; r < n && blocks.size() < batch; ++r) {
            if (!pointerNodes.Test(r) || reached.Test(r)) continue;
            // Marked before the node is processed, so a pointer that leads back to it is reported
            // as corruption and the walk cannot run in a circle.
            reached.Set(r, true);
            ranks.push_back(r);
            blocks.push_back(usedIndex.FindNth(0, blockCount, r));
        }
        if (blocks.empty()) break;
        for (uint32_t i = 0; i < blocks.size();) {
            // Neighbouring blocks are read in one go: 50, 51, 52 and 60 take two reads. The list
            // ascends because it was gathered by rank.
            uint32_t c = 1;
            while (i + c < blocks.size() && blocks[i + c] == blocks[i] + c) ++c;
            ReadBlocksThroughJournal(blocks[i], c, buffer.Data() + size_t(i) * bytes);
            i += c;
        }
        for (uint32_t i = 0; i < blocks.size(); ++i)
            if (!ProcessNode(buffer.Data() + size_t(i) * bytes)) pointerNodes.Set(ranks[i], false);
    }
    // A used block that the tree did not reach means that bitmap and tree disagree. One still
    // marked as a pointer node cannot occur here, as the loop ends only when none is waiting,
    // hence the internal error.
    for (uint32_t r = 0; r < n; ++r) {
        if (reached.Test(r)) continue;
        if (pointerNodes.Test(r)) RESIZER_INTERNAL(25, "not all blocks are processed");
        BitmapCorrupted();
    }
    // Only the walk needs this bitmap, while pointerNodes stays for the relocation.
    reached.Resize(0);
    readState = 3;
}

// Has two modes. Without remap it checks the layout, claims every block the node names and counts
// objects; with remap it replaces the block numbers in the buffer by their target numbers and
// counts nothing. In both it returns whether the node names any block.
bool ReiserFSProcessor::ProcessNode(uint8_t* node, bool remap) {
    const uint32_t bytes = BlockBytes32();
    const uint32_t level = GetLe16(node), items = GetLe16(node + 2);
    // A pointer must name a used tree or data block nobody else names; in
    // remap mode it is replaced by its target block.
    auto claim = [&](uint8_t* at, bool pointer) {
        const uint32_t p = GetLe32(at);
        if (remap) {
            PutLe32(at, RemapBlock(p));
            return;
        }
        if (p < firstAfterJournal || p >= blockCount) NodeCorrupted();
        // Bitmap blocks fail here as well, because MarkFixedBlocks has taken them out of
        // usedBlocks.
        if (!usedBlocks.Test(p)) BitmapCorrupted();
        const uint32_t r = usedIndex.Count(0, p);
        // Either mark means that another pointer has already named the block. A child node is then
        // entered as waiting to be read, a data block as done.
        if (pointerNodes.Test(r) || reached.Test(r)) NodeCorrupted();
        (pointer ? pointerNodes : reached).Set(r, true);
    };
    if (level >= 2 && level <= 5) {
        // An inner node has a 24-byte header, a 16-byte key per item and one 8-byte pointer more
        // than it has keys: 32 + 24 * items bytes, so at most 169 items in 4096 bytes.
        if (items > (bytes - 32) / 24) NodeCorrupted();
        uint8_t* child = node + 24 + 16 * items;
        // Runs up to and including `items` because of that extra pointer. Leaves are claimed as
        // pointer nodes too, since they must be read before it is known whether they name blocks.
        for (uint32_t j = 0; j <= items; ++j) claim(child + 8 * j, true);
        return true;
    }
    if (level != 1 || items > (bytes - 24) / 24) NodeCorrupted();
    bool pointer = false;
    // Item bodies are stacked downwards from the end of the block while the 24-byte heads grow
    // upwards. `low` is the start of the body before, `end` the end of the heads.
    uint32_t end = 24 + 24 * items, low = bytes;
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* head = node + 24 + 24 * i;
        const uint32_t length = GetLe16(head + 18), location = GetLe16(head + 20);
        if (length == 0) continue;
        // The body must lie wholly between the heads and the body before it; testing location >=
        // low first keeps the subtraction from wrapping. In 4096 bytes a first body of 44 bytes
        // can start at 4052 at the latest.
        if (location < end || location >= low || low - location < length) NodeCorrupted();
        low = location;
        // The two key formats keep the item type differently: the old one as a whole 32-bit word,
        // the new one in the top four bits of the same word.
        const bool oldKey = (GetLe16(head + 22) & 0xFFF) == 0;
        const uint32_t word = GetLe32(head + 12);
        const bool stat = oldKey ? word == 0 : (word >> 28) == 0;
        const bool indirect = oldKey ? word == 0xFFFFFFFEu : (word >> 28) == 1;
        uint8_t* body = node + location;
        if (indirect) {
            // Each 4 bytes name one data block; a remainder shorter than 4 bytes is left alone.
            for (uint32_t k = 0; k + 4 <= length; k += 4) {
                // Zero stands for a hole in the file: it names no block and must stay zero when
                // the pointers are remapped.
                if (GetLe32(body + k) == 0) continue;
                claim(body + k, false);
                pointer = true;
            }
        } else if (stat && !remap) {
            // The fields read below reach to byte 16, but a shorter body than its format
            // prescribes already shows a damaged item.
            if (length < (oldKey ? 32u : 44u)) NodeCorrupted();
            const uint32_t links = oldKey ? GetLe16(body + 2) : GetLe32(body + 4);
            const uint64_t size = oldKey ? GetLe32(body + 8) : GetLe64(body + 8);
            switch (GetLe16(body) & 0xF000) {
            case 0x8000:
                ++filesCount;
                // The first link is the file itself, so a file with three names adds 2.
                if (links > 1) statistics[0] += links - 1;
                totalFileBytes += size;
                break;
            case 0x4000: ++directoriesCount; break;
            case 0xA000: ++statistics[1]; break;
            case 0x6000: ++statistics[2]; break;
            case 0x2000: ++statistics[3]; break;
            case 0xC000: ++statistics[4]; break;
            case 0x1000: ++statistics[5]; break;
            default: break;
            }
        }
    }
    return pointer;
}

// Builds usedBlocks from the bitmap blocks, checks it, derives the free count from it and then
// removes the fixed area and bitmap blocks, so that later counts see only blocks that can move.
void ReiserFSProcessor::ReadBitmaps() {
    if (readState >= 2) return;
    ReadJournal();
    const uint32_t bytes = BlockBytes32();
    const uint64_t perBitmap = uint64_t(8) * bytes;
    usedBlocks.Resize(blockCount);
    SectorBuffer buffer(bytes, sectorSize);
    for (uint64_t g = 0; g * perBitmap < blockCount; ++g) {
        const uint32_t first = uint32_t(g * perBitmap);
        // Group 0 keeps its bitmap behind the superblock, the other groups in their own first
        // block: 17, 32768, 65536 and so on with 4096-byte blocks.
        ReadBlocksThroughJournal(g == 0 ? superblockBlock + 1 : first, 1, buffer.Data());
        const uint32_t bits = uint32_t(std::min<uint64_t>(perBitmap, blockCount - first));
        // A group starts at a multiple of 8 blocks, so its bits can be copied as whole bytes.
        std::memcpy(usedBlocks.Data() + first / 8, buffer.Data(), (bits + 7) / 8);
        // The bits past the last block are set on disk; they are not blocks.
        if (bits % 8) usedBlocks.Data()[(first + bits) / 8] &= uint8_t((1u << (bits % 8)) - 1);
        // Group 0 must show the whole fixed area as used, each later group at least its own bitmap
        // block.
        bool good = g == 0 ? CountBits(usedBlocks.Data(), 0, std::min(bits, firstAfterJournal)) == firstAfterJournal
                           : usedBlocks.Test(first);
        if (!good) RESIZER_THROW(21, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    }
    // The count from the bitmaps replaces the one from the superblock. This and the minimum size
    // must be taken before the fixed blocks are cleared below, or those blocks would be missing.
    freeBlocks = blockCount - CountBits(usedBlocks.Data(), 0, blockCount);
    minimumSectors = uint64_t(CountUsedAndTail(usedBlocks)) * sectorsPerBlock;
    MarkFixedBlocks(false);
    if (!usedBlocks.Test(rootBlock)) RESIZER_THROW(22, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    readState = 2;
}

void ReiserFSProcessor::MarkFixedBlocks(bool value) {
    usedBlocks.SetRange(0, std::min(firstAfterJournal, blockCount), value);
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    // Starts at the second group, as the bitmap of the first lies inside the fixed area.
    for (uint64_t block = perBitmap; block < blockCount; block += perBitmap) usedBlocks.Set(uint32_t(block), value);
}

namespace {

uint32_t ReiserBitmapCount(uint32_t blocks, uint32_t perBitmap) {
    // Rounds up without computing blocks - 1, so a volume too small for any block gives 0.
    return blocks / perBitmap + (blocks % perBitmap != 0);
}

// Tree positions in [first, x): the blocks from the first block after the
// journal that are not bitmap positions.
uint32_t ReiserTreePositionsBelow(uint32_t x, uint32_t first, uint32_t perBitmap) {
    // With 32768 blocks per group and a first position of 8211, x = 32770 gives 24559 - 1 = 24558,
    // because block 32768 is a bitmap position. The early return also keeps x - 1 and the
    // difference from wrapping.
    if (x <= first) return 0;
    return x - first - ((x - 1) / perBitmap - (first - 1) / perBitmap);
}

// The used blocks of a bitmap in ascending order, whole empty bytes skipped.
template <typename Visit>
void ReiserForEachUsed(const Bitmap& used, uint32_t from, uint32_t to, Visit visit) {
    const uint8_t* data = used.Data();
    to = std::min(to, used.Bits());
    for (uint32_t a = from; a < to;) {
        // The jump of 8 is allowed only on a byte boundary; elsewhere the byte also covers blocks
        // before `a`. It may pass `to`, which just ends the loop.
        if ((a & 7) == 0 && data[a >> 3] == 0) {
            a += 8;
            continue;
        }
        if ((data[a >> 3] >> (a & 7)) & 1) visit(a);
        ++a;
    }
}

}  // namespace

// All zeros means that no block stays in place: RemapBlock then finds every used block at or
// behind the empty overlap and packs them in order from the first tree position.
void ReiserFSProcessor::ClearRelocation() {
    otherProcessor = nullptr;
    overlapStart = overlapEnd = firstBitmapPosition = 0;
    usedBeforeOverlap = freeSlots = collidedCount = 0;
    overlapStartIndex = overlapEndIndex = 0;
}

// Called on the target; `source` is the volume to be moved, or null for a format. Only fields
// change, in the source too, and nothing is written to disk, though the source's tree may be read.
// On return startSector and fsSectors may have moved to fit the block grid.
void ReiserFSProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* sourceBase) {
    ReiserFSProcessor* source = nullptr;
    uint64_t spb = 0;
    if (sourceBase) {
        source = dynamic_cast<ReiserFSProcessor*>(sourceBase);
        if (sourceBase->GetKind() != 2 || !source) RESIZER_THROW(26, kErrResizeImpossible, "Resize impossible");
        const uint32_t bytes = source->BlockBytes32();
        if (sectorSize == 0 || bytes % sectorSize) RESIZER_THROW(27, kErrResizeImpossible, "Resize impossible");
        spb = bytes / sectorSize;
        // The requested block size is in sectors, and a resize cannot change the block size.
        if (params && params->blockSize && params->blockSize != spb)
            RESIZER_THROW(28, kErrResizeImpossible, "Resize impossible");
    } else {
        if (sectorSize == 0) RESIZER_THROW(29, kErrFormatImpossible, "Format impossible");
        // Without a request the block has 4096 bytes, or 512 for a minimal volume, but is never
        // smaller than a sector.
        const uint32_t preferred = params && params->minimizeSize ? 512 : 4096;
        spb = params && params->blockSize ? params->blockSize : std::max(sectorSize, preferred) / sectorSize;
        if (spb == 0 || spb * sectorSize > 8192 || !IsValidBlockSize(uint32_t(spb * sectorSize)))
            RESIZER_THROW(30, kErrFormatImpossible, "Format impossible");
    }
    const bool minimize = params && params->minimizeSize;
    // Both sides are cleared so that an earlier calculation cannot leave overlap fields that no
    // longer match.
    ClearRelocation();
    if (source) source->ClearRelocation();
    usedAreaEnd = 0;
    freeBlocks = 0;
    uint32_t perBitmap = 0, needed = 0;
    uint64_t usable = 0;
    for (;;) {
        const uint32_t bytes = uint32_t(spb) * sectorSize;
        perBitmap = 8 * bytes;
        sectorsPerBlock = uint32_t(spb);
        superblockBlock = kSuperblockBytes / bytes;
        // Rounded down to a multiple of 8 and capped to 32 bits, so a bitmap covers whole bytes.
        blockCount = uint32_t(std::min<uint64_t>(fsSectors / spb, 0xFFFFFFFFu)) & ~7u;
        usable = blockCount - ReiserBitmapCount(blockCount, perBitmap);
        if (source) {
            // The source's used blocks without its bitmap blocks; the target may need a different
            // number of those, which `usable` already leaves out.
            needed = source->blockCount - ReiserBitmapCount(source->blockCount, perBitmap) - source->freeBlocks;
            if (usable < needed) RESIZER_THROW(31, kErrResizeImpossible, "Resize impossible");
            firstAfterJournal = source->firstAfterJournal;
            filesCount = source->filesCount;
            directoriesCount = source->directoriesCount;
            std::memcpy(statistics, source->statistics, sizeof statistics);
            journalSize = source->journalSize;
            oldFormat = source->oldFormat;
            if (oldFormat) {
                std::memset(volumeId, 0, sizeof volumeId);
            } else {
                std::memcpy(volumeLabel, source->volumeLabel, sizeof volumeLabel);
                if (!params || !params->newSerialNumber) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
            }
            break;
        }
        // 515 is the smallest journal of 512 blocks plus superblock, bitmap block and journal
        // header. With 4096-byte blocks the volume needs 16 + 515 = 531 usable blocks.
        if (usable >= uint64_t(superblockBlock) + 515) {
            // Taking the smaller of usable blocks and group size keeps the fixed area inside the
            // first group. With 1024-byte blocks it allows 8192 - 64 - 3 = 8125 journal blocks, so
            // the area ends exactly at block 8192.
            journalSize = minimize ? 512u
                                   : uint32_t(std::min<uint64_t>(8192, std::min<uint64_t>(usable, perBitmap) -
                                                                           superblockBlock - 3));
            firstAfterJournal = superblockBlock + journalSize + 3;
            // The fixed area without its bitmap block is one less than this; the root leaf makes
            // up the difference.
            needed = firstAfterJournal;
            usedAreaEnd = firstAfterJournal + 1;
            break;
        }
        if (spb < 2 || bytes < 1024) RESIZER_THROW(32, kErrFormatImpossible, "Format impossible");
        // Half the block size gives twice the blocks, while the need grows little: from 531 blocks
        // at 4096 bytes to 547 at 2048.
        spb /= 2;
    }
    // Comes after the copy from the source, so a label that was asked for wins over the old one.
    if (params && params->setVolumeLabel && !oldFormat)
        std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    if (minimize) {
        // Repeats because dropping blocks can drop a bitmap block as well. With 32768 blocks per
        // group, 32776 blocks and 32000 needed, the first round leaves 32002 blocks with 32001
        // usable, the second ends at 32001.
        while (usable > needed) {
            blockCount -= uint32_t(usable - needed);
            usable = blockCount - ReiserBitmapCount(blockCount, perBitmap);
        }
    }
    freeBlocks = uint32_t(usable - needed);
    if (source && source->disk == disk) {
        // Moves the target's start up to the source's block grid, so that blocks in the shared
        // area can keep their sectors. With 8 sectors per block, a source at 2048 and a target at
        // 2051, the shift is -3 + 8 = 5 and the new start 2056.
        int64_t shift = int64_t(source->startSector % spb) - int64_t(startSector % spb);
        if (shift == 0 || !params || !params->disableFitting) {
            if (shift < 0) shift += int64_t(spb);
            // Saved because the fitted layout is only a trial; it is put back below if it brings
            // nothing.
            const uint32_t keptCount = blockCount, keptFree = freeBlocks;
            bool keep = false;
            const uint64_t room = fsSectors > uint64_t(shift) ? fsSectors - uint64_t(shift) : 0;
            uint32_t count = uint32_t(std::min<uint64_t>(room / spb, 0xFFFFFFFFu)) & ~7u;
            // A minimized size stays minimized on its new grid.
            if (minimize) count = std::min(count, keptCount);
            blockCount = count;
            usable = blockCount - ReiserBitmapCount(blockCount, perBitmap);
            freeBlocks = 0;
            const uint64_t newStart = startSector + uint64_t(shift);
            if (usable >= needed) {
                freeBlocks = uint32_t(usable - needed);
                if (source->usedAreaEnd == 0) source->WalkTree();
                // The start stays and all used blocks fit below the new end, so only the end
                // moves. A non-zero usedAreaEnd in the target is what later makes RelocateTo take
                // the short way through ResizeEndOnly.
                if (newStart == source->startSector && blockCount >= source->usedAreaEnd) {
                    usedAreaEnd = source->usedAreaEnd;
                    keep = true;
                } else {
                    // The shared range begins behind the fixed area of whichever volume starts
                    // later and stops at the earlier end. It is kept twice, in target and in
                    // source block numbers, which differ by a constant since the grids now agree.
                    const uint64_t v = std::max(newStart, source->startSector) + uint64_t(firstAfterJournal) * spb;
                    const uint64_t w = std::min(newStart + uint64_t(blockCount) * spb,
                                                source->startSector + uint64_t(source->blockCount) * spb);
                    if (v < w) {
                        source->WalkTree();
                        overlapStart = uint32_t((v - newStart) / spb);
                        overlapEnd = uint32_t((w - newStart) / spb);
                        source->overlapStart = uint32_t((v - source->startSector) / spb);
                        source->overlapEnd = uint32_t((w - source->startSector) / spb);
                        const uint32_t before = source->RankOf(source->overlapStart);
                        const uint32_t inside = source->RankOf(source->overlapEnd) - before;
                        source->usedBeforeOverlap = before;
                        // Blocks of the overlap that are free in the source. Its old bitmap blocks
                        // are among them, as usedBlocks no longer holds them.
                        uint64_t slots = uint64_t(overlapEnd - overlapStart) - inside;
                        // Counts the blocks that can be left entirely alone: in the overlap and
                        // without pointers to rewrite.
                        uint32_t staying = inside - CountBits(source->pointerNodes.Data(), before, before + inside);
                        const uint64_t firstBitmap =
                            std::min<uint64_t>(overlapEnd, (uint64_t(overlapStart) + perBitmap - 1) / perBitmap *
                                                               perBitmap);
                        firstBitmapPosition = uint32_t(firstBitmap);
                        source->firstBitmapPosition =
                            uint32_t(firstBitmap + source->overlapStart - overlapStart);
                        // Visits the places where the target needs its own bitmap blocks. A used
                        // source block there has to move away; a free one cannot serve as a slot
                        // for a moved block.
                        for (uint64_t p = source->firstBitmapPosition; p < source->overlapEnd; p += perBitmap) {
                            if (source->usedBlocks.Test(uint32_t(p))) {
                                ++source->collidedCount;
                                if (!source->pointerNodes.Test(source->RankOf(uint32_t(p)))) --staying;
                            } else {
                                --slots;
                            }
                        }
                        source->freeSlots = uint32_t(slots);
                        // The fitted grid is kept only if at least one block can be left neither
                        // moved nor rewritten.
                        if (staying != 0) {
                            overlapStartIndex = ReiserTreePositionsBelow(overlapStart, firstAfterJournal, perBitmap);
                            overlapEndIndex = ReiserTreePositionsBelow(overlapEnd, firstAfterJournal, perBitmap);
                            keep = true;
                        }
                    }
                }
            }
            if (keep) {
                startSector += uint64_t(shift);
                sectorCount -= uint64_t(shift);
            } else {
                // Back to the unshifted layout; with the overlap fields cleared, an overlapping
                // move goes through MoveInPlace.
                blockCount = keptCount;
                freeBlocks = keptFree;
                ClearRelocation();
                source->ClearRelocation();
            }
        }
    }
    fsSectors = uint64_t(blockCount) * spb;
}

// Turns the index of a tree position into its block number by skipping the bitmap position that
// begins each group. With 32768 blocks per group and a fixed area of 8211, index 24556 gives block
// 32767 and index 24557 gives 32769.
uint32_t ReiserFSProcessor::IndexToBlock(uint32_t index) const {
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    const uint64_t i = uint64_t(index) + firstAfterJournal;
    return uint32_t(i + (i - 1) / (perBitmap - 1));
}

// Gives moved blocks their places in ascending order: first the positions before the overlap, then
// the free slots in it, then the positions behind it. With 1000 positions before, 50 slots and an
// end index of 5000, index 999 lies before, 1000 to 1049 take the slots and 1050 becomes position
// 5000.
uint32_t ReiserFSProcessor::PlaceIndex(uint32_t index) {
    const uint32_t c1 = otherProcessor ? otherProcessor->overlapStartIndex : 0;
    const uint32_t c2 = otherProcessor ? otherProcessor->overlapEndIndex : 0;
    if (index < c1) return IndexToBlock(index);
    // The slot is found in source numbers and converted to the target's.
    if (index - c1 < freeSlots) return NthFreeOverlapBlock(index - c1) - overlapStart + otherProcessor->overlapStart;
    return IndexToBlock(index - c1 - freeSlots + c2);
}

uint32_t ReiserFSProcessor::NthFreeOverlapBlock(uint32_t n) {
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    uint32_t r = usedIndex.FindNthClear(overlapStart, n);
    // A free block on a target bitmap position is no slot, so each one at or below the result
    // pushes it to the next free block. If 32760, 32768 and 32771 are free and 32768 is such a
    // position, n = 1 gives 32771. The positions must be taken in ascending order because the
    // result grows on the way.
    for (uint64_t p = firstBitmapPosition; p <= r && r != kNone32; p += perBitmap)
        if (!usedBlocks.Test(uint32_t(p))) r = usedIndex.FindNthClear(r + 1, 0);
    return r;
}

// A failure here is an internal error, since the walk has already checked every block number; the
// flag only selects the message.
uint32_t ReiserFSProcessor::CheckedUsed(uint32_t block, bool copied) {
    if (block >= blockCount) {
        if (copied) RESIZER_INTERNAL(33, "invalid block in BlockIsCopied");
        RESIZER_INTERNAL(34, "invalid block in ReiserFSProcessor::RemapBlock");
    }
    if (!usedBlocks.Test(block)) {
        if (copied) RESIZER_INTERNAL(35, "free block in BlockIsCopied");
        RESIZER_INTERNAL(36, "free block in ReiserFSProcessor::RemapBlock");
    }
    return block;
}

// Maps a source block to its target block. Moved blocks are numbered in one sequence, those before
// the overlap, those pushed off a bitmap position, then those behind the overlap, so no two get
// the same index. A block that stays keeps its sectors and only changes its number.
uint32_t ReiserFSProcessor::RemapBlock(uint32_t block) {
    CheckedUsed(block, false);
    if (block < overlapStart) return PlaceIndex(RankOf(block));
    if (block >= overlapEnd)
        return PlaceIndex(usedBeforeOverlap + collidedCount + usedIndex.Count(overlapEnd, block));
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    // The number of the same sectors in the target: with 8 sectors per block, source start 2056
    // and target start 2048, block 10000 becomes 10001.
    const uint64_t t = (uint64_t(block) * sectorsPerBlock + startSector - otherProcessor->startSector) / sectorsPerBlock;
    if (t % perBitmap) return uint32_t(t);
    uint32_t index = usedBeforeOverlap;
    // Counts the used blocks on earlier bitmap positions, so pushed-off blocks keep their order.
    for (uint64_t p = firstBitmapPosition; p < block; p += perBitmap) index += usedBlocks.Test(uint32_t(p));
    return PlaceIndex(index);
}

// Must make the same decision as RemapBlock: whatever this calls not copied must come out there
// with its sectors unchanged.
bool ReiserFSProcessor::BlockIsCopied(uint32_t block) {
    CheckedUsed(block, true);
    if (block < overlapStart || block >= overlapEnd) return true;
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    const uint64_t t = (uint64_t(block) * sectorsPerBlock + startSector - otherProcessor->startSector) / sectorsPerBlock;
    return t % perBitmap == 0;
}

void ReiserFSProcessor::ReadBlockList(const uint32_t* list, uint32_t n, uint8_t* buffer) {
    const size_t bytes = BlockBytes32();
    for (uint32_t i = 0; i < n;) {
        uint32_t c = 1;
        while (i + c < n && list[i + c] == list[i] + c) ++c;
        ReadBlocksThroughJournal(list[i], c, buffer + i * bytes);
        i += c;
    }
}

// On return the buffer holds the blocks ready for the target and the list holds target numbers, so
// it must not be run twice over the same entries.
void ReiserFSProcessor::ReadAndRemapBlocks(uint32_t* list, uint32_t n, uint8_t* buffer) {
    ReadBlockList(list, n, buffer);
    const size_t bytes = BlockBytes32();
    for (uint32_t i = 0; i < n; ++i) {
        if (!pointerNodes.Test(RankOf(list[i]))) continue;
        try {
            ProcessNode(buffer + i * bytes, true);
        } catch (const CorruptNodeError&) {
            // WalkTree has accepted this node before, so its contents must have changed since.
            RESIZER_INTERNAL(37, "node became corrupted");
        }
    }
    // Done last, because the test above needs the source numbers.
    for (uint32_t i = 0; i < n; ++i) list[i] = RemapBlock(list[i]);
}

// Changes only what a resize changes; the other fields come from the source's superblock that is
// already in the block.
void ReiserFSProcessor::FillSuperblock(uint8_t* block) const {
    PutLe32(block + 0, blockCount);
    PutLe32(block + 4, freeBlocks);
    PutLe32(block + 8, rootBlock);
    PutLe16(block + 70, uint16_t(ReiserBitmapCount(blockCount, 8 * BlockBytes32())));
    if (!oldFormat) {
        std::memcpy(block + 84, volumeId, sizeof volumeId);
        EncodeVolumeLabel(block + 100, volumeLabel, 16);
    }
}

void ReiserFSProcessor::Resize(FSProcessor* sourceBase) {
    auto* source = dynamic_cast<ReiserFSProcessor*>(sourceBase);
    if (!source) RESIZER_THROW(38, kErrResizeImpossible, "Resize impossible");
    // The source does the work because it owns the journal map, the bitmaps and the ranks.
    source->RelocateTo(this);
}

void ReiserFSProcessor::CarryTrackedSectors(ReiserFSProcessor* target, bool endOnly) {
    for (int i = 0; i < 4; ++i) {
        const uint64_t s = trackedSectors[i];
        // Zero, or a sector outside the source volume, is not affected by the move and is passed
        // on as it is.
        if (s == 0 || s < startSector || s - startSector >= fsSectors) {
            target->trackedSectors[i] = s;
            continue;
        }
        const uint64_t relative = s - startSector;
        const uint64_t block = relative / sectorsPerBlock;
        if (endOnly) {
            // Nothing moves: what the new end still holds stays where it is.
            target->trackedSectors[i] = relative < target->fsSectors ? s : 0;
        } else if (block < blockCount && usedBlocks.Test(uint32_t(block))) {
            // The sector keeps its offset within the block: with 8 sectors per block, relative
            // sector 805 is sector 5 of block 100.
            target->trackedSectors[i] = target->startSector +
                                        uint64_t(RemapBlock(uint32_t(block))) * sectorsPerBlock +
                                        relative % sectorsPerBlock;
        } else {
            // Free blocks and the fixed area have no counterpart in the target, so the sector is
            // given up.
            target->trackedSectors[i] = 0;
        }
    }
}

// Rewrites only the bitmap blocks from the group where the shorter volume ends up to the target's
// last group; tree and data stay. Growing from 40000 to 100000 blocks of 4096 bytes gives l = 1
// and e = 3, so groups 1 to 3 are written and, with the superblock, 4 blocks are expected.
void ReiserFSProcessor::ResizeEndOnly(ReiserFSProcessor* target, uint8_t* superblock) {
    const uint32_t bytes = BlockBytes32(), spb = sectorsPerBlock;
    const uint32_t perBitmap = 8 * bytes;
    target->rootBlock = rootBlock;
    const uint32_t e = (target->blockCount - 1) / perBitmap, l = (blockCount - 1) / perBitmap;
    const uint32_t m = std::min(e, l);
    target->expectedSectors = uint64_t(spb) * (e - m + 2);
    target->progress.Start(target->expectedSectors, sectorSize);
    ReadBlocksThroughJournal(superblockBlock, 1, superblock);
    SectorBuffer buffer(bytes, sectorSize);
    uint8_t* b = buffer.Data();
    for (uint32_t j = m; j <= e; ++j) {
        const uint32_t at = j == 0 ? superblockBlock + 1 : j * perBitmap;
        if (j == m) {
            ReadBlocksThroughJournal(at, 1, b);
            // The old padding now names blocks of the volume: free.
            if (blockCount - uint64_t(j) * perBitmap < perBitmap) ClearBits(b, blockCount - j * perBitmap, perBitmap);
            SetBits(b, 0, 1);
        }
        // Bits behind the end of the volume are stored as used.
        if (j == e && target->blockCount - uint64_t(j) * perBitmap < perBitmap)
            SetBits(b, target->blockCount - j * perBitmap, perBitmap);
        target->WriteSectors(uint64_t(at) * spb, spb, b);
        target->progress.Advance(target->writtenSectors);
        // Further groups are all new: free except for their own bitmap block.
        if (j == m && m != e) {
            std::memset(b, 0, bytes);
            SetBits(b, 0, 1);
        }
    }
    target->minimumSectors = minimumSectors;
}

void ReiserFSProcessor::MoveInPlace(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch) {
    const uint32_t spb = sectorsPerBlock;
    const size_t bytes = BlockBytes32();
    const uint32_t n = usedIndex.Count(0, blockCount);
    // The boundary: from r0 on every block lies at or beyond the end of
    // its target block, so the ascending pass never overwrites an unread
    // block; below it the blocks are taken from the top down.
    uint32_t r0 = n, rank = 0;
    ReiserForEachUsed(usedBlocks, 0, blockCount, [&](uint32_t a) {
        // Compared in sectors, because the two block grids may be out of step and a block can then
        // overlap its own target only partly. With 8 sectors, a move from 1000 to 992 may go
        // upwards, one from 1000 to 995 may not.
        const uint64_t from = startSector + uint64_t(a) * spb;
        const uint64_t to = target->startSector + uint64_t(RemapBlock(a)) * spb;
        if (r0 == n && from >= to + spb) r0 = rank;
        if (r0 != n && from <= to) RESIZER_INTERNAL(39, "ReiserFS block remap function is incorrect");
        ++rank;
    });
    // Descending pass: each batch's lowest block is carried into the next
    // batch and written only after that batch was read.
    uint32_t slot = batch;
    bool carried = false;
    for (uint32_t r = r0; r > 0; --r) {
        list[--slot] = usedIndex.FindNth(0, blockCount, r - 1);
        if (slot != 0) continue;
        // A carried block sits in the last slot already remapped, with its target number in the
        // list, so it is left out here.
        ReadAndRemapBlocks(list, carried ? batch - 1 : batch, buffer);
        // The lowest block is held back because its target may reach into the block below it,
        // which has not been read yet.
        target->WriteBlocks(list + 1, batch - 1, buffer + bytes);
        list[batch - 1] = list[0];
        std::memcpy(buffer + (batch - 1) * bytes, buffer, bytes);
        carried = true;
        slot = batch - 1;
    }
    const uint32_t fresh = carried ? batch - 1 : batch;
    // The last, partly filled batch: only the fresh entries are read and remapped, but a carried
    // block is written along with them.
    if (slot < fresh) ReadAndRemapBlocks(list + slot, fresh - slot, buffer + slot * bytes);
    if (slot < batch) target->WriteBlocks(list + slot, batch - slot, buffer + slot * bytes);
    // Ascending pass.
    uint32_t filled = 0;
    for (uint32_t r = r0; r < n; ++r) {
        list[filled++] = usedIndex.FindNth(0, blockCount, r);
        if (filled < batch) continue;
        ReadAndRemapBlocks(list, filled, buffer);
        target->WriteBlocks(list, filled, buffer);
        filled = 0;
    }
    if (filled) {
        ReadAndRemapBlocks(list, filled, buffer);
        target->WriteBlocks(list, filled, buffer);
    }
}

void ReiserFSProcessor::MoveAroundOverlap(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch,
                                          uint64_t& copyCount) {
    const uint32_t overlapRanks = RankOf(overlapEnd);
    // Blocks that stay and hold no pointers are neither read nor written, so they leave the
    // progress total.
    for (uint32_t r = usedBeforeOverlap; r < overlapRanks; ++r)
        if (!pointerNodes.Test(r) && !BlockIsCopied(usedIndex.FindNth(0, blockCount, r))) --copyCount;
    // Searches from the top, as only the highest block that stays can raise the used-area end.
    for (uint32_t r = overlapRanks; r > usedBeforeOverlap; --r) {
        const uint32_t a = usedIndex.FindNth(0, blockCount, r - 1);
        if (BlockIsCopied(a)) continue;
        target->usedAreaEnd = std::max(target->usedAreaEnd, RemapBlock(a) + 1);
        break;
    }
    target->expectedSectors = copyCount * sectorsPerBlock;
    target->progress.Start(target->expectedSectors, sectorSize);
    uint32_t filled = 0;
    auto flush = [&]() {
        if (!filled) return;
        ReadAndRemapBlocks(list, filled, buffer);
        target->WriteBlocks(list, filled, buffer);
        filled = 0;
    };
    // Pass 1: every block that moves.
    ReiserForEachUsed(usedBlocks, 0, blockCount, [&](uint32_t a) {
        // Moved blocks go to free slots or outside the shared range, so no write of this pass hits
        // a used source block and the batches need no special order.
        if (!BlockIsCopied(a)) return;
        list[filled++] = a;
        if (filled == batch) flush();
    });
    flush();
    // Pass 2: the pointer nodes that stay, rewritten where they are.
    for (uint32_t r = usedBeforeOverlap; r < overlapRanks; ++r) {
        if (!pointerNodes.Test(r)) continue;
        const uint32_t a = usedIndex.FindNth(0, blockCount, r);
        if (BlockIsCopied(a)) continue;
        list[filled++] = a;
        if (filled == batch) flush();
    }
    flush();
}

void ReiserFSProcessor::CopyElsewhere(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch) {
    ParallelBlockWriter writer(list, batch, buffer, target, disk);
    uint32_t filled = 0;
    ReiserForEachUsed(usedBlocks, 0, blockCount, [&](uint32_t a) {
        // The current job is asked for again at each block and not held across Write.
        ParallelBlockWriter::Job& job = writer.Current();
        job.blocks[filled++] = a;
        if (filled < job.capacity) return;
        ReadAndRemapBlocks(job.blocks, filled, job.buffer);
        writer.Write(filled);
        filled = 0;
    });
    if (filled) {
        ParallelBlockWriter::Job& job = writer.Current();
        ReadAndRemapBlocks(job.blocks, filled, job.buffer);
        writer.Write(filled);
    }
    // Must come before the caller goes on, since the bitmaps are built in the buffer that the
    // writer was given.
    writer.Finish();
}

void ReiserFSProcessor::WriteNewBitmapsAndJournal(ReiserFSProcessor* target, uint8_t* buffer, uint32_t batch,
                                                  uint32_t packedEnd, const uint8_t* superblock) {
    const uint32_t bytes = BlockBytes32(), spb = sectorsPerBlock;
    const uint32_t perBitmap = 8 * bytes;
    ReiserFSProcessor& t = *target;
    auto advance = [&t]() { t.progress.Advance(t.writtenSectors); };
    std::memset(buffer, 0, kSuperblockBytes);
    // Clears the 64 KiB in front of the superblock.
    t.WriteSectors(0, superblockBlock * spb, buffer);
    advance();
    FreeBlockCounter counter(t.blockCount, t.freeBlocks, perBitmap);
    for (uint64_t g = 0; g * perBitmap < t.blockCount; ++g) {
        const uint32_t first = uint32_t(g * perBitmap);
        const uint32_t end = uint32_t(std::min<uint64_t>(t.blockCount, uint64_t(first) + perBitmap));
        // The first free block of the group: nothing below packedEnd and never the bitmap block
        // itself. With packedEnd = 40000 and 32768 blocks per group, group 0 stays full, group 1
        // is free from 40000 and group 2 from 65537.
        const uint32_t from = std::min(end, std::max(first + 1, packedEnd));
        std::memset(buffer, 0xFF, bytes);
        // Clearing stops at the volume's end, so the bits behind it stay set from the fill above.
        ClearBits(buffer, from - first, end - first);
        // Blocks of the overlap that stayed are still used.
        const uint32_t low = std::max(from, t.overlapStart), high = std::min(end, t.overlapEnd);
        for (uint32_t a = low; a < high; ++a)
            if (usedBlocks.Test(a - t.overlapStart + overlapStart)) SetBits(buffer, a - first, a - first + 1);
        t.WriteSectors(uint64_t(g == 0 ? superblockBlock + 1 : first) * spb, spb, buffer);
        advance();
        counter.Add(buffer);
    }
    t.minimumSectors = uint64_t(counter.Check()) * spb;
    const size_t chunkBytes = size_t(batch) * (bytes + 4);
    std::memset(buffer, 0, chunkBytes);
    const uint32_t chunk = uint32_t(chunkBytes / sectorSize);
    // The journal header's sector; the loop clears the journal up to it, and the header is written
    // separately below.
    const uint64_t end = uint64_t(firstAfterJournal - 1) * spb;
    for (uint64_t s = uint64_t(superblockBlock + 2) * spb; s < end;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(chunk, end - s));
        t.WriteSectors(s, count, buffer);
        advance();
        s += count;
    }
    // The journal header is empty but for the journal's parameters, as a
    // new volume's: the kernel takes them from the header, and refuses
    // blocks other than 4096 bytes when they are zero there.
    std::memcpy(buffer + 12, superblock + 12, 32);
    t.WriteSectors(end, spb, buffer);
    advance();
}

void ReiserFSProcessor::RelocateTo(ReiserFSProcessor* target) {
    otherProcessor = target;
    // Half-open ranges on the same disk: volumes that merely touch do not overlap.
    const bool overlap = disk == target->disk && startSector < target->startSector + target->fsSectors &&
                         target->startSector < startSector + fsSectors;
    if (overlap) {
        // What the journal holds goes home first: the journal area is
        // overwritten below.
        if (target->usedAreaEnd) ReadJournal();
        else WalkTree();
        // Runs only for overlapping volumes; otherwise the source is not written at all and its
        // logged blocks are read through the map. When blocks must move, the tree has been checked
        // before this first write.
        FlushJournal();
    }
    const uint32_t bytes = BlockBytes32(), spb = sectorsPerBlock;
    SectorBuffer superblock(bytes, sectorSize);
    if (target->usedAreaEnd) {
        CarryTrackedSectors(target, true);
        ResizeEndOnly(target, superblock.Data());
    } else {
        WalkTree();
        // Needs the finished walk, because RemapBlock works with its ranks.
        CarryTrackedSectors(target, false);
        target->rootBlock = RemapBlock(rootBlock);
        // Starts as the target's used blocks, fixed area included; MoveAroundOverlap lowers it by
        // those it does not touch.
        uint64_t copyCount = uint64_t(target->blockCount) - target->freeBlocks;
        // Every tree position below the end of the packed blocks is taken;
        // above it only blocks of the overlap that stay are.  (Blocks that
        // stay may lie higher and raise the used-area end, but the tree
        // positions between are free.)
        const uint32_t packedEnd =
            PlaceIndex(usedBeforeOverlap + collidedCount + usedIndex.Count(overlapEnd, blockCount));
        // The place the next moved block would get, so every moved block lies below it.
        target->usedAreaEnd = packedEnd;
        // At least as many blocks as lie before the superblock, because WriteNewBitmapsAndJournal
        // clears that area from the same buffer.
        const uint32_t batch = std::max<uint32_t>({64u, 16777216u / (bytes + 4), superblockBlock});
        SectorBuffer buffer(size_t(batch) * (bytes + 4), sectorSize);
        std::vector<uint32_t> list(batch);
        // Read before anything is written: in place it may be overwritten.
        ReadBlocksThroughJournal(superblockBlock, 1, superblock.Data());
        // Cleared overlap fields on overlapping volumes mean that no block stays and each one may
        // land on another's old place, which needs the two ordered passes.
        if (overlap && overlapEnd == 0) {
            target->expectedSectors = copyCount * spb;
            target->progress.Start(target->expectedSectors, sectorSize);
            MoveInPlace(target, buffer.Data(), list.data(), batch);
        } else if (overlap) {
            MoveAroundOverlap(target, buffer.Data(), list.data(), batch, copyCount);
        } else {
            target->expectedSectors = copyCount * spb;
            target->progress.Start(target->expectedSectors, sectorSize);
            CopyElsewhere(target, buffer.Data(), list.data(), batch);
        }
        WriteNewBitmapsAndJournal(target, buffer.Data(), batch, packedEnd, superblock.Data());
    }
    // The superblock goes last: until it is written the old one stands for
    // a volume whose bitmaps and journal are still the old ones.
    target->FillSuperblock(superblock.Data());
    target->WriteSectors(uint64_t(target->superblockBlock) * spb, spb, superblock.Data());
    target->progress.Advance(target->writtenSectors);
    target->CheckCopiedSectors();
}

// Writes the volume from front to back out of one 64 KiB buffer, relying on the geometry and free
// count from CalculateParameters.
void ReiserFSProcessor::Format() {
    const uint32_t bytes = BlockBytes32(), spb = sectorsPerBlock;
    const uint32_t perBitmap = 8 * bytes, s = superblockBlock, f = firstAfterJournal;
    minimumSectors = expectedSectors = uint64_t(blockCount - freeBlocks) * spb;
    progress.Start(expectedSectors, sectorSize);
    auto advance = [this]() { progress.Advance(writtenSectors); };
    SectorBuffer area(kSuperblockBytes, sectorSize);
    uint8_t* b = area.Data();
    std::memset(b, 0, kSuperblockBytes);
    WriteSectors(0, s * spb, b);
    advance();
    // The fixed area can end exactly at a group boundary, as with 1024-byte blocks and a journal
    // of 8125; block 8192 is then a bitmap block and the root goes to 8193.
    rootBlock = f % perBitmap ? f : f + 1;
    uint8_t journal[32] = {};
    PutLe32(journal + 0, s + 2);
    PutLe32(journal + 8, f - s - 3);
    const uint32_t longest = NewJournalTransactionLimit(bytes, f - s - 3);
    PutLe32(journal + 12, longest);
    // A limit of 1024 gives 900, one of 256 gives 225.
    PutLe32(journal + 20, longest * 900 / 1024);
    PutLe32(journal + 24, kNewJournalCommitAge);
    // Drawn once, since the same 32 bytes go into the superblock and into the journal header and
    // must agree.
    if (!Common::GenerateRandomBytes(journal + 16, 4, false)) Common::FillFallbackRandom(journal + 16, 4);
    // The superblock in block 0 of the buffer, the bitmap of group 0 in block 1.
    PutLe32(b + 0, blockCount);
    PutLe32(b + 4, freeBlocks);
    PutLe32(b + 8, rootBlock);
    std::memcpy(b + 12, journal, sizeof journal);
    PutLe16(b + 44, uint16_t(bytes));
    // Rounded down to an even number of entries: (4096 - 204) / 8 * 2 = 972, within the limit of
    // 973 that ReadSuperblock allows.
    PutLe16(b + 46, uint16_t((bytes - kNewSuperblockLength) / 8 * 2));
    PutLe16(b + 48, 2);
    PutLe16(b + 50, 1);
    std::memcpy(b + 52, "ReIsEr2Fs", 9);
    PutLe32(b + 64, 3);
    PutLe16(b + 68, 2);
    PutLe16(b + 70, uint16_t(ReiserBitmapCount(blockCount, perBitmap)));
    PutLe16(b + 72, 2);
    std::memcpy(b + 84, volumeId, sizeof volumeId);
    EncodeVolumeLabel(b + 100, volumeLabel, 16);
    // The two map entries announced by the count of 2 at byte 48.
    PutLe32(b + kNewSuperblockLength, 1);
    PutLe32(b + kNewSuperblockLength + 4, 3);
    uint8_t* bitmap = b + bytes;
    // Starts with everything used and frees only the blocks behind the root up to the group's or
    // volume's end, which leaves the bits past the end set.
    std::memset(bitmap, 0xFF, bytes);
    const uint32_t groupEnd = std::min(blockCount, perBitmap);
    if (rootBlock + 1 < groupEnd) ClearBits(bitmap, rootBlock + 1, groupEnd);
    // One write takes at most as many blocks as the buffer holds: superblock, bitmap and the first
    // empty journal blocks, 16 to 31 with 4096-byte blocks. It stops before the journal header.
    const uint32_t head = std::min(2 * s, f - 1) - s;
    WriteSectors(uint64_t(s) * spb, head * spb, b);
    advance();
    // Only the first two blocks held data; the rest of the buffer is still zero and serves to
    // clear the journal.
    std::memset(b, 0, 2 * size_t(bytes));
    for (uint32_t at = s + head; at < f - 1;) {
        const uint32_t count = std::min(s, f - 1 - at);
        WriteSectors(uint64_t(at) * spb, count * spb, b);
        advance();
        at += count;
    }
    // The journal header, then the root leaf: a stat item and the "." and
    // ".." entries of the root directory.
    std::memcpy(b + 12, journal, sizeof journal);
    // Buffer block 0 is the journal header, so the leaf is in block 1, or in block 2 when a bitmap
    // block lies between them.
    uint8_t* leaf = b + size_t(rootBlock - (f - 1)) * bytes;
    PutLe16(leaf + 0, 1);
    PutLe16(leaf + 2, 2);
    // Free space left in the leaf: the 24-byte header, two 24-byte heads and bodies of 44 and 48
    // bytes take 164.
    PutLe16(leaf + 4, uint16_t(bytes - 164));
    uint8_t* item = leaf + 24;
    PutLe32(item + 0, 1);
    PutLe32(item + 4, 2);
    PutLe16(item + 18, 44);
    PutLe16(item + 20, uint16_t(bytes - 44));
    PutLe16(item + 22, 1);
    uint8_t* stat = leaf + bytes - 44;
    const uint32_t now = GetCurrentTime32();
    // A directory with mode 0755; ProcessNode counts it by the 0x4000 in the top bits.
    PutLe16(stat + 0, 0x41ED);
    PutLe32(stat + 4, 3);
    // The directory's size equals the length of its entry item below.
    PutLe64(stat + 8, 48);
    PutLe32(stat + 24, now);
    PutLe32(stat + 28, now);
    PutLe32(stat + 32, now);
    PutLe32(stat + 36, 1);
    item += 24;
    PutLe32(item + 0, 1);
    PutLe32(item + 4, 2);
    PutLe32(item + 8, 1);
    // Type 3 in the top four bits, which ProcessNode takes neither for a stat item nor for block
    // pointers.
    PutLe32(item + 12, 0x30000000u);
    PutLe16(item + 16, 2);
    PutLe16(item + 18, 48);
    PutLe16(item + 20, uint16_t(bytes - 92));
    PutLe16(item + 22, 1);
    uint8_t* entries = leaf + bytes - 92;
    // Each row is one 16-byte entry head; its fourth number is where the name starts in the item.
    // The names lie behind the two heads, \"..\" at 32 and \".\" at 40.
    const uint32_t heads[2][5] = {{1, 1, 2, 40, 4}, {2, 0, 1, 32, 4}};
    for (int k = 0; k < 2; ++k) {
        PutLe32(entries + 16 * k + 0, heads[k][0]);
        PutLe32(entries + 16 * k + 4, heads[k][1]);
        PutLe32(entries + 16 * k + 8, heads[k][2]);
        PutLe16(entries + 16 * k + 12, uint16_t(heads[k][3]));
        PutLe16(entries + 16 * k + 14, uint16_t(heads[k][4]));
    }
    std::memcpy(entries + 32, "..", 2);
    std::memcpy(entries + 40, ".", 1);
    uint64_t next = perBitmap;
    if (rootBlock < perBitmap) {
        WriteSectors(uint64_t(f - 1) * spb, 2 * spb, b);
    } else {
        // The root was pushed behind the bitmap block of group 1, so that block is built here with
        // two used bits, itself and the root, and written between header and leaf.
        std::memset(bitmap, 0, bytes);
        SetBits(bitmap, 0, 2);
        if (blockCount < 2 * uint64_t(perBitmap)) SetBits(bitmap, blockCount - perBitmap, perBitmap);
        WriteSectors(uint64_t(f - 1) * spb, 3 * spb, b);
        // Group 1 is already written, so the loop below starts with group 2.
        next = 2 * uint64_t(perBitmap);
    }
    advance();
    for (uint64_t g = next; g < blockCount; g += perBitmap) {
        std::memset(b, 0, bytes);
        SetBits(b, 0, 1);
        if (blockCount - g < perBitmap) SetBits(b, uint32_t(blockCount - g), perBitmap);
        WriteSectors(g * spb, spb, b);
        advance();
    }
    CheckCopiedSectors();
}

// Puts the fixed area and the bitmap blocks back, because the caller wants all used blocks. Swap
// hands the bitmap over without copying, so usedBlocks then holds whatever `out` held.
void ReiserFSProcessor::GetBitmap(Bitmap* out) {
    ReadBitmaps();
    MarkFixedBlocks(true);
    usedBlocks.Swap(*out);
}

}  // namespace resizer
