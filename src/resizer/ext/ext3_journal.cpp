// Reading an ext3/ext4 journal the way recovery replays it: the scan for
// committed transactions (with their checksums), the revocations, and the
// images of the blocks to put home.
#define WZT_SOURCE_ID 0x00F60102

#include "resizer/ext/ext3_journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "resizer/helpers.h"
#include "resizer/resizer.h"

namespace resizer {

namespace {

// Takes two site numbers because one WZT_SITE(n) supplies both arguments. It never returns, so
// callers can go straight on after a failed check as if the condition held.
[[noreturn]] void JournalCorrupt(uint32_t site1, uint32_t site2) {
    throw Common::Error(site1, site2, Common::kErrorCorrupted);
}

constexpr uint32_t kJournalMagic = 0xC03B3998;
constexpr uint32_t kDescriptorBlock = 1;
constexpr uint32_t kCommitBlock = 2;
constexpr uint32_t kSuperblockV1 = 3;
constexpr uint32_t kSuperblockV2 = 4;
constexpr uint32_t kRevokeBlock = 5;
constexpr uint32_t kCompatChecksum = 0x1;
constexpr uint32_t kIncompatRevoke = 0x1;
constexpr uint32_t kIncompat64Bit = 0x2;
constexpr uint32_t kIncompatAsyncCommit = 0x4;
constexpr uint32_t kIncompatCsumV2 = 0x8;
constexpr uint32_t kIncompatCsumV3 = 0x10;
// Replay refuses a journal with an incompatible bit outside this mask, so a bit may be added here
// only together with the code that handles it.
constexpr uint32_t kIncompatKnown = kIncompatRevoke | kIncompat64Bit | kIncompatAsyncCommit | kIncompatCsumV2 | kIncompatCsumV3;
constexpr uint32_t kTagEscape = 1;
constexpr uint32_t kTagSameUuid = 2;
constexpr uint32_t kTagLast = 8;
constexpr uint32_t kSuperblockChecksumOffset = 0xFC;

// Journal fields are big-endian on disk, unlike the filesystem's own structures, which are read
// with GetLe16 and GetLe32 further down. Mixing the two families gives plausible but wrong
// numbers.
uint32_t LoadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t LoadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBe32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v); }

// Table for the reflected Castagnoli polynomial, where bits leave at the low end. Entry 128, for
// instance, shifts down to 1 in seven steps and the eighth turns it into 0x82F63B78.
std::array<uint32_t, 256> MakeCrc32cTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        table[i] = crc;
    }
    return table;
}
// Table for the unreflected CRC-32 polynomial, where bits leave at the top, so the index starts in
// the high byte. Entry 1 reaches the top bit after seven shifts and the eighth leaves 0x04C11DB7.
std::array<uint32_t, 256> MakeCrc32BeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

// One transaction's tags: (log position of the data, volume block, escaped).
struct LoggedBlock {
    // An index into the log, not a volume block; LogBlock translates it through map_ when the data
    // is fetched.
    uint64_t position;
    uint64_t target;
    bool escaped;
    // The sum as stored in the tag: 32 bits for version 3, 16 bits for version 2, and 0 when the
    // journal carries no such sums.
    uint32_t checksum;
};

}  // namespace

// Takes and returns the raw register, with no inversion at either end. Callers pass ~0u to start
// and can feed one call's result to the next, which equals one pass over the joined bytes.
uint32_t Crc32c(uint32_t crc, const void* bytes, size_t length) {
    static const std::array<uint32_t, 256> table = MakeCrc32cTable();
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc;
}

// Raw register in and out as in Crc32c, so the sum of a transaction can be carried from block to
// block during the scan.
uint32_t Crc32Be(uint32_t crc, const void* bytes, size_t length) {
    static const std::array<uint32_t, 256> table = MakeCrc32BeTable();
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

JournalLog::JournalLog(uint32_t blockSize, uint64_t volumeBlocks, std::vector<uint64_t> map, BlockReader reader,
                       void* context)
    : blockSize_(blockSize), volumeBlocks_(volumeBlocks), map_(std::move(map)), reader_(reader), context_(context) {}

std::vector<uint8_t> JournalLog::LogBlock(uint64_t position) {
    // Zero in the map marks a hole left by the mapping functions. A journal needs all the blocks
    // it uses, so a hole met here is corruption rather than a block of zeros.
    if (position >= map_.size() || map_[position] == 0 || map_[position] >= volumeBlocks_) JournalCorrupt(WZT_SITE(1));
    std::vector<uint8_t> block = reader_(context_, map_[position]);
    if (block.size() != blockSize_) JournalCorrupt(WZT_SITE(2));
    return block;
}

// Works in two passes: the scan collects committed transactions and their revocations, then the
// second loop picks the images. They cannot be merged, because a revocation found late in the log
// cancels copies logged earlier.
JournalReplay JournalLog::Replay() {
    JournalReplay replay;
    replay.blockSize = blockSize_;
    // Checked before the first read because the fixed superblock offsets and the 1024-byte
    // superblock sum below rely on a block of at least 1024 bytes.
    if (blockSize_ < 1024 || blockSize_ > 65536) JournalCorrupt(WZT_SITE(33));
    std::vector<uint8_t> super = LogBlock(0);
    const uint8_t* s = super.data();
    if (LoadBe32(s) != kJournalMagic) JournalCorrupt(WZT_SITE(3));
    const uint32_t version = LoadBe32(s + 4);
    if (version != kSuperblockV1 && version != kSuperblockV2) JournalCorrupt(WZT_SITE(4));
    if (LoadBe32(s + 12) != blockSize_) JournalCorrupt(WZT_SITE(5));
    maxLen_ = LoadBe32(s + 16);
    first_ = LoadBe32(s + 20);
    uint32_t sequence = LoadBe32(s + 24);
    const uint64_t start = LoadBe32(s + 28);
    // Position 0 holds the journal superblock, so the log proper has to begin at 1 or later and
    // before maxLen_, and maxLen_ may not exceed the blocks that were mapped.
    if (maxLen_ < 2 || maxLen_ > map_.size() || first_ == 0 || first_ >= maxLen_) JournalCorrupt(WZT_SITE(6));
    // The feature words exist only in the version 2 superblock; for version 1 they count as zero,
    // which selects the plain 8-byte tags and no checksums.
    const uint32_t compat = version == kSuperblockV2 ? LoadBe32(s + 36) : 0;
    const uint32_t incompat = version == kSuperblockV2 ? LoadBe32(s + 40) : 0;
    // Unknown features (fast commits among them) cannot be replayed exactly.
    if (incompat & ~kIncompatKnown) JournalCorrupt(WZT_SITE(7));
    const bool csum3 = incompat & kIncompatCsumV3;
    // If both checksum bits are set, version 3 wins, so csum2 and csum3 are never true together.
    const bool csum2 = (incompat & kIncompatCsumV2) && !csum3;
    const bool checksums = csum2 || csum3;
    const bool wide = incompat & kIncompat64Bit;
    if (checksums) {
        std::vector<uint8_t> copy = super;
        // The sum was computed with its own field zeroed, so it is verified on a copy; super must
        // stay intact because it is reused for emptiedSuperblock.
        std::memset(copy.data() + kSuperblockChecksumOffset, 0, 4);
        if (Crc32c(~0u, copy.data(), 1024) != LoadBe32(s + kSuperblockChecksumOffset)) JournalCorrupt(WZT_SITE(8));
    }
    // Sums of log blocks start from the CRC of the 16-byte journal UUID, so blocks left from a
    // journal with another UUID do not match. The superblock's own sum starts from ~0u instead.
    const uint32_t seed = Crc32c(~0u, s + 48, 16);
    // Version 3 tags are 16 bytes whether or not block numbers are wide. Otherwise the size is 8,
    // 12 when wide, plus 2 for version 2 sums: a wide version 2 tag takes 14 bytes.
    const size_t tagBytes = csum3 ? 16 : (wide ? 12 : 8) + (csum2 ? 2 : 0);
    // With checksums on, the last 4 bytes of descriptor and revoke blocks hold the block's sum, so
    // tags and records must end before them.
    const size_t tail = checksums ? 4 : 0;
    replay.journalSuperblock = map_[0];

    std::map<uint64_t, uint32_t> revoked;   // block -> newest revoking transaction
    std::vector<std::pair<uint32_t, std::vector<LoggedBlock>>> committed;
    // A start of zero means the journal is empty; the scan is skipped and no images result.
    if (start != 0) {
        if (start < first_ || start >= maxLen_) JournalCorrupt(WZT_SITE(9));
        uint64_t position = start;
        std::vector<LoggedBlock> pending;
        std::map<uint64_t, uint32_t> pendingRevokes;
        // Damage met in the open transaction's descriptor and revoke blocks
        // counts only once its commit block is found: recovery reads a
        // transaction that never committed no further than to find its end,
        // whatever it holds.
        bool damaged = false;
        uint32_t crc = ~0u;
        // Every block of the log is looked at once at most: a log that
        // claims more stops there.
        for (uint64_t scanned = 0; scanned < maxLen_;) {
            std::vector<uint8_t> block = LogBlock(position);
            const uint8_t* b = block.data();
            // The normal end of the log: a block without the magic, or one left over from an older
            // pass whose sequence number is not the expected one.
            if (LoadBe32(b) != kJournalMagic || LoadBe32(b + 8) != sequence) break;
            const uint32_t type = LoadBe32(b + 4);
            if (type == kDescriptorBlock) {
                if (checksums) {
                    std::vector<uint8_t> copy = block;
                    std::memset(copy.data() + blockSize_ - 4, 0, 4);
                    if (Crc32c(seed, copy.data(), blockSize_) != LoadBe32(b + blockSize_ - 4)) damaged = true;
                }
                // The older compat scheme sums the descriptor block and then each data block, in
                // log order, into one running value that the commit block is compared with.
                if (compat & kCompatChecksum) crc = Crc32Be(crc, b, blockSize_);
                // Tags start after the 12-byte header of magic, type and sequence.
                size_t at = 12;
                // Data blocks follow their descriptor in the log in tag order, so each tag
                // consumes one log position. After the loop dataPosition stands on the next header
                // block.
                uint64_t dataPosition = Next(position);
                ++scanned;
                for (;;) {
                    if (at + tagBytes > blockSize_ - tail) break;
                    const uint8_t* tag = b + at;
                    const uint32_t flags = csum3 ? LoadBe32(tag + 4) : LoadBe16(tag + 6);
                    uint64_t target = LoadBe32(tag);
                    // The high half of a wide block number sits after the flags, not next to the
                    // low half. Revoke records differ: they hold one 64-bit big-endian number,
                    // high half first.
                    if (wide) target |= uint64_t(LoadBe32(tag + 8)) << 32;
                    // The version 3 tag keeps a 32-bit sum in its last word; the
                    // older tag keeps 16 bits right after the block number (the
                    // two bytes a version 2 tag adds at its end are padding).
                    const uint32_t checksum = csum3 ? LoadBe32(tag + 12) : csum2 ? LoadBe16(tag + 4) : 0;
                    if (target >= volumeBlocks_) damaged = true;
                    pending.push_back({dataPosition, target, (flags & kTagEscape) != 0, checksum});
                    if (compat & kCompatChecksum) {
                        std::vector<uint8_t> data = LogBlock(dataPosition);
                        crc = Crc32Be(crc, data.data(), blockSize_);
                    }
                    dataPosition = Next(dataPosition);
                    ++scanned;
                    at += tagBytes;
                    // A 16-byte UUID follows a tag unless the flag says it is the same as before.
                    // With 8-byte tags, a first tag at 12 without the flag puts the next one at 12
                    // + 8 + 16 = 36.
                    if (!(flags & kTagSameUuid)) at += 16;
                    if (flags & kTagLast) break;
                }
                position = dataPosition;
                continue;
            }
            if (type == kCommitBlock) {
                bool good = true;
                if (checksums) {
                    std::vector<uint8_t> copy = block;
                    std::memset(copy.data() + 16, 0, 4);
                    good = Crc32c(seed, copy.data(), blockSize_) == LoadBe32(b + 16);
                } else if ((compat & kCompatChecksum) && b[12] == 1 && b[13] == 4) {
                    // This sum is compared only if the commit block declares type 1 and size 4; a
                    // commit without that declaration is accepted on its header alone.
                    good = LoadBe32(b + 16) == crc;
                }
                // A commit whose sum does not match ends the log there, as
                // recovery treats it (the transaction never completed).
                if (!good && !(incompat & kIncompatAsyncCommit)) break;
                // A committed transaction whose descriptor or revoke blocks
                // are damaged cannot be replayed exactly.
                if (damaged) JournalCorrupt(WZT_SITE(10));
                committed.emplace_back(sequence, std::move(pending));
                // A moved-from vector has unspecified contents, so it is cleared before the next
                // transaction's tags go in.
                pending.clear();
                // Revocations take effect only here, at the commit, so those of a transaction that
                // never completed cancel nothing.
                for (const auto& r : pendingRevokes) {
                    auto& newest = revoked[r.first];
                    if (newest == 0 || r.second >= newest) newest = r.second;
                }
                pendingRevokes.clear();
                crc = ~0u;
                // The next transaction must carry exactly this number for the scan to go on.
                ++sequence;
                position = Next(position);
                ++scanned;
                continue;
            }
            if (type == kRevokeBlock) {
                if (checksums) {
                    std::vector<uint8_t> copy = block;
                    std::memset(copy.data() + blockSize_ - 4, 0, 4);
                    if (Crc32c(seed, copy.data(), blockSize_) != LoadBe32(b + blockSize_ - 4)) damaged = true;
                }
                // The used count includes the 16 bytes before the first record. A count of 24
                // therefore means two 4-byte records, at 16 and 20, or a single 8-byte one.
                const uint32_t used = LoadBe32(b + 12);
                if (used < 16 || used > blockSize_ - tail) damaged = true;
                const size_t record = wide ? 8 : 4;
                for (size_t at = 16; !damaged && at + record <= used; at += record) {
                    uint64_t target = wide ? (uint64_t(LoadBe32(b + at)) << 32 | LoadBe32(b + at + 4)) : LoadBe32(b + at);
                    if (target >= volumeBlocks_) damaged = true;
                    else pendingRevokes[target] = sequence;
                }
                position = Next(position);
                ++scanned;
                continue;
            }
            break;
        }
    }
    for (const auto& transaction : committed) {
        for (const LoggedBlock& logged : transaction.second) {
            auto r = revoked.find(logged.target);
            // A revocation cancels copies from its own transaction and earlier ones, not later
            // ones. If block 500 is logged in transactions 7 and 9 and revoked in 8, the copy from
            // 7 is skipped and the one from 9 is kept.
            if (r != revoked.end() && r->second >= transaction.first) continue;
            std::vector<uint8_t> data = LogBlock(logged.position);
            if (checksums) {
                uint8_t number[4];
                // The transaction number goes into the sum as four big-endian bytes ahead of the
                // data, which ties a data block to its transaction.
                PutBe32(number, transaction.first);
                uint32_t sum = Crc32c(Crc32c(seed, number, 4), data.data(), blockSize_);
                if (csum2) sum &= 0xFFFF;
                if (sum != logged.checksum) JournalCorrupt(WZT_SITE(15));
            }
            // A data block that began with the journal magic was logged with that word replaced,
            // so it could not pass for a header. The word is restored after the checksum test,
            // because the sum covers the block as it lies in the log.
            if (logged.escaped) PutBe32(data.data(), kJournalMagic);
            // Transactions are visited in log order, so a later copy of the same block replaces
            // the earlier one and the newest content remains.
            replay.images[logged.target] = std::move(data);
        }
    }
    // Emptied: nothing to replay, the next transaction numbered past the
    // last one seen, as recovery leaves it.
    replay.emptiedSuperblock = super;
    PutBe32(replay.emptiedSuperblock.data() + 28, 0);
    // After the scan, sequence is already one past the last commit, and one more is added. With
    // transactions 7 and 8 committed, sequence is 9 and 10 is written. An already empty journal
    // keeps its number.
    PutBe32(replay.emptiedSuperblock.data() + 24, start != 0 ? sequence + 1 : LoadBe32(s + 24));
    // Comes last because the sum covers the start and sequence fields just changed.
    if (checksums) {
        std::memset(replay.emptiedSuperblock.data() + kSuperblockChecksumOffset, 0, 4);
        PutBe32(replay.emptiedSuperblock.data() + kSuperblockChecksumOffset,
                Crc32c(~0u, replay.emptiedSuperblock.data(), 1024));
    }
    return replay;
}

// ---- the volume side -----------------------------------------------------------------

namespace {

// Reads filesystem blocks from a volume that begins at sector start. blockSize must be a multiple
// of the sector size, which ReadJournal checks before building one.
struct VolumeReader {
    Fdisk::SimpleDisk& disk;
    uint64_t start;
    uint32_t blockSize;
    std::vector<uint8_t> Read(uint64_t block) {
        const uint32_t sectorSize = disk.GetSectorSize();
        const uint64_t perBlock = blockSize / sectorSize;
        Fdisk::AlignedBuffer buffer(blockSize, sectorSize);
        Common::Error error = disk.Io(Fdisk::kIoRead, start + block * perBlock, buffer.Data(), perBlock);
        if (!error.IsEmpty()) throw Common::Error(WZT_SITE(16), Common::kErrorReadFailed);
        const auto* p = static_cast<const uint8_t*>(buffer.Data());
        return std::vector<uint8_t>(p, p + blockSize);
    }
};

// Adapts VolumeReader to the plain function and context pointer that JournalLog takes. The context
// must point to a VolumeReader that outlives the log.
std::vector<uint8_t> ReadThrough(void* context, uint64_t block) { return static_cast<VolumeReader*>(context)->Read(block); }

// Walks one pointer of the older block map. logical is shared by the successive calls and moves on
// by the number of blocks each pointer covers, so they must run in file order.
void MapLegacy(VolumeReader& volume, uint64_t block, uint32_t level, uint64_t& logical, std::vector<uint64_t>& map,
               uint64_t volumeBlocks) {
    const uint64_t perBlock = volume.blockSize / 4;
    uint64_t span = 1;
    for (uint32_t k = 0; k < level; ++k) span *= perBlock;
    if (block == 0) {
        // A zero pointer is a hole over its whole span: with 4096-byte blocks, 1 block at level 0,
        // 1024 at level 1 and 1048576 at level 2. Those map entries stay zero.
        logical += span;
        return;
    }
    if (block >= volumeBlocks) JournalCorrupt(WZT_SITE(17));
    if (level == 0) {
        if (logical < map.size()) map[logical] = block;
        ++logical;
        return;
    }
    const std::vector<uint8_t> table = volume.Read(block);
    for (uint64_t i = 0; i < perBlock && logical < map.size(); ++i)
        MapLegacy(volume, GetLe32(table.data() + i * 4), level - 1, logical, map, volumeBlocks);
}

// Fills map from an extent tree node, either the root inside the inode or a whole block. File
// ranges that no extent covers stay zero, which LogBlock later refuses.
void MapExtents(VolumeReader& volume, const uint8_t* node, size_t space, int depthLeft, std::vector<uint64_t>& map,
                uint64_t volumeBlocks) {
    if (space < 12 || GetLe16(node) != 0xF30A) JournalCorrupt(WZT_SITE(18));
    const uint32_t entries = GetLe16(node + 2);
    const uint32_t depth = GetLe16(node + 6);
    // The entries must fit in the node after its 12-byte header, and depthLeft bounds the
    // recursion.
    if (12 + size_t(entries) * 12 > space || int(depth) > depthLeft) JournalCorrupt(WZT_SITE(19));
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + 12 + i * 12;
        if (depth == 0) {
            uint32_t length = GetLe16(e + 4);
            // Lengths above 32768 mark an extent allocated but not yet written; the excess is the
            // real length, so 32770 means 2 blocks. Exactly 32768 is an ordinary extent of full
            // length.
            if (length > 32768) length -= 32768;
            const uint64_t physical = uint64_t(GetLe16(e + 6)) << 32 | GetLe32(e + 8);
            const uint64_t logical = GetLe32(e);
            if (physical + length > volumeBlocks) JournalCorrupt(WZT_SITE(20));
            for (uint32_t k = 0; k < length && logical + k < map.size(); ++k) map[logical + k] = physical + k;
        } else {
            // An index entry keeps the low half of the child's block number at 4 and the high half
            // at 8, whereas a leaf extent has its high half first, at 6.
            const uint64_t child = uint64_t(GetLe16(e + 8)) << 32 | GetLe32(e + 4);
            if (child >= volumeBlocks) JournalCorrupt(WZT_SITE(21));
            const std::vector<uint8_t> block = volume.Read(child);
            // A child must be strictly shallower than its parent, so an index that points back to
            // itself or to an ancestor cannot make the walk loop.
            if (GetLe16(block.data() + 6) >= depth) JournalCorrupt(WZT_SITE(22));
            MapExtents(volume, block.data(), block.size(), int(depth) - 1, map, volumeBlocks);
        }
    }
}

}  // namespace

// Finds the journal through the filesystem: superblock, group descriptor, inode, then the block
// map of that inode, which is handed to JournalLog. start and length are in sectors.
JournalReplay ReadJournal(Fdisk::SimpleDisk& disk, uint64_t start, uint64_t length) {
    const uint32_t sectorSize = disk.GetSectorSize();
    if (sectorSize == 0 || sectorSize > 65536) JournalCorrupt(WZT_SITE(23));
    // The superblock occupies bytes 1024 to 2047. With 512-byte sectors that is sectors 2 and 3 at
    // offset 0 of the buffer; with 4096-byte sectors it is sector 0 at offset 1024.
    const uint64_t firstSector = 1024 / sectorSize;
    const uint64_t sectors = 2047 / sectorSize - firstSector + 1;
    Fdisk::AlignedBuffer superBuffer(sectors * sectorSize, sectorSize);
    if (!disk.Io(Fdisk::kIoRead, start + firstSector, superBuffer.Data(), sectors).IsEmpty())
        throw Common::Error(WZT_SITE(24), Common::kErrorReadFailed);
    const uint8_t* sb = static_cast<const uint8_t*>(superBuffer.Data()) + 1024 % sectorSize;
    // The block size is stored as a shift of 1024; the limit of 6 gives at most 65536, the same
    // bound Replay applies.
    if (GetLe16(sb + 56) != 0xEF53 || GetLe32(sb + 24) > 6) JournalCorrupt(WZT_SITE(25));
    const uint32_t blockSize = 1024u << GetLe32(sb + 24);
    if (blockSize % sectorSize != 0) JournalCorrupt(WZT_SITE(26));
    const bool wide = GetLe32(sb + 96) & 0x80;
    uint64_t volumeBlocks = GetLe32(sb + 4) | (wide ? uint64_t(GetLe32(sb + 336)) << 32 : 0);
    // Cut to what the partition can hold, so block numbers checked against volumeBlocks also lie
    // within the partition.
    volumeBlocks = std::min<uint64_t>(volumeBlocks, length / (blockSize / sectorSize));
    if (!(GetLe32(sb + 92) & 0x4)) JournalCorrupt(WZT_SITE(27));
    const uint32_t journalInode = GetLe32(sb + 224);
    // A journal on another device (or named only by its UUID) is out of reach.
    if (GetLe32(sb + 228) != 0 || journalInode == 0) JournalCorrupt(WZT_SITE(28));
    const uint32_t inodesPerGroup = GetLe32(sb + 40);
    // Revision 0 filesystems have no inode size field and use 128 bytes.
    const uint32_t inodeSize = GetLe32(sb + 76) >= 1 ? GetLe16(sb + 88) : 128;
    const uint32_t descriptorSize = wide ? GetLe16(sb + 254) : 32;
    // Inodes and group descriptors never straddle a block: their sizes divide
    // the block size, as the driver requires when it mounts the volume.
    if (inodesPerGroup == 0 || inodeSize < 128 || blockSize % inodeSize != 0 || descriptorSize < 32 ||
        blockSize % descriptorSize != 0 || journalInode > GetLe32(sb))
        JournalCorrupt(WZT_SITE(29));
    VolumeReader volume{disk, start, blockSize};
    // Inode numbers start at 1. Inode 8 with 8192 inodes per group is index 7 of group 0, and with
    // 256-byte inodes it starts at byte 1792 of that group's table.
    const uint32_t group = (journalInode - 1) / inodesPerGroup;
    const uint64_t descriptorByte = uint64_t(group) * descriptorSize;
    // The descriptor table follows the block holding the superblock: block 2 when the first data
    // block is 1, as with 1024-byte blocks, and block 1 when it is 0.
    const std::vector<uint8_t> descriptors = volume.Read(GetLe32(sb + 20) + 1 + descriptorByte / blockSize);
    const uint8_t* d = descriptors.data() + descriptorByte % blockSize;
    // The high half of the table address exists only in descriptors of 64 bytes or more; in
    // shorter ones offset 40 belongs to the next descriptor.
    const uint64_t table = GetLe32(d + 8) | (wide && descriptorSize >= 64 ? uint64_t(GetLe32(d + 40)) << 32 : 0);
    const uint64_t inodeByte = uint64_t((journalInode - 1) % inodesPerGroup) * inodeSize;
    if (table + inodeByte / blockSize >= volumeBlocks) JournalCorrupt(WZT_SITE(30));
    const std::vector<uint8_t> inodeBlock = volume.Read(table + inodeByte / blockSize);
    const uint8_t* inode = inodeBlock.data() + inodeByte % blockSize;
    const uint64_t size = GetLe32(inode + 4) | uint64_t(GetLe32(inode + 108)) << 32;
    const uint64_t logBlocks = size / blockSize;
    // The upper limit bounds the map allocated next, at 8 bytes per block, since the size comes
    // straight from the inode.
    if (logBlocks < 2 || logBlocks > (uint64_t(1) << 24)) JournalCorrupt(WZT_SITE(31));
    std::vector<uint64_t> map(logBlocks, 0);
    if (GetLe32(inode + 32) & 0x80000) {
        // The inode flag selects an extent tree, whose root node fills the same 60 bytes that
        // otherwise hold the 15 block pointers.
        MapExtents(volume, inode + 40, 60, 5, map, volumeBlocks);
    } else {
        uint64_t logical = 0;
        for (uint32_t i = 0; i < 12; ++i) MapLegacy(volume, GetLe32(inode + 40 + i * 4), 0, logical, map, volumeBlocks);
        // Pointers 12, 13 and 14 lead to the single, double and triple indirect tables, continuing
        // where the 12 direct blocks left logical.
        for (uint32_t level = 1; level <= 3; ++level)
            MapLegacy(volume, GetLe32(inode + 40 + (11 + level) * 4), level, logical, map, volumeBlocks);
    }
    // The log keeps a raw pointer to volume, which is declared earlier in this function and so is
    // destroyed after it.
    JournalLog log(blockSize, volumeBlocks, std::move(map), ReadThrough, &volume);
    return log.Replay();
}

Ext3BlockRemapDisk::Ext3BlockRemapDisk(Fdisk::SimpleDisk& base, uint64_t volumeStart, JournalReplay replay)
    : base_(base), volumeStart_(volumeStart), replay_(std::move(replay)) {}

// Shows the volume as it would look after replay without writing to it: the base disk is read
// first, then the journal's images are copied over the matching bytes. Failed requests and
// operations other than reads return the base result unchanged.
Common::Error Ext3BlockRemapDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    Common::Error error = base_.Io(operation, sector, buffer, count);
    if (!error.IsEmpty() || operation != Fdisk::kIoRead || sector < volumeStart_ || replay_.images.empty())
        return error;
    const uint64_t sectorSize = base_.GetSectorSize();
    const uint64_t first = (sector - volumeStart_) * sectorSize;
    const uint64_t end = first + count * sectorSize;
    const uint64_t blockSize = replay_.blockSize;
    // Starts at the first image whose block is not below the block holding the first byte read,
    // and stops at the first one past the end; images are ordered by block number.
    for (auto image = replay_.images.lower_bound(first / blockSize); image != replay_.images.end(); ++image) {
        const uint64_t from = image->first * blockSize;
        if (from >= end) break;
        const uint64_t lo = std::max(from, first);
        const uint64_t hi = std::min(from + blockSize, end);
        // A read may begin or end inside a block. With 4096-byte blocks, bytes 2048 to 6143 take
        // the second half of image 0 to buffer offset 0 and the first half of image 1 to offset
        // 2048.
        if (lo < hi) std::memcpy(static_cast<uint8_t*>(buffer) + (lo - first), image->second.data() + (lo - from), hi - lo);
    }
    return error;
}

// On success value holds the address of a new Ext3BlockRemapDisk as an integer, and the caller
// must convert it back and take ownership. On a reported error value stays 0, so error has to be
// checked first.
void QueryProcessorValue(Common::Error& error, const PartitionInfo& info, uintptr_t& value) {
    value = 0;
    error = Common::Error();
    if (!(info.candidateKinds & (kKindExt3 | kKindExt4)) || !info.disk) {
        error = Common::Error(WZT_SITE(32), Common::kErrorNotSupported);
        return;
    }
    try {
        JournalReplay replay = ReadJournal(*info.disk, info.startSector, info.sectorCount);
        value = reinterpret_cast<uintptr_t>(new Ext3BlockRemapDisk(*info.disk, info.startSector, std::move(replay)));
    } catch (const Common::Error& failure) {
        error = failure;
    }
}

}  // namespace resizer
