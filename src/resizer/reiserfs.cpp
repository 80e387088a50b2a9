// Reads a ReiserFS volume, from superblock and journal to block bitmaps and tree, and can change
// its label; resizing and formatting are refused. Once ReadSuperblock has set the geometry,
// WalkTree calls ReadBitmaps, which calls ReadJournal, and each records its stage in readState (1
// journal, 2 bitmaps, 3 tree) so that it is not repeated. Reading does not write the journal home:
// journalMap records which blocks have a logged copy and where, and ReadBlocksThroughJournal
// follows it. Only FlushJournal, called for a label change, copies those blocks to their places.
#define WZT_SOURCE_ID 0x00F7010F
#include "resizer/reiserfs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/request.h"

namespace resizer {

namespace {

constexpr uint32_t kSuperblockBytes = 65536;
constexpr uint32_t kOldSuperblockBytes = 8192;
// The lengths size the superblock reads and also decide how many 4-byte map entries fit behind the
// superblock in its block.
constexpr uint32_t kNewSuperblockLength = 204;
constexpr uint32_t kOldSuperblockLength = 76;

FSProcessor* CreateReiserFSProcessor() { return new ReiserFSProcessor; }

// A tree node that breaks the node layout or points where it must not.
class CorruptNodeError : public Error {
public:
    using Error::Error;
};

[[noreturn]] void NodeCorrupted() { RESIZER_THROW_KIND(CorruptNodeError, 23, kErrNodeCorrupted, "Node corrupted"); }
[[noreturn]] void BitmapCorrupted() {
    RESIZER_THROW(24, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
}

}  // namespace

void RegisterReiserFSProcessor() { RegisterProcessorFactory(2, CreateReiserFSProcessor); }

bool ReiserFSProcessor::IsValidBlockSize(uint32_t bytes) {
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096 || bytes == 8192;
}

ReiserFSProcessor::ReiserFSProcessor() = default;

// Raises on every path and so does not return to its caller; ReadSuperblock relies on this
// wherever going on would divide by zero or use an unrecognised superblock. The magic at either of
// two offsets only turns "Invalid format" into "Unsupported filesystem version".
void ReiserFSProcessor::CheckOldSuperblock() {
    if (sectorSize == 0 || kOldSuperblockBytes % sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    uint64_t first = kOldSuperblockBytes / sectorSize;
    // Rounds up to whole sectors: 76 bytes take 75 / 512 + 1 = 1 sector of 512 bytes.
    uint32_t count = (kOldSuperblockLength - 1) / sectorSize + 1;
    if (fsSectors < first + count) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    SectorBuffer buffer(size_t(count) * sectorSize, sectorSize);
    ReadSectors(first, count, buffer.Data());
    const uint8_t* b = buffer.Data();
    if (std::memcmp(b + 52, "ReIsErFs", 8) == 0 || std::memcmp(b + 20, "ReIsErFs", 8) == 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 3, kErrUnsupportedVersion, "Unsupported filesystem version");
    RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
}

// Checks every field before it is used for arithmetic and sets the geometry the other methods
// depend on. InvalidFileSystem is raised when the data does not fit the format, ErrorInSuperblock
// when the format is recognised but its version or the partition size is not acceptable.
void ReiserFSProcessor::ReadSuperblock() {
    if (sectorSize == 0 || kSuperblockBytes % sectorSize) CheckOldSuperblock();
    const uint64_t at = kSuperblockBytes / sectorSize;
    const uint32_t count = (kNewSuperblockLength - 1) / sectorSize + 1;
    if (fsSectors < at + count) CheckOldSuperblock();
    SectorBuffer buffer(size_t(count) * sectorSize, sectorSize);
    ReadSectors(at, count, buffer.Data());
    const uint8_t* sb = buffer.Data();
    const uint16_t version = GetLe16(sb + 72);
    oldFormat = 0;
    if (std::memcmp(sb + 52, "ReIsErFs", 8) == 0) {
        // The old magic is accepted with version 0 only; the newer one further down goes with 2 or
        // 0.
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
    if (!IsValidBlockSize(bytes) || bytes % sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 8, kErrInvalidFormat, "Invalid format");
    sectorsPerBlock = bytes / sectorSize;
    // With 4096-byte blocks this is block 16; the first bitmap block is then 17 and the journal
    // has to start at 18.
    superblockBlock = uint32_t(at / sectorsPerBlock);
    // The number of blocks one bitmap block describes, 32768 for 4096-byte blocks. Bitmap blocks
    // after the first sit at multiples of it.
    const uint32_t perBitmap = 8 * bytes;   // Q
    const uint32_t journalFirst = GetLe32(sb + 12);
    // The entries that fit between the superblock and the end of its block: (4096 - 204) / 4 = 973
    // in the newer format.
    const uint32_t mapLimit = (bytes - (oldFormat ? kOldSuperblockLength : kNewSuperblockLength)) / 4;
    const uint32_t mapMax = GetLe16(sb + 46), mapCurrent = GetLe16(sb + 48);
    if (journalFirst != superblockBlock + 2 || mapMax > mapLimit || mapCurrent > mapMax)
        RESIZER_THROW_KIND(InvalidFileSystem, 9, kErrInvalidFormat, "Invalid format");
    const uint32_t blocks = GetLe32(sb + 0);
    journalSize = GetLe32(sb + 20);
    // The first comparison keeps blocks - journalFirst from wrapping below zero in the second.
    if (journalFirst >= blocks || journalSize >= blocks - journalFirst ||
        GetLe16(sb + 70) != (blocks - 1) / perBitmap + 1)
        RESIZER_THROW_KIND(InvalidFileSystem, 10, kErrInvalidFormat, "Invalid format");
    blockCount = blocks;
    // The extra block is the journal header, which lies right behind the journal's journalSize
    // blocks. A journal of 8192 blocks from 18 on has its header at 8210, and 8211 is the first
    // block after it.
    firstAfterJournal = journalFirst + journalSize + 1;
    rootBlock = GetLe32(sb + 8);
    const uint32_t free = GetLe32(sb + 4);
    const uint32_t bitmaps = (blocks - 1) / perBitmap + 1;   // ceil(blocks / Q)
    // The fixed area must fit into the first bitmap's range, as ReadBitmaps checks it there alone.
    // The root can't lie at a multiple of perBitmap, where bitmap blocks sit.
    if (firstAfterJournal > perBitmap || rootBlock < firstAfterJournal || rootBlock >= blocks ||
        rootBlock % perBitmap == 0 || free >= blocks - bitmaps)
        RESIZER_THROW_KIND(InvalidFileSystem, 11, kErrInvalidFormat, "Invalid format");
    freeBlocks = free;
    if (sectorCount / sectorsPerBlock < blocks)
        RESIZER_THROW_KIND(ErrorInSuperblock, 12, kErrInvalidPartitionSize, "Invalid partition size");
    // From here on the size is the file system's own, which may be smaller than the partition.
    fsSectors = uint64_t(blocks) * sectorsPerBlock;
    if (oldFormat) {
        std::memset(volumeId, 0, sizeof volumeId);
    } else {
        // The label takes up to 16 bytes and has no terminating zero when it fills them all.
        const uint8_t* label = sb + 100;
        size_t n = 0;
        while (n < 16 && label[n]) ++n;
        StoreVolumeLabel(volumeLabel, label, n);
        std::memcpy(volumeId, sb + 84, sizeof volumeId);
    }
}

// Tests whether a complete transaction starts at block. The buffer must hold two blocks: the
// description is read into the first and the commit block into the second, where ReplayTransaction
// goes on using both. broken carries the id of a transaction whose commit did not match from one
// call to the next, and later ids than that are refused.
bool ReiserFSProcessor::CheckTransaction(uint8_t* buffer, uint32_t block, uint32_t& broken, uint32_t minimumMount) {
    const uint32_t bytes = BlockBytes32();
    const uint32_t journal = superblockBlock + 2;
    ReadSectors(uint64_t(block) * sectorsPerBlock, sectorsPerBlock, buffer);
    const uint32_t id = GetLe32(buffer), length = GetLe32(buffer + 4), mount = GetLe32(buffer + 8);
    // What one description and one commit block can name.
    const uint32_t perBlock = (bytes - 24) / 4;
    // Blocks without the description magic are ordinary here, because the scan in ReadJournal
    // tries every position.
    if (length == 0 || std::memcmp(buffer + bytes - 12, "ReIsErLB", 8) != 0) return false;
    if ((broken != 0 && id > broken) || mount < minimumMount || length > maxTransaction || length > 2 * perBlock)
        return false;
    const uint32_t d = block - journal;
    // Positions wrap at the end of the journal: with journalSize 8192, d = 8190 and length 5 the
    // commit block is at (8190 + 6) % 8192 = 4.
    const uint32_t commit = journal + uint32_t((uint64_t(d) + length + 1) % journalSize);
    ReadSectors(uint64_t(commit) * sectorsPerBlock, sectorsPerBlock, buffer + bytes);
    if (GetLe32(buffer + bytes) == id && GetLe32(buffer + bytes + 4) == length) return true;
    broken = id;
    return false;
}

// Adds one transaction's blocks to journalMap. False means that the sequence ends here: the
// transaction is incomplete, too old or from another mount.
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
        // The home numbers start in the description block and go on in the commit block. With
        // 4096-byte blocks each holds 1018, so k = 1018 is the first one taken from the commit
        // block.
        uint32_t real = k < perBlock ? GetLe32(buffer + 12 + 4 * k) : GetLe32(buffer + bytes + 8 + 4 * (k - perBlock));
        // A home outside the volume or inside the journal and its header raises and isn't skipped,
        // since FlushJournal would later write to it.
        if (real >= blockCount || (real >= journal && real <= journal + journalSize))
            RESIZER_THROW(19, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
        journalMap.Add(real, journal + uint32_t((uint64_t(d) + 1 + k) % journalSize), false);
    }
    // Behind the description come length logged blocks and the commit block: from d = 100 with
    // length 5 these are 101 to 105 and 106, and the next description is at 107.
    nextDescription = uint32_t((uint64_t(d) + length + 2) % journalSize);
    lastTransaction = id;
    return true;
}

// Finds the oldest transaction to replay, from the journal header if that is usable and otherwise
// by a scan of the whole journal, then follows the sequence from there. readState is set last, so
// a call that raises is repeated in full the next time.
void ReiserFSProcessor::ReadJournal() {
    if (readState >= 1) return;
    const uint32_t bytes = BlockBytes32();
    const uint32_t journal = superblockBlock + 2;
    SectorBuffer buffer(size_t(2) * bytes, sectorSize);
    uint8_t* b = buffer.Data();
    journalMap.Clear();
    ReadSectors(uint64_t(journal + journalSize) * sectorsPerBlock, sectorsPerBlock, b);
    maxTransaction = GetLe32(b + 24) ? GetLe32(b + 24) : 1024;
    uint32_t start = kNone32, firstId = 0, mount = 9;
    const uint32_t lastFlushed = GetLe32(b), unflushed = GetLe32(b + 4);
    if (unflushed != 0 && unflushed < journalSize && lastFlushed != 0) {
        nextDescription = unflushed;
        lastTransaction = lastFlushed;
        // All header fields are taken before CheckTransaction, which reads over the buffer. If no
        // complete transaction starts at the stated position, firstId = 0 means nothing is
        // replayed.
        start = journal + unflushed;
        firstId = lastFlushed + 1;
        mount = GetLe32(b + 8);
        uint32_t broken = 0;
        if (!CheckTransaction(b, start, broken, 0)) firstId = 0;
    } else {
        uint32_t broken = 0;
        for (uint32_t p = journal; p < journal + journalSize;) {
            // mount rises with the highest mount number found, so transactions of earlier mounts
            // met later in the scan are refused.
            if (!CheckTransaction(b, p, broken, mount)) {
                ++p;
                continue;
            }
            const uint32_t id = GetLe32(b), length = GetLe32(b + 4), hitMount = GetLe32(b + 8);
            // The lowest id found is where the replay starts, wherever it lies in the journal.
            if (start == kNone32 || id < firstId) {
                start = p;
                firstId = id;
            }
            if (hitMount > mount) mount = hitMount;
            // Jumps over the transaction just found, so that its logged blocks are not tried as
            // descriptions. The clamp ends the scan when the transaction wraps round.
            p += std::min(length + 2, journal + journalSize - p);
        }
    }
    if (firstId != 0) {
        // Each transaction must be newer than the one before, and the
        // replay stops once it has gone round the whole journal.
        uint64_t covered = 0;
        uint32_t block = start, minimumId = firstId;
        while (ReplayTransaction(b, block, minimumId, mount)) {
            // The buffer still holds the description of the transaction just replayed; its two
            // extra blocks are the description and the commit.
            covered += uint64_t(GetLe32(b + 4)) + 2;
            block = journal + nextDescription;
            // The last test keeps lastTransaction + 1 from wrapping to 0, which would let any id
            // through.
            if (block == start || covered >= journalSize || lastTransaction == 0xFFFFFFFFu) break;
            minimumId = lastTransaction + 1;
        }
    }
    nextMount = mount + 1;
    journalMap.Commit();
    CheckLoggedSuperblock();
    readState = 1;
}

// Does nothing unless the journal holds a copy of the superblock. That copy must agree with the
// geometry already read, which placed the journal itself; only the root, the free count, the label
// and the volume id are taken from it.
void ReiserFSProcessor::CheckLoggedSuperblock() {
    uint32_t target = 0;
    bool escaped = false;
    // Lookup returning the block it was asked for means that a logged copy exists, at target.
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
    rootBlock = root;
    freeBlocks = free;
}

// Fills the buffer in block order, reading unlogged neighbours in one go and each logged block
// from its place in the journal. For blocks 10 to 14 with 12 logged it reads 10 and 11 together,
// 12 from the journal, then 13 and 14. ReadJournal must have filled the map.
void ReiserFSProcessor::ReadBlocksThroughJournal(uint32_t first, uint32_t count, uint8_t* buffer) {
    const uint32_t bytes = BlockBytes32();
    uint32_t runStart = first;
    auto flush = [&](uint32_t end) {
        // The run is empty when two logged blocks are adjacent or the range starts or ends with
        // one.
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
    flush(first + count);
}

// Writes each logged block home in batches and only then moves the journal header on. If a write
// fails before that, the header is unchanged and the journal can be replayed again.
void ReiserFSProcessor::FlushJournal() {
    ReadJournal();
    if (journalMap.Count() == 0) return;
    const uint32_t bytes = BlockBytes32();
    NumberArray logged;
    journalMap.ExportBlocks(logged);
    // At most about 16 MiB at a time, 4092 blocks of 4096 bytes. The lower bound of 1 keeps the
    // loop advancing and leaves the buffer room for the journal header.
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
    // The homes now hold the newest data, so later reads must not be sent to the journal any more.
    journalMap.Clear();
    const uint64_t header = uint64_t(superblockBlock + 2 + journalSize) * sectorsPerBlock;
    ReadSectors(header, sectorsPerBlock, buffer.Data());
    // These three fields are the ones ReadJournal starts from; the rest of the header block is
    // written back as it was read.
    PutLe32(buffer.Data(), lastTransaction);
    PutLe32(buffer.Data() + 4, nextDescription);
    PutLe32(buffer.Data() + 8, nextMount);
    WriteSectors(header, sectorsPerBlock, buffer.Data());
}

// Changes nothing when no label is requested or the volume has the old format, for which
// ReadSuperblock takes no label either.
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
    ReadBlocksThroughJournal(superblockBlock, 1, buffer.Data());
    EncodeVolumeLabel(buffer.Data() + 100, volumeLabel, 16);
    WriteSectors(uint64_t(superblockBlock) * sectorsPerBlock, sectorsPerBlock, buffer.Data());
}

void ReiserFSProcessor::GetRemapTable(NumberArray* out) {
    ReadJournal();
    journalMap.ExportBlocks(*out);
}

// Returns null when nothing is logged and the plain disk will do. Otherwise the new object is left
// to the caller; no pointer to it is kept here.
Fdisk::SimpleDisk* ReiserFSProcessor::CreateReplayDisk() {
    ReadJournal();
    if (journalMap.Count() == 0) return nullptr;
    return new BlockRemapDisk(disk, startSector, sectorsPerBlock, blockCount, journalMap);
}

// Bit 0 of mode asks for the bitmaps alone. Otherwise the tree is walked, unless info can supply
// the results, in which case nothing is read from the volume.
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
    // Stored in sectors but kept in blocks, so sectorsPerBlock must be set by now.
    usedAreaEnd = uint32_t(info->kindValues[7] / sectorsPerBlock);
    minimumSectors = info->minimumSectors;
}

void ReiserFSProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    // The slots must match SetPartitionInfo and ReadControlStructures: 0 to 5 hold the statistics,
    // 6 the journal size, 7 the end of the used area in sectors.
    for (int i = 0; i < 6; ++i) out->kindValues[i] = statistics[i];
    out->kindValues[6] = journalSize;
    out->kindValues[7] = uint64_t(usedAreaEnd) * sectorsPerBlock;
    out->fsOptions = oldFormat ? 0x200 : 0;
}

void ReiserFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    for (int i = 0; i < 6; ++i) statistics[i] = uint32_t(info->kindValues[i]);
    journalSize = uint32_t(info->kindValues[6]);
    usedAreaEnd = sectorsPerBlock ? uint32_t(info->kindValues[7] / sectorsPerBlock) : 0;
    const uint32_t bytes = BlockBytes32();
    // Not stored in the record, but it follows from the block size: 65536 / 4096 = 16.
    superblockBlock = bytes ? kSuperblockBytes / bytes : 0;
    oldFormat = (info->fsOptions & 0x200) ? 1 : 0;
}

// Visits the tree without recursion, checking that it reaches exactly the blocks the bitmaps call
// used. pointerNodes and reached are indexed by a block's rank among the used tree and data
// blocks, not by its number, which keeps them small. A rank in pointerNodes but not yet in reached
// is a node waiting to be read; the loop ends when none is left.
void ReiserFSProcessor::WalkTree() {
    if (readState >= 3) return;
    ReadBitmaps();
    filesCount = directoriesCount = 0;
    totalFileBytes = 0;
    std::memset(statistics, 0, sizeof statistics);
    usedIndex.Build(&usedBlocks);
    const uint32_t n = usedIndex.Count(0, blockCount);   // tree and data blocks; the root is one
    // One past the last used block. n is at least 1 because ReadBitmaps has found the root used,
    // so n - 1 does not wrap.
    usedAreaEnd = usedIndex.FindNth(0, blockCount, n - 1) + 1;
    pointerNodes.Resize(n);
    reached.Resize(n);
    pointerNodes.Set(usedIndex.Count(0, rootBlock), true);
    const uint32_t bytes = BlockBytes32();
    const uint32_t batch = std::max<uint32_t>(1, 16777216u / (bytes + 4));
    std::vector<uint32_t> blocks;
    blocks.reserve(std::min(batch, n));
    SectorBuffer buffer(size_t(std::min(batch, n)) * bytes, sectorSize);
    for (;;) {
        blocks.clear();
        std::vector<uint32_t> ranks;
        // Starts from rank 0 in every pass, since a node may point to blocks before itself. Rising
        // ranks also give rising block numbers, which lets neighbours be read together.
        for (uint32_t r = 0; r < n && blocks.size() < batch; ++r) {
            if (!pointerNodes.Test(r) || reached.Test(r)) continue;
            // Stays set even when the node's pointerNodes bit is cleared below, so a second
            // pointer to the node is still noticed.
            reached.Set(r, true);
            ranks.push_back(r);
            blocks.push_back(usedIndex.FindNth(0, blockCount, r));
        }
        if (blocks.empty()) break;
        for (uint32_t i = 0; i < blocks.size();) {
            uint32_t c = 1;
            while (i + c < blocks.size() && blocks[i + c] == blocks[i] + c) ++c;
            // Blocks 100, 101, 102 and 200 take two calls, for three blocks and for one.
            ReadBlocksThroughJournal(blocks[i], c, buffer.Data() + size_t(i) * bytes);
            i += c;
        }
        for (uint32_t i = 0; i < blocks.size(); ++i)
            if (!ProcessNode(buffer.Data() + size_t(i) * bytes)) pointerNodes.Set(ranks[i], false);
    }
    // A used block that nothing in the tree points to means that bitmap and tree disagree.
    for (uint32_t r = 0; r < n; ++r) {
        if (reached.Test(r)) continue;
        if (pointerNodes.Test(r)) RESIZER_INTERNAL(25, "not all blocks are processed");
        BitmapCorrupted();
    }
    // Only needed during the walk; pointerNodes stays and marks the nodes that hold block
    // pointers.
    reached.Resize(0);
    readState = 3;
}

// Checks one node, claims the blocks it names and counts the files in it. Returns true if it holds
// block pointers: an internal node does, a leaf only when an indirect item names a block.
bool ReiserFSProcessor::ProcessNode(const uint8_t* node) {
    const uint32_t bytes = BlockBytes32();
    const uint32_t level = GetLe16(node), items = GetLe16(node + 2);
    // A pointer must name a used tree or data block nobody else names.
    auto claim = [&](uint32_t p, bool pointer) {
        if (p < firstAfterJournal || p >= blockCount) NodeCorrupted();
        // The fixed blocks were cleared from usedBlocks by ReadBitmaps, so a pointer to a later
        // bitmap block is refused here as well.
        if (!usedBlocks.Test(p)) BitmapCorrupted();
        const uint32_t r = usedIndex.Count(0, p);
        // Covers nodes waiting, nodes done and data blocks alike, so neither a loop nor a block
        // with two owners gets through.
        if (pointerNodes.Test(r) || reached.Test(r)) NodeCorrupted();
        (pointer ? pointerNodes : reached).Set(r, true);
    };
    if (level >= 2 && level <= 5) {
        // A node has a 24-byte header, items keys of 16 bytes and items + 1 pointers of 8, or 32 +
        // 24 * items in total: at most 169 items in 4096 bytes.
        if (items > (bytes - 32) / 24) NodeCorrupted();
        const uint8_t* child = node + 24 + 16 * items;
        for (uint32_t j = 0; j <= items; ++j) claim(GetLe32(child + 8 * j), true);
        return true;
    }
    if (level != 1 || items > (bytes - 24) / 24) NodeCorrupted();
    bool pointer = false;
    uint32_t end = 24 + 24 * items, low = bytes;
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* head = node + 24 + 24 * i;
        const uint32_t length = GetLe16(head + 18), location = GetLe16(head + 20);
        if (length == 0) continue;
        // Item bodies are laid out from the end of the block downwards and must not run into the
        // item heads or the body before. In a 4096-byte leaf a first body of 44 bytes may start at
        // 4052 at the latest, and the next one must end at or below its start.
        if (location < end || location >= low || low - location < length) NodeCorrupted();
        low = location;
        // Old keys store the item type as a special value of a 32-bit word, new keys in that
        // word's top 4 bits.
        const bool oldKey = (GetLe16(head + 22) & 0xFFF) == 0;
        const uint32_t word = GetLe32(head + 12);
        const bool stat = oldKey ? word == 0 : (word >> 28) == 0;
        const bool indirect = oldKey ? word == 0xFFFFFFFEu : (word >> 28) == 1;
        const uint8_t* body = node + location;
        if (indirect) {
            for (uint32_t k = 0; k + 4 <= length; k += 4) {
                const uint32_t p = GetLe32(body + k);
                // A zero pointer is a hole in a sparse file and has no block to claim.
                if (p == 0) continue;
                claim(p, false);
                pointer = true;
            }
        } else if (stat) {
            // The stat data is 32 bytes for old keys and 44 for new ones, with link count and size
            // at different widths.
            if (length < (oldKey ? 32u : 44u)) NodeCorrupted();
            const uint32_t links = oldKey ? GetLe16(body + 2) : GetLe32(body + 4);
            const uint64_t size = oldKey ? GetLe32(body + 8) : GetLe64(body + 8);
            // The top four bits of the mode give the Unix file type.
            switch (GetLe16(body) & 0xF000) {
            case 0x8000:
                ++filesCount;
                // Counts the extra names only: a file with 3 links adds 2.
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

// Builds usedBlocks from all bitmap blocks, as the journal leaves them. Afterwards it covers tree
// and data blocks only, as WalkTree expects; GetBitmap puts the fixed blocks back.
void ReiserFSProcessor::ReadBitmaps() {
    if (readState >= 2) return;
    ReadJournal();
    const uint32_t bytes = BlockBytes32();
    const uint64_t perBitmap = uint64_t(8) * bytes;
    usedBlocks.Resize(blockCount);
    SectorBuffer buffer(bytes, sectorSize);
    for (uint64_t g = 0; g * perBitmap < blockCount; ++g) {
        const uint32_t first = uint32_t(g * perBitmap);
        // The first group's bitmap follows the superblock; each other group keeps its own in its
        // first block.
        ReadBlocksThroughJournal(g == 0 ? superblockBlock + 1 : first, 1, buffer.Data());
        // The last group may be short: with 100003 blocks of 4096 bytes, group 3 starts at 98304
        // and has 1699 bits, so 213 bytes are copied and the mask keeps the low 3 bits of the last
        // one.
        const uint32_t bits = uint32_t(std::min<uint64_t>(perBitmap, blockCount - first));
        std::memcpy(usedBlocks.Data() + first / 8, buffer.Data(), (bits + 7) / 8);
        // The bits past the last block are set on disk; they are not blocks.
        if (bits % 8) usedBlocks.Data()[(first + bits) / 8] &= uint8_t((1u << (bits % 8)) - 1);
        // Group 0 must show the whole area up to the journal header as used, each later group at
        // least its own bitmap block.
        bool good = g == 0 ? CountBits(usedBlocks.Data(), 0, std::min(bits, firstAfterJournal)) == firstAfterJournal
                           : usedBlocks.Test(first);
        if (!good) RESIZER_THROW(21, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    }
    // Both figures have to be taken before MarkFixedBlocks clears the fixed blocks, which would
    // otherwise count as free.
    freeBlocks = blockCount - CountBits(usedBlocks.Data(), 0, blockCount);
    minimumSectors = uint64_t(CountUsedAndTail(usedBlocks)) * sectorsPerBlock;
    MarkFixedBlocks(false);
    if (!usedBlocks.Test(rootBlock)) RESIZER_THROW(22, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    readState = 2;
}

// Covers everything up to the journal header, which includes the first bitmap block, and then the
// bitmap block of each later group. The 64-bit counter can't wrap on a volume close to 2^32
// blocks.
void ReiserFSProcessor::MarkFixedBlocks(bool value) {
    usedBlocks.SetRange(0, std::min(firstAfterJournal, blockCount), value);
    const uint64_t perBitmap = uint64_t(8) * BlockBytes32();
    for (uint64_t block = perBitmap; block < blockCount; block += perBitmap) usedBlocks.Set(uint32_t(block), value);
}

// Raises in both cases; source only decides which operation is reported as impossible.
void ReiserFSProcessor::CalculateParameters(const OperationParameters*, FSProcessor* source) {
    if (source) RESIZER_THROW(14, kErrResizeImpossible, "Resize impossible");
    RESIZER_THROW(15, kErrFormatImpossible, "Format impossible");
}

void ReiserFSProcessor::Resize(FSProcessor*) { RESIZER_THROW(16, kErrResizeImpossible, "Resize impossible"); }

void ReiserFSProcessor::Format() { RESIZER_THROW(17, kErrFormatImpossible, "Format impossible"); }

// The caller gets the map by a swap, so usedBlocks then holds what was passed in. Work that needs
// the map, such as WalkTree, has to come before this call.
void ReiserFSProcessor::GetBitmap(Bitmap* out) {
    ReadBitmaps();
    MarkFixedBlocks(true);
    usedBlocks.Swap(*out);
}

}  // namespace resizer
