// Finds the committed transactions in an ext journal and presents the file system as if they had
// been replayed, without writing until a commit is asked for. ScanJournal walks the log and fills
// journalRemap, which maps a home block to the journal block holding its newest copy. The block
// reads consult that list, and the superblock and group descriptors in memory are then refreshed
// through them. CreateReplayDisk runs the scan if needed and hands its results to ExtReplayDisk.
// Group descriptors must be loaded before the scan, because the journal's inode is found through
// them.
#define WZT_SOURCE_ID 0x00F70125
// The journal of an ext3/ext4 file system read without writing: the scan
// that finds its committed transactions, the block read that takes their
// copies, and the disk that shows the replayed file system and can write
// the copies home.
#include <algorithm>
#include <cstring>
#include <new>

#include "resizer/ext/ext.h"
#include "resizer/ext/ext3_journal.h"

namespace resizer {

namespace {

constexpr uint32_t kExtLogMagic = 0xC03B3998u;
constexpr uint32_t kJrSbIncompat = 0x60, kJrSbRoCompat = 0x64, kJrRecover = 0x4;

// Journal fields are big-endian, while the file system's own structures are read with GetLe16 and
// GetLe32. The two kinds of helper must not be mixed up when a field is added.
uint32_t LogBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void LogPutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Also raised for journal features, sizes or tags the scan does not handle, so callers see a
// single error code for every log that cannot be replayed.
[[noreturn]] void LogUnfinished() {
    RESIZER_THROW(1, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
}

// The replayed file system as a disk; its commit writes the logged copies
// home, then marks the journal empty and the file system recovered.
class ExtReplayDisk : public BlockRemapDisk {
public:
    ExtReplayDisk(Fdisk::SimpleDisk* underlying, uint64_t start, uint32_t sectorsPerBlock, uint64_t blockCount,
                  BlockRemapList& list, uint32_t journalSuperblock, uint32_t nextSequence)
        : BlockRemapDisk(underlying, start, sectorsPerBlock, blockCount, list),
          underlying_(underlying),
          start_(start),
          sectorsPerBlock_(sectorsPerBlock),
          journalSuperblock_(journalSuperblock),
          nextSequence_(nextSequence) {}

    void GetEscapeWord(uint32_t* word) override {
        const uint8_t magic[4] = {0xC0, 0x3B, 0x39, 0x98};
        std::memcpy(word, magic, 4);
    }

    // The order matters: the copies go home first, then the journal is marked empty, and the
    // recover flag is cleared last. If a step fails, the later marks are not written, so the file
    // system still asks for recovery. A Common::Error thrown inside is turned into the return
    // value.
    Common::Error CommitReplay() override {
        NewHandlerGuard guard;
        try {
            Common::Error error = BlockRemapDisk::CommitReplay();
            if (!error.IsEmpty()) return error;
            const uint32_t s = GetSectorSize();
            SectorBuffer sector(s, s);
            if (journalSuperblock_) {
                uint64_t at = start_ + uint64_t(journalSuperblock_) * sectorsPerBlock_;
                Transfer(at, sector.Data(), 1, false);
                uint32_t type = LogBe32(sector.Data() + 4);
                if (LogBe32(sector.Data()) != kExtLogMagic || (type != 3 && type != 4))
                    RESIZER_INTERNAL(2, "journal superblock got corrupted");
                // A log start of 0 means an empty journal. Only the first sector of the journal
                // superblock is rewritten, which holds both this field and the sequence at 0x18.
                LogPutBe32(sector.Data() + 0x1C, 0);
                std::memcpy(sector.Data() + 0x18, &nextSequence_, 4);
                Transfer(at, sector.Data(), 1, true);
            }
            // Enough sectors to cover bytes 0 to 2047, since the superblock occupies 1024 to 2047:
            // 4 sectors of 512 bytes, or 1 of 4096. It is read after the copies went home, because
            // one of them may have replaced the superblock, and its recover flag with it.
            uint32_t n = 2047 / s + 1;
            SectorBuffer head(size_t(n) * s, s);
            Transfer(start_, head.Data(), n, false);
            uint8_t* sb = head.Data() + 1024;
            if (GetLe16(sb + 0x38) != 0xEF53) RESIZER_INTERNAL(3, "superblock got corrupted");
            PutLe32(sb + kJrSbIncompat, GetLe32(sb + kJrSbIncompat) & ~kJrRecover);
            Transfer(start_, head.Data(), n, true);
            return Common::Error();
        } catch (const Common::Error& error) {
            return error;
        }
    }

private:
    // Works on the underlying disk with absolute sector numbers, so callers add start_ themselves.
    // Failures are thrown with the disk's error as the cause, and CommitReplay catches them.
    void Transfer(uint64_t sector, uint8_t* buffer, uint32_t count, bool write) {
        Common::Error error = underlying_->Io(write ? Fdisk::kIoWrite : Fdisk::kIoRead, sector, buffer, count);
        if (!error.IsEmpty()) {
            if (write) throw MakeCausedError(RESIZER_RECORD(4, kErrWrite, "Write error"), error);
            throw MakeCausedError(RESIZER_RECORD(5, kErrRead, "Read error"), error);
        }
    }

    Fdisk::SimpleDisk* underlying_;
    uint64_t start_;
    uint32_t sectorsPerBlock_;
    uint32_t journalSuperblock_;
    // Already holds the bytes in on-disk big-endian order, so it is copied with memcpy and must
    // not be converted again.
    uint32_t nextSequence_;
};

}  // namespace

// Splits the range at each block that has a logged copy. With first 10, count 5 and block 12
// logged at 300, it reads 10 and 11 in place, then 300, then 13 and 14.
void Ext2fsProcessor::ReadBlocksThroughJournal(uint32_t first, uint32_t count, uint8_t* buffer) {
    const uint32_t blockSize = BlockBytes();
    while (count) {
        uint32_t target = 0;
        bool escaped = false;
        uint32_t b = journalRemap.Count() ? journalRemap.Lookup(first, &target, &escaped) : kNone32;
        // Lookup gives the first mapped block at or after the one asked for, so a result past the
        // range means the rest can be read in one go. The sum is 64-bit so that a range near the
        // top of the block numbers does not wrap.
        if (b == kNone32 || uint64_t(b) >= uint64_t(first) + count) {
            ReadBlockRun(first, count, buffer);
            return;
        }
        if (first < b) {
            ReadBlockRun(first, b - first, buffer);
            buffer += size_t(b - first) * blockSize;
            count -= b - first;
            first = b;
        }
        ReadBlockRun(target, 1, buffer);
        // A logged block that began with the journal magic has that word blanked in its copy, so
        // that it is not taken for a journal header. The word is put back here.
        if (escaped) LogPutBe32(buffer, kExtLogMagic);
        buffer += blockSize;
        ++first;
        --count;
    }
}

// Consecutive numbers are merged into one read: the list 7, 8, 9, 20 takes two calls. The buffer
// is filled in list order and must hold n blocks.
void Ext2fsProcessor::ReadBlockListThroughJournal(const uint32_t* blocks, uint32_t n, uint8_t* buffer) {
    const uint32_t blockSize = BlockBytes();
    for (uint32_t i = 0; i < n;) {
        uint32_t c = 1;
        while (i + c < n && blocks[i + c] == blocks[i] + c) ++c;
        ReadBlocksThroughJournal(blocks[i], c, buffer + size_t(i) * blockSize);
        i += c;
    }
}

void Ext2fsProcessor::ReadJournalBlock(uint32_t block, uint8_t* buffer) {
    if (block >= blockCount || usedBlocks.Test(block))
        RESIZER_THROW(6, kErrInvalidBlockList, "Invalid block list");
    ReadBlockRun(block, 1, buffer);
}

// Yields the map from journal-relative block numbers to volume blocks, covering exactly the
// journal's size. ScanJournal empties journalRemap before calling, so the inode is read from its
// home block.
void Ext2fsProcessor::GetJournalRunMap(BlockRunMap& map) {
    auto corrupted = []() { RESIZER_THROW(7, kErrInodeCorrupted, "I-node corrupted"); };
    if (journalInode >= inodeCount) corrupted();
    const uint32_t blockSize = BlockBytes();
    SectorBuffer table(blockSize, sectorSize);
    ReadBlocksThroughJournal(GetInodeTableBlockOf(journalInode), 1, table.Data());
    const uint8_t* inode = table.Data() + size_t(journalInode % inodesPerBlock) * inodeSize;
    uint64_t size = GetLe32(inode + 0x04) | (uint64_t(GetLe32(inode + 0x6C)) << 32);
    // The inode must be a regular file with a nonzero link count, and its size a nonzero whole
    // number of blocks that fits in 32 bits.
    if ((GetLe16(inode) & 0xF000) != 0x8000 || GetLe16(inode + 0x1A) == 0 || size == 0 || size % blockSize ||
        size / blockSize > 0xFFFFFFFFu)
        corrupted();
    struct Collect : InodeBlocksProcessor {
        BlockRunMap* map;
        uint32_t limit;
        // A call with content is for a pointer block, which is not part of the journal's data and
        // is left out.
        void OnBlock(uint32_t block, const uint8_t* content) override {
            if (!content && logical < limit) map->Append(logical, block);
        }
        void OnRun(uint32_t first, uint32_t count) override {
            if (logical >= limit) return;
            // Blocks past the file size are cut off: with a limit of 1024, a run of 100 starting
            // at logical 1000 keeps 24.
            map->Add({logical, first, std::min(count, limit - logical), 0});
        }
    } collect;
    map.Clear();
    collect.map = &map;
    collect.limit = uint32_t(size / blockSize);
    WalkInodeBlocks(&collect, inode);
    // End equals Total only when there are no holes, and Total must reach the size. Every position
    // of the log below the limit therefore has a volume block when the scan looks it up.
    if (map.End() != map.Total() || map.Total() < collect.limit) corrupted();
    map.SetEnd(collect.limit);
}

// Does nothing when the recover flag is clear or a scan has already finished. Otherwise it keeps
// committed entries only, and throws if the log cannot be interpreted with certainty.
void Ext2fsProcessor::ScanJournal() {
    uint8_t* sb = superblock.get();
    if (!(GetLe32(sb + kJrSbIncompat) & kJrRecover) || journalScanned) return;
    journalRemap.Clear();
    BlockRunMap map;
    GetJournalRunMap(map);
    const uint32_t L = map.End();
    const uint32_t blockSize = BlockBytes();
    SectorBuffer buffer(blockSize, sectorSize);
    uint8_t* block = buffer.Data();
    const uint32_t header = map.Lookup(0);
    ReadJournalBlock(header, block);
    uint8_t j[1024];
    std::memcpy(j, block, 1024);
    uint32_t type = LogBe32(j + 4);
    if (LogBe32(j) != kExtLogMagic || (type != 3 && type != 4)) LogUnfinished();
    // The older superblock type has no feature fields, so the bytes from 0x24 on are cleared and
    // read as no features.
    if (type == 3) std::memset(j + 0x24, 0, 1024 - 0x24);
    const uint32_t compat = LogBe32(j + 0x24), incompat = LogBe32(j + 0x28);
    if ((compat & ~1u) || (incompat & ~7u) || LogBe32(j + 0x2C) || LogBe32(j + 0x0C) != blockSize) LogUnfinished();
    const uint32_t first = LogBe32(j + 0x14), len = LogBe32(j + 0x10);
    // Block 0 holds the journal superblock, so the log cannot begin there. The recorded length may
    // be shorter than the file but not longer, or lookups would leave the map.
    if (first == 0 || first >= len || len > L) LogUnfinished();
    const uint32_t start = LogBe32(j + 0x1C);
    // An empty log has start 0, which is below first and so ends here. Clearing the flag in memory
    // also makes later calls return at once.
    if (start < first || start >= len) {
        PutLe32(sb + kJrSbIncompat, GetLe32(sb + kJrSbIncompat) & ~kJrRecover);
        return;
    }
    journalHadLog = true;
    uint32_t seq = LogBe32(j + 0x18);
    const bool wide = (incompat & 0x2) != 0;
    const uint32_t tagSize = wide ? 12 : 8, revokeSize = wide ? 8 : 4;
    uint32_t i = start;
    // The log holds at most len - first blocks: a walk that reads more
    // is going round the ring.
    uint32_t budget = len - first;
    auto next = [&](uint32_t position) {
        if (budget == 0) LogUnfinished();
        --budget;
        // The log wraps to first and not to 0: with first 1 and len 1024, position 1023 is
        // followed by 1.
        return position + 1 >= len ? first : position + 1;
    };
    bool failedCommit = false;
    uint32_t committed = 0;
    SectorBuffer data(blockSize, sectorSize);
    for (;;) {
        const uint32_t p = map.Lookup(i);
        ReadJournalBlock(p, block);
        i = next(i);
        // This is the normal end of the log: a block without the magic, or left from an earlier
        // pass with another sequence number, does not belong to the transaction expected next.
        if (LogBe32(block) != kExtLogMagic || LogBe32(block + 8) != seq) break;
        const uint32_t kind = LogBe32(block + 4);
        if (kind == 1) {
            // Lists the descriptor block itself as a pending target, under a marker instead of a
            // home block, so that the checksum loop at the commit block reads it along with the
            // copies.
            journalRemap.Add(BlockRemapList::kRemove, p, false);
            for (uint32_t at = 12; at + tagSize <= blockSize;) {
                const uint8_t* tag = block + at;
                uint32_t home = LogBe32(tag), flags = LogBe32(tag + 4);
                if (wide && LogBe32(tag + 8)) LogUnfinished();
                // A copy meant for a block outside the volume cannot be
                // replayed: the journal is not ours to trust.
                if (home >= blockCount) LogUnfinished();
                // Only the location of the copy is noted, not its content. Flag 1 records that the
                // first word was blanked and must be restored on reading.
                journalRemap.Add(home, map.Lookup(i), (flags & 1) != 0);
                i = next(i);
                at += tagSize;
                if (flags & 8) break;
                // Without flag 2 a 16-byte UUID follows the tag. With 8-byte tags, a first tag at
                // 12 that lacks the flag puts the second at 36; if that one has it, the third is
                // at 44.
                if (!(flags & 2)) at += 16;
            }
        } else if (kind == 2) {
            // A failed checksum is tolerated only for the last transaction. Another commit after
            // it means the log continues past a damaged part, so the scan gives up.
            if (failedCommit) LogUnfinished();
            bool good = true;
            if ((compat & 1) && (block[0x0C] || block[0x0D])) {
                if (block[0x0C] != 1 || block[0x0D] != 4) LogUnfinished();
                const uint32_t stored = LogBe32(block + 0x10);
                uint32_t crc = 0xFFFFFFFFu;
                for (uint32_t k = 0; k < journalRemap.Pending(); ++k) {
                    uint32_t t = journalRemap.PendingTargetAt(k);
                    // Revocations are pending entries too, but they have no block to read and do
                    // not count towards the checksum.
                    if (t == BlockRemapList::kRemove) continue;
                    ReadJournalBlock(t, data.Data());
                    crc = Crc32Be(crc, data.Data(), blockSize);
                }
                good = crc == stored;
            }
            if (!good) {
                // Only with the asynchronous commit feature can a commit block reach the disk
                // before its data, so only then is a mismatch treated as an unfinished end of the
                // log.
                if (!(incompat & 0x4)) LogUnfinished();
                failedCommit = true;
                // The transaction is not replayed: its entries are dropped.
                BlockRemapList kept;
                for (uint32_t k = 0; k < journalRemap.Count(); ++k)
                    kept.Add(journalRemap.BlockAt(k), journalRemap.TargetAt(k), journalRemap.EscapedAt(k));
                kept.Commit();
                journalRemap.Swap(kept);
            } else {
                journalRemap.Commit();
                ++committed;
            }
            ++seq;
        } else if (kind == 5) {
            // The stored byte count includes the 16-byte header: a count of 24 with 4-byte records
            // gives two, at 16 and 20. It is capped at the block size to keep the walk within the
            // buffer.
            const uint32_t used = std::min(blockSize, LogBe32(block + 0x0C));
            for (uint32_t at = 16; at + revokeSize <= used; at += revokeSize) {
                uint64_t number = wide ? (uint64_t(LogBe32(block + at)) << 32 | LogBe32(block + at + 4)) : LogBe32(block + at);
                // The removal stays pending like a copy does, so it takes effect only if its
                // transaction commits. Numbers outside the volume are skipped, as no tag can name
                // such a block.
                if (number < blockCount) journalRemap.Add(uint32_t(number), BlockRemapList::kRemove, false);
            }
        } else {
            break;
        }
    }
    // Entries of a transaction whose commit never came are not replayed.
    if (journalRemap.Pending()) {
        BlockRemapList kept;
        for (uint32_t k = 0; k < journalRemap.Count(); ++k)
            kept.Add(journalRemap.BlockAt(k), journalRemap.TargetAt(k), journalRemap.EscapedAt(k));
        kept.Commit();
        journalRemap.Swap(kept);
    }
    journalSuperblockBlock = header;
    uint8_t sequence[4];
    // If the log starts at 40 and transactions 40 and 41 commit, seq is 42 here and 43 is stored.
    // Leftover blocks numbered 42 then cannot match the sequence in the journal superblock.
    LogPutBe32(sequence, seq + 1);
    std::memcpy(&journalNextSequence, sequence, 4);
    if (journalRemap.Count() == 0) {
        journalScanned = 1;
        return;
    }
    uint32_t target = 0;
    bool escaped = false;
    // The superblock lies at byte 1024, which is block 1 with 1024-byte blocks and block 0 with
    // larger ones. It is reloaded only if that very block has a logged copy.
    if (journalRemap.Lookup(1024 / blockSize, &target, &escaped) == 1024 / blockSize) ReloadSuperblockFromJournal();
    ReloadGroupDescriptorsFromJournal();
    if (usedBlocks.Bits()) CheckGroupLayout();
    journalScanned = 1;
}

// Accepts the logged superblock only if its layout agrees with the one already loaded, since sizes
// and positions in memory were derived from that. The recover flag and one read-only feature bit
// may differ. Features, counts, label and volume id are then taken over.
void Ext2fsProcessor::ReloadSuperblockFromJournal() {
    const uint32_t blockSize = BlockBytes();
    SectorBuffer buffer(blockSize, sectorSize);
    ReadBlocksThroughJournal(1024 / blockSize, 1, buffer.Data());
    const uint8_t* image = buffer.Data() + 1024 % blockSize;
    const uint8_t* sb = superblock.get();
    auto same = [&](uint32_t offset) { return GetLe32(image + offset) == GetLe32(sb + offset); };
    const uint32_t log = GetLe32(sb + 0x18);
    bool ext4 = GetKind() == 4;
    uint32_t count = GetLe32(image + 0x04);
    if (ext4 && GetLe32(image + 0x150)) count = 0xFFFFFFFFu;
    bool ok = GetLe16(image + 0x38) == 0xEF53 && GetLe32(image + 0x18) == log && count == blockCount &&
              same(0x4C) && GetLe32(image + 0x20) == blocksPerGroup && GetLe32(image + 0x28) == inodesPerGroup &&
              GetLe32(image + 0x14) == firstDataBlock && GetLe32(image + 0x00) == inodeCount && same(0x5C) &&
              GetLe32(image + 0xE0) == journalInode + 1 && GetLe32(image + 0xE4) == 0 &&
              GetLe32(image + 0x1C) == log && GetLe32(image + 0x24) == blocksPerGroup &&
              ((GetLe32(image + 0x60) ^ GetLe32(sb + 0x60)) & ~kJrRecover) == 0 &&
              ((GetLe32(image + 0x64) ^ GetLe32(sb + 0x64)) & ~2u) == 0;
    if (ok && GetLe32(image + 0x4C) >= 1 && (!ext4 || GetLe32(image + 0x4C) != 0))
        ok = GetLe32(image + 0x54) == reservedInodes + 1 && GetLe16(image + 0x58) == inodeSize;
    if (ok && (GetLe32(image + 0x60) & 0x10)) ok = GetLe32(image + 0x104) == descriptorBlocks;
    if (ok && ext4)
        ok = GetLe16(image + 0xCE) == GetLe16(sb + 0xCE) && GetLe16(image + 0xFE) == GetLe16(sb + 0xFE) &&
             image[0x174] == sb[0x174];
    if (!ok) LogUnfinished();
    uint8_t* own = superblock.get();
    PutLe32(own + 0x60, GetLe32(image + 0x60));
    PutLe32(own + 0x64, GetLe32(image + 0x64));
    UpdateFeatures();
    PutLe32(own + 0xE8, GetLe32(image + 0xE8));
    if (GetLe32(own + 0xE8) >= inodeCount) LogUnfinished();
    freeInodes = GetLe32(image + 0x10);
    if (freeInodes > inodeCount - reservedInodes - 1) LogUnfinished();
    freeBlocks = GetSuperblockFreeBlocks();
    if (freeBlocks >= blockCount) LogUnfinished();
    StoreVolumeLabel(volumeLabel, image + 0x78, 16);
    std::memcpy(volumeId, image + 0x68, 16);
    CountUsedDataBlocks();
}

void Ext2fsProcessor::ReloadGroupDescriptorsFromJournal() {
    const uint32_t size = GetDescriptorSize(), blockSize = BlockBytes();
    const uint32_t d = blockSize / size;
    uint32_t target = 0;
    bool escaped = false;
    if (descriptorBlocks) {
        uint32_t b = journalRemap.Lookup(firstDataBlock + 1, &target, &escaped);
        // One logged block among the contiguous descriptor blocks is enough to read them all
        // again; the read takes unlogged ones from their home.
        if (b != kNone32 && b <= firstDataBlock + descriptorBlocks) {
            SectorBuffer table(size_t(descriptorBlocks) * blockSize, sectorSize);
            ReadBlocksThroughJournal(firstDataBlock + 1, descriptorBlocks, table.Data());
            std::memcpy(descriptors.Data(), table.Data(),
                        size_t(std::min<uint64_t>(groupCount, uint64_t(descriptorBlocks) * d)) * size);
        }
    }
    SectorBuffer block(blockSize, sectorSize);
    // Groups beyond the contiguous table keep their descriptors in the first group of each set of
    // d. With 4096-byte blocks, 32-byte descriptors and 2 table blocks, d is 128 and g takes 256,
    // 384 and so on. The block follows the superblock copy if that group has one.
    for (uint64_t g = uint64_t(descriptorBlocks) * d; g < groupCount; g += d) {
        uint64_t h = g * blocksPerGroup + firstDataBlock + (HasSuperblockCopy(uint32_t(g)) ? 1 : 0);
        if (h >= blockCount || journalRemap.Lookup(uint32_t(h), &target, &escaped) != h) continue;
        ReadBlocksThroughJournal(uint32_t(h), 1, block.Data());
        std::memcpy(descriptors.Data() + g * size, block.Data(), size_t(std::min<uint64_t>(groupCount - g, d)) * size);
    }
}

void Ext4fsProcessor::ReloadSuperblockFromJournal() { Ext3fsProcessor::ReloadSuperblockFromJournal(); }

void Ext4fsProcessor::ReloadGroupDescriptorsFromJournal() {
    Ext3fsProcessor::ReloadGroupDescriptorsFromJournal();
    // The reload has overwritten descriptors in memory, so they are verified again in their
    // replayed state.
    VerifyDescriptors();
}

void Ext2fsProcessor::GetRemapTable(NumberArray* out) {
    ScanJournal();
    journalRemap.ExportBlocks(*out);
}

Fdisk::SimpleDisk* Ext2fsProcessor::CreateReplayDisk() {
    if (!journalScanned) {
        // The scan needs the descriptors to locate the journal's inode and later lays logged
        // copies over them, so they have to be read first.
        ReadGroupDescriptors();
        ScanJournal();
    }
    Fdisk::SimpleDisk* replay = new (std::nothrow) ExtReplayDisk(
        disk, startSector, sectorsPerBlock, blockCount, journalRemap, journalSuperblockBlock, journalNextSequence);
    if (!replay) RESIZER_THROW(8, kErrNoMemory, "Not enough memory");
    return replay;
}

}  // namespace resizer
