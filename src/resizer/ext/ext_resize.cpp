#define WZT_SOURCE_ID 0x00F70143
// Resizing, moving and copying an ext2/ext3 file system in one pass.
//
// Source S and target T share one frame of absolute block numbers: on one
// disk with overlapping regions the later region's blocks are shifted by
// the start difference, so one absolute block is one place on the disk;
// otherwise T's frame starts after S's last block.  Blocks that already
// lie on data blocks of T stay; used blocks on T's inode tables or outside
// T move to T's free data blocks (and, when those run out, swap places
// with source inode-table blocks that lie on T's data blocks); inode-table
// blocks holding used inodes become T's inode tables in a fixed internal
// order; inodes beyond T's inode count take free inode slots.  Every
// block or inode number in moved or staying mapping blocks, directory
// blocks and inodes is rewritten on the way.
//
// Write order, so that nothing is overwritten before it was read and the
// source stays the file system its superblock describes for as long as
// the layouts allow: the journal applied in place; copies into blocks
// free in both, which the source does not see (used blocks off T's inode
// tables, then used blocks outside T; in place, the source's own
// metadata and its resize inode's blocks are taken last, only when the
// other free blocks run out); the rebuilt extent-tree nodes that lie on
// such blocks; only then what changes the source's view: exchanges of
// used blocks on T's inode tables with inode-table blocks on T's data
// (both blocks of a swap in one batch); T's inode tables but the reserved
// ones; blocks outside T whose places are such inode-table blocks (read
// by then); mapping and directory blocks that stay; the reserved inodes;
// the other extent-tree nodes; the bitmaps; the superblock copies and
// descriptors; the primary superblock last.  Until the tables are written
// a failure leaves the source whole; after, its inodes already point at
// the copies, and a checker's repair of the source's bitmaps gives every
// file back.  In place, the groups both layouts have keep their bitmaps
// and inode tables where they are, so that T's tables are the source's;
// where they cannot (another table size, a larger header), T's tables
// may lie over the source's, and writing them ends the source's view
// before the superblock can switch to T.
#include <algorithm>
#include <cstring>
#include <memory>

#include "resizer/chunks.h"
#include "resizer/ext/ext.h"
#include "resizer/rank_index.h"

namespace resizer {

namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;
// Inode-table blocks read at once when a stretch of them is needed.
constexpr uint32_t kTableStretch = 32;
// The work buffer's size: batches of this size keep the devices busy while
// the memory a resize touches stays small.
constexpr uint32_t kWorkBytes = 1u << 20;

// The bits of positions x .. x + 63 that lie in [lo, hi).
uint64_t InRange(uint32_t x, uint64_t lo, uint64_t hi) {
    const uint64_t a = lo > x ? lo - x : 0, b = hi > x ? std::min<uint64_t>(hi - x, 64) : 0;
    if (b <= a) return 0;
    const uint64_t upTo = b == 64 ? ~uint64_t(0) : (uint64_t(1) << b) - 1;
    return upTo & ~((uint64_t(1) << a) - 1);
}

// Positions x .. x + 63 of a set held as words of 64 positions from 0 on
// (positions past the words are clear).
uint64_t WordsAt(const std::vector<uint64_t>& words, uint32_t x) {
    const size_t i = x / 64;
    const unsigned shift = x % 64;
    const uint64_t low = i < words.size() ? words[i] : 0;
    if (!shift) return low;
    const uint64_t high = i + 1 < words.size() ? words[i + 1] : 0;
    return low >> shift | high << (64 - shift);
}

// Appends bits to a bitmap from bit 0 on, a word at a time (the bitmap's
// storage rounded up to whole 64-bit words).
class BitAppender {
public:
    explicit BitAppender(Bitmap& bitmap) : data_(bitmap.Data()) {}
    // The low `count` bits of `bits` (count at most 64).
    void Append(uint64_t bits, uint32_t count) {
        if (count < 64) bits &= (uint64_t(1) << count) - 1;
        word_ |= bits << filled_;
        if (filled_ + count >= 64) {
            StoreBits64(data_ + 8 * stored_++, word_);
            word_ = filled_ ? bits >> (64 - filled_) : 0;
            filled_ = filled_ + count - 64;
        } else {
            filled_ += count;
        }
    }
    void Finish() {
        if (filled_) StoreBits64(data_ + 8 * stored_, word_);
    }

private:
    uint8_t* data_;
    uint64_t word_ = 0;
    uint32_t filled_ = 0;
    size_t stored_ = 0;
};

// The global index of an inode-table block among all groups' tables, or
// all ones.
// With flexible groups a table may lie in any group of its flexible group.
uint32_t InodeTableIndex(const Ext2fsProcessor& p, uint32_t b) {
    if (b < p.firstDataBlock || b >= p.blockCount) return kAll;
    const uint32_t g = (b - p.firstDataBlock) / p.blocksPerGroup;
    const uint32_t F = p.GetFlexGroupSize();
    const uint32_t first = g - g % F;
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(first) + F, p.groupCount));
    for (uint32_t h = first; h < end; ++h) {
        const uint32_t t = p.GetInodeTableBlock(h);
        if (b >= t && b - t < p.inodeTableBlocks) return b - t + h * p.inodeTableBlocks;
    }
    return kAll;
}

constexpr uint32_t kExtentMappedFlag = 0x80000;
constexpr uint32_t kDeepestExtentTree = 5;
constexpr uint32_t kLongestExtent = 32768;

bool HasExtents(const uint8_t* inode) { return (GetLe32(inode + 0x20) & kExtentMappedFlag) != 0; }

// An extent inode's tree as the resize rebuilds it: the file's runs in T
// blocks, the old tree's blocks (S blocks, walk order) and the T blocks the
// new tree is written to.
struct ExtentRebuild {
    uint32_t inode = 0;
    std::vector<BlockRun> runs;
    std::vector<uint32_t> oldNodes;
    std::vector<uint32_t> newNodes;
    uint64_t dataBlocks = 0;
};

uint32_t TableBlockAt(const Ext2fsProcessor& p, uint32_t k) {
    return p.GetInodeTableBlock(k / p.inodeTableBlocks) + k % p.inodeTableBlocks;
}

class ExtResizer {
public:
    ExtResizer(Ext2fsProcessor& source, Ext2fsProcessor& target) : S(source), T(target) {}
    void Run();

private:
    // ---- block tests over absolute blocks ----
    bool InS(uint32_t x) const { return x >= S.blockOffset && x - S.blockOffset < S.blockCount; }
    bool InT(uint32_t x) const { return x >= T.blockOffset && x - T.blockOffset < T.blockCount; }
    bool Used(uint32_t x) const { return InS(x) && S.usedBlockPair.IsSet(x - S.blockOffset); }
    // The three tests below read bitmaps made once per resize.
    bool InodeBlock(uint32_t x) const { return InS(x) && sourceInodeBlocks_.Test(x - S.blockOffset); }
    bool TargetData(uint32_t x) const { return InT(x) && !targetMetadata_.Test(x - T.blockOffset); }
    bool TargetTable(uint32_t x) const { return InT(x) && targetTables_.Test(x - T.blockOffset); }
    // The same tests for positions x .. x + 63 (bit i for x + i).
    uint64_t UsedWord(uint32_t x) const;
    uint64_t InodeBlockWord(uint32_t x) const { return sourceInodeBlocks_.Bits64(int64_t(x) - S.blockOffset); }
    uint64_t TargetDataWord(uint32_t x) const {
        return InRange(x, T.blockOffset, uint64_t(T.blockOffset) + T.blockCount) &
               ~targetMetadata_.Bits64(int64_t(x) - T.blockOffset);
    }
    uint64_t TargetTableWord(uint32_t x) const { return targetTables_.Bits64(int64_t(x) - T.blockOffset); }
    // Blocks no copy goes to (see avoided_).
    uint64_t AvoidedWord(uint32_t x) const { return avoided_.Bits64(int64_t(x) - S.blockOffset); }
    // The blocks freed since S's used and structure bitmaps were `used`
    // and `structure` become avoided.
    void AvoidFreedBlocks(const Bitmap& used, const Bitmap& structure);
    void BuildBlockTests();
    // The used internal inode numbers below the numbering limit.
    void BuildInternalInodes();

    void BuildPlan();
    // When the target gains file types in directory entries: the type of
    // every used source inode, from its mode.
    void CollectFileTypes();
    uint8_t FileTypeOf(uint32_t a) const { return (fileTypes_[a / 2] >> 4 * (a % 2)) & 0xF; }
    uint32_t RemapBlock(uint32_t b) const;
    uint32_t InodeSrc2Int(uint32_t a) const;
    uint32_t InodeInt2Src(uint32_t n) const;
    uint32_t RemapInode(uint32_t a) const;
    // The internal number whose inode lands in T's inode slot t.
    uint32_t TargetToInternal(uint32_t t) const;
    // The S inode that lands in T's inode slot t, internal number n (n =
    // TargetToInternal(t)), or all ones.
    uint32_t SourceOfSlot(uint32_t t, uint32_t n) const;
    void AllocateTargetBlocks(uint32_t* out, uint32_t n);
    void RemapBlockBatch(uint32_t* list, uint32_t count, uint8_t* buffer);
    // Under a file filter, an attribute block some inode left out refers
    // to; its reference count loses those references.
    bool IsFilteredAttributeBlock(uint32_t b);
    void DropAttributeReferences(uint32_t b, uint8_t* content);
    // A block that stays where it is but whose content changes: a mapping
    // or directory block, or a filtered attribute block.
    bool IsStayingRewrite(uint32_t b);
    // Calls f(b) for every block that stays but is rewritten, ascending.
    template <typename F>
    void ForEachStayingRewrite(F f);
    // Whether every used block and every used inode keeps its number, and
    // directory entries keep their file types: the mapping and directory
    // blocks that stay are then rewritten as they are.
    bool RenumbersNothing() const;
    // Whether T's data blocks x .. x + 63 are in use after the moves.
    uint64_t TargetUsedWord(uint32_t x) const;
    void RemapInodeRecord(uint32_t a, uint32_t t, uint8_t* record);
    // The S block holding source inode-table block s now (a swapped block
    // has moved onto a T inode table).
    uint32_t CurrentTableBlock(uint32_t s) const;
    void WriteInodeTables(bool reserved);
    bool MustClearInodeTableBlock(uint32_t b) const;
    void WriteGroups();
    void ResetJournalSuperblock();
    // The caller's sectors inside used blocks to those blocks' new places;
    // 0 for one inside a block that is not carried over.
    void CarryTrackedSectors();
    // Every extent inode's runs and tree, read before anything is written.
    void PlanExtentRebuild();
    void CollectExtents(const uint8_t* node, uint32_t depth, uint32_t level, ExtentRebuild& plan,
                        std::vector<SectorBuffer>& levels);
    // How many blocks from S block b on (at most n) are used and stay
    // where they are (each one RemapBlock maps to itself).
    uint32_t StayingRun(uint32_t b, uint32_t n) const;
    const ExtentRebuild* FindRebuild(uint32_t inode) const;
    // Whether T block t is a block the source neither uses nor still has
    // to read: writing it leaves the source's view as it was.
    bool FreeInSource(uint32_t t) const {
        const uint32_t x = t + T.blockOffset;
        return !Used(x) && !InodeBlock(x);
    }
    // The trees whose new nodes all lie on blocks free in the source
    // (early), or the others.
    void RebuildExtentTrees(bool early);

    Ext2fsProcessor& S;
    Ext2fsProcessor& T;
    Bitmap inodeBlockSet;
    Bitmap sourceInodeBlocks_;  // S blocks of inode tables holding used inodes
    Bitmap targetMetadata_;     // T's headers, bitmaps and inode tables
    Bitmap targetTables_;       // T's inode-table blocks past the reserved ones
    // In place, S blocks that nothing is copied to while other free blocks
    // suffice (else it is emptied): S's metadata, and the blocks of its
    // resize inode, which until T's superblock is written a checker of the
    // source recreates over them.
    Bitmap avoided_;
    // The five tests above as words over the absolute blocks, taken once the
    // tests are final: the plan sets are answered from them.
    std::vector<uint64_t> usedWords_, inodeWords_, dataWords_, tableWords_, avoidedWords_;
    std::unique_ptr<WordRankSource> sources_[8];
    Bitmap internalInodes_;     // used internal inode numbers
    std::unique_ptr<RankIndex> dataOnTables, tablesOnTables, tablesOnData, dataElsewhere, tablesElsewhere, freeData,
        freeTables, usedInternal;
    uint32_t dataOnTablesCount = 0, tablesOnTablesCount = 0, tablesOnDataCount = 0, dataElsewhereCount = 0,
             tablesElsewhereCount = 0, freeDataCount = 0, directMoveCount = 0, inodeFillLimit = 0,
             numberingLimit = 0;
    uint32_t allocCursor = kAll, allocatedCount = 0;
    // Below these positions the freeData and tablesOnData blocks are taken
    // (set when the groups are written).
    uint64_t freeDataCut_ = 0, tablesOnDataCut_ = 0;
    bool allocFromTables = false;
    SectorBuffer work_;
    uint32_t workBlocks_ = 0;
    Bitmap targetInodes_;
    std::vector<uint32_t> targetDirectories_;
    // The source table blocks read for WriteInodeTables: readBuffer_ holds
    // S blocks from readBase_ on, of which [readFrom_, readTo_) are still
    // as read; readLast_ is the one read from last.
    uint32_t readBase_ = kAll, readFrom_ = kAll, readTo_ = kAll, readLast_ = kAll;
    SectorBuffer readBuffer_;
    std::vector<ExtentRebuild> rebuilds_;
    Bitmap oldNodes_;       // S blocks of the trees being rebuilt
    Bitmap releasedNodes_;  // T blocks old trees leave unused
    uint64_t newNodeCount_ = 0;
    // The trees within their inodes are planned as the inodes are written.
    bool shallowPlansLater_ = false;
    std::vector<uint8_t> fileTypes_;  // two inodes a byte, the low half first
};

void ExtResizer::BuildBlockTests() {
    const uint32_t ipb = S.inodesPerBlock;
    inodeBlockSet.Resize(S.inodeCount / ipb);
    sourceInodeBlocks_.Resize(S.blockCount);
    for (uint32_t k = S.reservedInodeBlocks; k < S.inodeCount / ipb; ++k) {
        const uint32_t from = k * ipb, to = std::min(from + ipb, S.usedInodes.Bits());
        if (from < to && CountBits(S.usedInodes.Data(), from, to)) {
            inodeBlockSet.Set(k, true);
            sourceInodeBlocks_.Set(TableBlockAt(S, k), true);
        }
    }
    targetMetadata_.Resize(T.blockCount);
    targetTables_.Resize(T.blockCount);
    if (T.firstDataBlock) targetMetadata_.SetRange(0, T.firstDataBlock, true);
    for (uint32_t g = 0; g < T.groupCount; ++g) {
        const uint32_t start = g * T.blocksPerGroup + T.firstDataBlock;
        targetMetadata_.SetRange(start, std::min(start + T.GetGroupHeaderBlocks(g), T.blockCount), true);
        targetMetadata_.Set(T.GetBlockBitmapBlock(g), true);
        targetMetadata_.Set(T.GetInodeBitmapBlock(g), true);
        const uint32_t table = T.GetInodeTableBlock(g);
        targetMetadata_.SetRange(table, table + T.inodeTableBlocks, true);
        for (uint32_t k = 0; k < T.inodeTableBlocks; ++k)
            if (g * T.inodeTableBlocks + k >= T.reservedInodeBlocks) targetTables_.Set(table + k, true);
    }
}

uint64_t ExtResizer::UsedWord(uint32_t x) const {
    const int64_t b = int64_t(x) - S.blockOffset;
    uint64_t word = 0;
    if (S.usedBlockPair.first) word |= S.usedBlockPair.first->Bits64(b);
    if (S.usedBlockPair.second) word |= S.usedBlockPair.second->Bits64(b);
    return word & InRange(x, S.blockOffset, uint64_t(S.blockOffset) + S.blockCount);
}

void ExtResizer::AvoidFreedBlocks(const Bitmap& used, const Bitmap& structure) {
    avoided_.Resize(S.blockCount);
    for (uint64_t b = 0; b < S.blockCount; b += 64) {
        const int64_t at = int64_t(b);
        const uint64_t before = used.Bits64(at) | structure.Bits64(at);
        const uint64_t after = S.usedBlocks.Bits64(at) | S.structureBlocks.Bits64(at);
        avoided_.OrBits64(uint32_t(b), before & ~after);
    }
}

void ExtResizer::BuildPlan() {
    const uint32_t ipb = S.inodesPerBlock;
    BuildBlockTests();
    const uint32_t sLo = S.blockOffset, sHi = S.blockOffset + S.blockCount;
    const uint32_t tLo = T.blockOffset, tHi = T.blockOffset + T.blockCount;
    const uint32_t pLo = S.blockOffset + S.usedBlockPair.start, pHi = S.blockOffset + S.usedBlockPair.end;
    auto overlap = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        uint32_t lo = std::max(a, c), hi = std::min(b, d);
        return std::make_pair(std::min(lo, hi), hi);
    };
    {
        const size_t words = (uint64_t(std::max(sHi, tHi)) + 63) / 64;
        for (std::vector<uint64_t>* v : {&usedWords_, &inodeWords_, &dataWords_, &tableWords_, &avoidedWords_}) {
            ReserveMapped(*v, words);
            v->resize(words);
        }
        for (size_t w = 0; w < words; ++w) {
            const uint32_t x = uint32_t(w * 64);
            usedWords_[w] = UsedWord(x);
            inodeWords_[w] = InodeBlockWord(x);
            dataWords_[w] = TargetDataWord(x);
            tableWords_[w] = TargetTableWord(x);
            avoidedWords_[w] = AvoidedWord(x);
        }
    }
    auto U = [this](uint32_t x) { return WordsAt(usedWords_, x); };
    auto I = [this](uint32_t x) { return WordsAt(inodeWords_, x); };
    auto D = [this](uint32_t x) { return WordsAt(dataWords_, x); };
    auto Tb = [this](uint32_t x) { return WordsAt(tableWords_, x); };
    auto A = [this](uint32_t x) { return WordsAt(avoidedWords_, x); };
    // Each set is a word function of the block tests, answered 64 blocks
    // at a time.
    auto make = [&](int i, std::pair<uint32_t, uint32_t> range, auto word, std::unique_ptr<RankIndex>& index,
                    uint32_t* count) {
        sources_[i] = std::make_unique<FunctionRankSource<decltype(word)>>(range.first, range.second, word);
        index = std::make_unique<RankIndex>(sources_[i].get());
        if (count) *count = index->Count(0, kAll);
    };
    make(0, overlap(pLo, pHi, tLo, tHi), [=](uint32_t x) { return U(x) & Tb(x); }, dataOnTables, &dataOnTablesCount);
    make(1, overlap(sLo, sHi, tLo, tHi), [=](uint32_t x) { return I(x) & Tb(x); }, tablesOnTables,
         &tablesOnTablesCount);
    make(2, overlap(sLo, sHi, tLo, tHi), [=](uint32_t x) { return I(x) & D(x); }, tablesOnData, &tablesOnDataCount);
    make(3, {pLo, pHi}, [=](uint32_t x) { return U(x) & ~D(x) & ~Tb(x); }, dataElsewhere, &dataElsewhereCount);
    make(4, {sLo, sHi}, [=](uint32_t x) { return I(x) & ~D(x) & ~Tb(x); }, tablesElsewhere, &tablesElsewhereCount);
    if (avoided_.Bits()) {
        // Only when the other free blocks take every copy and allocation
        // (the extent trees at most their reserve, a new journal all of
        // its blocks); else the resize inode's blocks are free as any.
        uint32_t reserve = 0;
        for (uint64_t x = tLo; x < tHi; x += 64)
            reserve += PopCount64(D(uint32_t(x)) & ~U(uint32_t(x)) & ~I(uint32_t(x)) & A(uint32_t(x)) &
                                  InRange(uint32_t(x), tLo, tHi));
        const uint64_t allocations =
            uint64_t(S.GetExtentReserve()) + (!S.journalBlocks && T.journalBlocks ? T.journalBlocks : 0);
        if (uint64_t(reserve) + allocations > T.freeBlocks) {
            avoided_.Resize(0);
            std::fill(avoidedWords_.begin(), avoidedWords_.end(), uint64_t(0));
        }
    }
    make(5, {tLo, tHi}, [=](uint32_t x) { return D(x) & ~U(x) & ~I(x) & ~A(x); }, freeData, &freeDataCount);
    make(6, {tLo, tHi}, [=](uint32_t x) { return Tb(x) & ~U(x) & ~I(x); }, freeTables, nullptr);
    directMoveCount = std::min(freeDataCount, dataOnTablesCount);
    numberingLimit =
        (S.reservedInodeBlocks + tablesOnTablesCount + tablesOnDataCount + tablesElsewhereCount) * ipb;
    BuildInternalInodes();
    sources_[7] = std::make_unique<BitmapRankSource>(&internalInodes_, 0, numberingLimit);
    usedInternal = std::make_unique<RankIndex>(sources_[7].get());
    const uint32_t beyond = usedInternal->Count(T.inodeCount, kAll);
    inodeFillLimit = usedInternal->SelectFree(0, beyond);
}

// Internal number n is used when the source inode InodeInt2Src(n) is: the
// reserved blocks' inodes keep their numbers, then come the inode-table
// blocks on target tables, on target data and elsewhere, each in block
// order, a block's inodes at a time.
void ExtResizer::BuildInternalInodes() {
    const uint32_t ipb = S.inodesPerBlock;
    internalInodes_.Resize(numberingLimit, (size_t(numberingLimit) + 63) / 64 * 8 + 8);
    BitAppender out(internalInodes_);
    auto appendBlock = [&](uint32_t k) {
        const int64_t first = int64_t(k) * ipb;
        for (uint32_t i = 0; i < ipb; i += 64) out.Append(S.usedInodes.Bits64(first + i), std::min(64u, ipb - i));
    };
    for (uint32_t k = 0; k < S.reservedInodeBlocks && uint64_t(k) * ipb < numberingLimit; ++k) appendBlock(k);
    for (int i : {1, 2, 4}) {
        const WordRankSource& set = *sources_[i];
        for (uint64_t x = set.Low(); x < set.High(); x += 64) {
            uint64_t word = set.Word(uint32_t(x)) & InRange(uint32_t(x), set.Low(), set.High());
            for (; word; word &= word - 1) {
                const uint32_t b = uint32_t(x) + NthSetBit64(word, 0) - S.blockOffset;
                const uint32_t k = InodeTableIndex(S, b);
                if (k == kAll) RESIZER_INTERNAL(7, "invalid inode in InodeInt2Src #2");
                appendBlock(k);
            }
        }
    }
    out.Finish();
}

void ExtResizer::CollectFileTypes() {
    const uint32_t ipb = S.inodesPerBlock;
    fileTypes_.assign(S.inodeCount / 2 + 1, 0);
    SectorBuffer table(S.BlockBytes(), S.sectorSize);
    for (uint32_t k = 0; k < S.inodeCount / ipb; ++k) {
        const uint32_t from = k * ipb;
        if (!CountBits(S.usedInodes.Data(), from, std::min(from + ipb, S.usedInodes.Bits()))) continue;
        S.ReadBlocksThroughJournal(TableBlockAt(S, k), 1, table.Data());
        for (uint32_t slot = 0; slot < ipb; ++slot) {
            const uint32_t a = from + slot;
            if (!S.usedInodes.Test(a)) continue;
            uint8_t type = 0;
            switch (GetLe16(table.Data() + size_t(slot) * S.inodeSize) & 0xF000) {
            case 0x8000: type = 1; break;
            case 0x4000: type = 2; break;
            case 0x2000: type = 3; break;
            case 0x6000: type = 4; break;
            case 0x1000: type = 5; break;
            case 0xC000: type = 6; break;
            case 0xA000: type = 7; break;
            default: break;
            }
            fileTypes_[a / 2] |= uint8_t(type << 4 * (a % 2));
        }
    }
}

uint32_t ExtResizer::RemapBlock(uint32_t b) const {
    if (b == 0 || b >= S.blockCount) RESIZER_INTERNAL(1, "invalid block in Ext2fsProcessor::RemapBlock");
    uint32_t x = b + S.blockOffset;
    if (S.usedBlockPair.IsSet(b)) {
        if (TargetData(x)) return x - T.blockOffset;
        const uint32_t r = TargetTable(x) ? dataOnTables->Count(0, x) : dataOnTablesCount + dataElsewhere->Count(0, x);
        x = r < freeDataCount ? freeData->Select(0, r, kAll) : tablesOnData->Select(0, r - freeDataCount, kAll);
    } else {
        if (directMoveCount >= dataOnTablesCount || !sources_[2]->IsSet(x))
            RESIZER_INTERNAL(2, "free block in Ext2fsProcessor::RemapBlock");
        x = dataOnTables->Select(0, tablesOnData->Count(0, x) + directMoveCount, kAll);
    }
    if (x == kAll) RESIZER_INTERNAL(3, "invalid block after remap");
    return x - T.blockOffset;
}

uint32_t ExtResizer::InodeSrc2Int(uint32_t a) const {
    if (a >= S.inodeCount) RESIZER_INTERNAL(4, "invalid inode in InodeSrc2Int");
    if (!S.usedInodes.Test(a)) RESIZER_INTERNAL(5, "free inode in InodeSrc2Int");
    const uint32_t k = a / S.inodesPerBlock;
    if (k < S.reservedInodeBlocks) return a;
    const uint32_t x = TableBlockAt(S, k) + S.blockOffset;
    uint32_t j;
    if (TargetTable(x)) j = tablesOnTables->Count(0, x);
    else if (TargetData(x)) j = tablesOnTablesCount + tablesOnData->Count(0, x);
    else j = tablesOnTablesCount + tablesOnDataCount + tablesElsewhere->Count(0, x);
    return (j + S.reservedInodeBlocks) * S.inodesPerBlock + a % S.inodesPerBlock;
}

uint32_t ExtResizer::InodeInt2Src(uint32_t n) const {
    const uint32_t k = n / S.inodesPerBlock;
    if (k < S.reservedInodeBlocks) return n;
    uint32_t j = k - S.reservedInodeBlocks, x;
    if (j < tablesOnTablesCount) {
        x = tablesOnTables->Select(0, j, kAll);
    } else if ((j -= tablesOnTablesCount) < tablesOnDataCount) {
        x = tablesOnData->Select(0, j, kAll);
    } else {
        x = tablesElsewhere->Select(0, j - tablesOnDataCount, kAll);
    }
    if (x == kAll) RESIZER_INTERNAL(6, "invalid inode in InodeInt2Src #1");
    const uint32_t g = InodeTableIndex(S, x - S.blockOffset);
    if (g == kAll) RESIZER_INTERNAL(7, "invalid inode in InodeInt2Src #2");
    return g * S.inodesPerBlock + n % S.inodesPerBlock;
}

uint32_t ExtResizer::RemapInode(uint32_t a) const {
    uint32_t n = InodeSrc2Int(a);
    if (n >= T.inodeCount) n = usedInternal->SelectFree(0, usedInternal->Count(T.inodeCount, n));
    const uint32_t k = n / S.inodesPerBlock;
    if (k < S.reservedInodeBlocks) return n;
    uint32_t j = k - S.reservedInodeBlocks, x;
    if (j < tablesOnTablesCount) {
        x = tablesOnTables->Select(0, j, kAll);
    } else if ((j -= tablesOnTablesCount) < dataOnTablesCount) {
        const uint32_t e = dataOnTablesCount - directMoveCount;
        x = dataOnTables->Select(0, j < e ? j + directMoveCount : j - e, kAll);
    } else {
        x = freeTables->Select(0, j - dataOnTablesCount, kAll);
    }
    if (x == kAll) RESIZER_INTERNAL(8, "invalid calculated inode in RemapInode #1");
    const uint32_t g = InodeTableIndex(T, x - T.blockOffset);
    if (g == kAll) RESIZER_INTERNAL(9, "invalid calculated inode in RemapInode #2");
    return g * S.inodesPerBlock + n % S.inodesPerBlock;
}

uint32_t ExtResizer::TargetToInternal(uint32_t t) const {
    const uint32_t ipb = S.inodesPerBlock;
    const uint32_t k = t / ipb;
    if (k < S.reservedInodeBlocks) return t;
    const uint32_t d = TableBlockAt(T, k) + T.blockOffset;
    uint32_t j;
    if (InodeBlock(d)) {
        j = tablesOnTables->Count(0, d);
    } else if (Used(d)) {
        const uint32_t r = dataOnTables->Count(0, d);
        j = tablesOnTablesCount + (r < directMoveCount ? r + dataOnTablesCount - directMoveCount : r - directMoveCount);
    } else {
        j = tablesOnTablesCount + dataOnTablesCount + freeTables->Count(0, d);
    }
    return (j + S.reservedInodeBlocks) * ipb + t % ipb;
}

uint32_t ExtResizer::SourceOfSlot(uint32_t t, uint32_t n) const {
    if (t < S.reservedInodes) return t;
    // internalInodes_ holds S.usedInodes.Test(InodeInt2Src(n)) for n below the limit.
    const bool used = n < numberingLimit && internalInodes_.Test(n);
    if (used) return InodeInt2Src(n);
    if (n >= inodeFillLimit) return kAll;
    // A free slot below the fill limit takes the used inode beyond T's
    // inode count of the same rank.
    const uint32_t rank = n - usedInternal->Count(0, n);
    const uint32_t m = usedInternal->Select(T.inodeCount, rank, kAll);
    if (m == kAll) RESIZER_INTERNAL(10, "invalid inode in DestInodeIsUsed");
    return InodeInt2Src(m);
}

void ExtResizer::AllocateTargetBlocks(uint32_t* out, uint32_t n) {
    if (n == 0) return;
    if (allocCursor == kAll) allocCursor = dataOnTablesCount + dataElsewhereCount;
    uint32_t taken = 0;
    if (!allocFromTables) {
        while (taken < n && allocCursor < freeDataCount) out[taken++] = freeData->Select(0, allocCursor++, kAll);
        if (allocCursor >= freeDataCount) {
            allocCursor -= freeDataCount;
            allocFromTables = true;
        }
    }
    while (taken < n) out[taken++] = tablesOnData->Select(0, allocCursor++, kAll);
    for (uint32_t i = 0; i < n; ++i) {
        if (out[i] == kAll) RESIZER_INTERNAL(12, "allocation failed");
        out[i] -= T.blockOffset;
    }
    std::sort(out, out + n);
    if (out[n - 1] >= T.blockCount) RESIZER_INTERNAL(13, "allocation failed");
    allocatedCount += n;
    T.usedDataBlocks += n;
    T.freeBlocks -= n;
}

void ExtResizer::RemapBlockBatch(uint32_t* list, uint32_t count, uint8_t* buffer) {
    const uint32_t B = S.BlockBytes();
    S.ReadBlockListThroughJournal(list, count, buffer);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t old = list[i];
        list[i] = RemapBlock(old);
        uint8_t* content = buffer + size_t(i) * B;
        if (!S.structureBlocks.Test(old)) {
            if (IsFilteredAttributeBlock(old)) DropAttributeReferences(old, content);
            continue;
        }
        // Old extent nodes are rewritten whole when their trees are rebuilt.
        if (oldNodes_.Bits() && oldNodes_.Test(old)) continue;
        if (S.usedBlocks.Test(old)) {
            for (uint32_t at = 0; at < B;) {
                if (B - at < 8) RESIZER_INTERNAL(14, "EXT2 directory became corrupted");
                uint8_t* e = content + at;
                const uint32_t length = GetLe16(e + 4);
                if (length < e[6] + 8u || length > B - at || length % 4)
                    RESIZER_INTERNAL(15, "EXT2 directory became corrupted");
                uint8_t fileType = 0;
                if (const uint32_t inode = GetLe32(e)) {
                    if (inode > S.inodeCount) RESIZER_INTERNAL(16, "EXT2 directory became corrupted");
                    // A name of an inode the filter leaves out goes.
                    const bool dropped = S.fileFilterSet && !S.usedInodes.Test(inode - 1);
                    PutLe32(e, dropped ? 0 : RemapInode(inode - 1) + 1);
                    if (!dropped && !fileTypes_.empty()) fileType = FileTypeOf(inode - 1);
                }
                if (S.convertFileTypes) e[7] = fileType;
                at += length;
            }
        } else {
            for (uint32_t k = 0; k < B / 4; ++k)
                if (const uint32_t b = GetLe32(content + 4 * k)) PutLe32(content + 4 * k, RemapBlock(b));
        }
    }
}

bool ExtResizer::IsFilteredAttributeBlock(uint32_t b) {
    return S.fileFilterSet && (S.features & kExtAttributes) && S.attributeRefCounts.GetCount(b) != 0;
}

void ExtResizer::DropAttributeReferences(uint32_t b, uint8_t* content) {
    const uint32_t gone = S.attributeRefCounts.GetCount(b), stored = GetLe32(content + 4);
    if (GetLe32(content) != 0xEA020000u || GetLe32(content + 8) != 1 || stored == 0)
        RESIZER_THROW(30, kErrAttributeListCorrupted, "Attribute list corrupted");
    if (gone >= stored) RESIZER_INTERNAL(31, "failed to update link count");
    PutLe32(content + 4, stored - gone);
}

void ExtResizer::RemapInodeRecord(uint32_t a, uint32_t t, uint8_t* record) {
    const uint32_t B = S.BlockBytes();
    if (S.fileFilterSet) {
        S.AdjustLinkCount(a, record);
        if (!S.usedInodes.Test(a)) return;
    }
    if (S.convertDirIndex) PutLe32(record + 0x20, GetLe32(record + 0x20) & ~0x1000u);
    if (a == 0 || a == 6) {
        std::memset(record, 0, S.inodeSize);
        return;
    }
    if (a == S.journalInode && T.GetKind() == 6) {
        if (a == 7) {
            std::memset(record, 0, S.inodeSize);
        } else {
            PutLe32(record + 0x04, 0);
            PutLe32(record + 0x6C, 0);
            PutLe32(record + 0x1C, 0);
            std::memset(record + 0x28, 0, 60);
            PutLe32(record + 0x20, GetLe32(record + 0x20) & ~0x50u);
            const uint32_t now = GetLe32(T.superblock.get() + 0x40);
            PutLe32(record + 0x10, now);
            PutLe32(record + 0x08, now);
        }
        return;
    }
    if (t == 7 && S.journalBlocks == 0 && T.journalBlocks != 0) {
        T.BuildJournalInode(record);
        return;
    }
    uint32_t units = GetLe32(record + 0x1C);
    const uint32_t attribute = GetLe32(record + 0x68);
    if (attribute) {
        PutLe32(record + 0x68, RemapBlock(attribute));
        units -= std::min(units, B / 512);
    }
    if (HasExtents(record)) {
        const ExtentRebuild* plan = FindRebuild(a);
        ExtentRebuild shallow;
        if (!plan && shallowPlansLater_ && GetLe16(record + 0x28 + 6) == 0) {
            // A tree within the inode whose blocks all stay: its runs, as
            // the plan would have found them, need no node.
            shallow.inode = a;
            std::vector<SectorBuffer> none;
            CollectExtents(record + 0x28, 0, 0, shallow, none);
            if (Ext4fsProcessor::ExtentTreeBlocks(uint32_t(shallow.runs.size()), T.BlockBytes()))
                RESIZER_INTERNAL(33, "a tree within its inode needs nodes");
            plan = &shallow;
        }
        if (!plan) RESIZER_INTERNAL(27, "extent tree not planned");
        BlockRunMap map;
        for (const BlockRun& run : plan->runs) map.Add(run);
        T.BuildIndirects(record, map, plan->newNodes.data(), uint32_t(plan->newNodes.size()), true);
        const uint64_t blocks = plan->dataBlocks + plan->newNodes.size() + (attribute ? 1 : 0);
        const uint64_t sectors = blocks * (B / 512);
        PutLe32(record + 0x1C, uint32_t(sectors));
        PutLe16(record + 0x74, uint16_t(sectors >> 32));
        return;
    }
    if (units)
        for (uint32_t i = 0; i < 15; ++i)
            if (const uint32_t b = GetLe32(record + 0x28 + 4 * i)) PutLe32(record + 0x28 + 4 * i, RemapBlock(b));
}

uint32_t ExtResizer::CurrentTableBlock(uint32_t s) const {
    const uint32_t x = s + S.blockOffset;
    if (directMoveCount < dataOnTablesCount && TargetData(x)) {
        const uint32_t r = tablesOnData->Count(0, x);
        if (r + directMoveCount < dataOnTablesCount)
            return dataOnTables->Select(0, r + directMoveCount, kAll) - S.blockOffset;
    }
    return s;
}

// T's inode-table blocks holding reserved inodes, or all the others, each
// assembled from the S inodes that land in it.
void ExtResizer::WriteInodeTables(bool reserved) {
    const uint32_t B = S.BlockBytes(), ipb = S.inodesPerBlock, size = S.inodeSize;
    uint32_t* list = reinterpret_cast<uint32_t*>(work_.Data() + size_t(workBlocks_) * B);
    if (reserved) {
        // Assembled with the others (their inodes may come from blocks the
        // later moves overwrite), written last.
        for (uint32_t k = 0; k < S.reservedInodeBlocks; ++k) list[k] = TableBlockAt(T, k);
        T.WriteBlocks(list, S.reservedInodeBlocks, T.reservedInodeCopy.Data());
        return;
    }
    const uint32_t tableBlocks = T.inodeCount / ipb;
    // The internal number of every table block's first slot, found once
    // for both passes below.
    std::vector<uint32_t> firstInternal(tableBlocks);
    for (uint32_t k = 0; k < tableBlocks; ++k) firstInternal[k] = TargetToInternal(k * ipb);
    // With group checksums a group no inode lands in gets an uninitialised
    // inode bitmap, and its table is never read: it is counted, not written.
    std::vector<uint8_t> groupHasInodes(T.groupCount, 1);
    if (T.features & kExtGroupChecksums) {
        std::fill(groupHasInodes.begin(), groupHasInodes.end(), uint8_t(0));
        for (uint32_t k = 0; k < tableBlocks; ++k) {
            const uint32_t g = k / T.inodeTableBlocks;
            if (groupHasInodes[g]) continue;
            const uint32_t n = firstInternal[k];
            if (k < S.reservedInodeBlocks || n < inodeFillLimit || usedInternal->Count(n, n + ipb))
                groupHasInodes[g] = 1;
        }
    }
    uint32_t c = 0;
    auto flush = [&]() {
        if (c) T.WriteBlocks(list, c, work_.Data());
        c = 0;
        // What was read ahead is read again once blocks were written; the
        // block read from last is kept as it was read.
        if (readLast_ != kAll) {
            readFrom_ = readLast_;
            readTo_ = readLast_ + 1;
        }
    };
    std::vector<uint32_t> sources(ipb);
    // The work buffer's pages are mapped a stretch of blocks at a time, as
    // the blocks assembled reach them.
    uint32_t mapped = 0;
    auto mapAhead = [&]() {
        if (c < mapped) return;
        const uint32_t to = std::min(workBlocks_, c + kTableStretch);
        PrefaultForWrite(work_.Data() + size_t(c) * B, size_t(to - c) * B);
        mapped = to;
    };
    for (uint32_t k = 0; k < tableBlocks; ++k) {
        const bool held = k < S.reservedInodeBlocks;
        // Every slot of the block takes the internal number of its first
        // slot plus its place.
        const uint32_t first = k * ipb, n0 = firstInternal[k];
        bool placed = false;
        if (first < S.reservedInodes || n0 < inodeFillLimit ||
            (n0 < numberingLimit && usedInternal->Count(n0, n0 + ipb))) {
            for (uint32_t slot = 0; slot < ipb; ++slot) {
                sources[slot] = SourceOfSlot(first + slot, n0 + slot);
                placed |= sources[slot] != kAll;
            }
        }
        if (!held && !placed) {
            if (groupHasInodes[k / T.inodeTableBlocks] && MustClearInodeTableBlock(TableBlockAt(T, k))) {
                mapAhead();
                std::memset(work_.Data() + size_t(c) * B, 0, B);
                list[c++] = TableBlockAt(T, k);
                if (c == workBlocks_) flush();
            } else {
                // Counted, not written: an empty source table block already,
                // or a table no one reads.
                T.writtenSectors += T.sectorsPerBlock;
            }
            continue;
        }
        if (!held) mapAhead();
        uint8_t* block = held ? T.reservedInodeCopy.Data() + size_t(k) * B : work_.Data() + size_t(c) * B;
        std::memset(block, 0, B);
        for (uint32_t slot = 0; placed && slot < ipb; ++slot) {
            const uint32_t t = first + slot;
            const uint32_t a = sources[slot];
            if (a == kAll) continue;
            const uint8_t* from;
            if (a / ipb < S.reservedInodeBlocks) {
                from = S.reservedInodeCopy.Data() + size_t(a) * size;
            } else {
                const uint32_t k0 = a / ipb, s0 = TableBlockAt(S, k0), s = CurrentTableBlock(s0);
                if (readFrom_ == kAll || s < readFrom_ || s >= readTo_) {
                    // With the block, the next ones of the same table that
                    // hold used inodes and stay where they are.
                    uint32_t to = s + 1;
                    if (s == s0) {
                        const uint32_t end = std::min(k0 + kTableStretch, (k0 / S.inodeTableBlocks + 1) * S.inodeTableBlocks);
                        for (uint32_t j = k0 + 1; j < end && inodeBlockSet.Test(j) &&
                                                  CurrentTableBlock(TableBlockAt(S, j)) == TableBlockAt(S, j);
                             ++j)
                            ++to;
                    }
                    S.ReadBlocksThroughJournal(s, to - s, readBuffer_.Data());
                    readBase_ = readFrom_ = s;
                    readTo_ = to;
                }
                readLast_ = s;
                from = readBuffer_.Data() + size_t(s - readBase_) * B + size_t(a % ipb) * size;
            }
            uint8_t* record = block + size_t(slot) * size;
            std::memcpy(record, from, size);
            RemapInodeRecord(a, t, record);
            targetInodes_.Set(t, true);
            if ((GetLe16(record) & 0xF000) == 0x4000) ++targetDirectories_[t / T.inodesPerGroup];
        }
        if (held) continue;
        list[c++] = TableBlockAt(T, k);
        if (c == workBlocks_) flush();
    }
    flush();
}

// Whether T's inode-table block b must be written with zeros when no inode
// lands in it: unless it is a source inode-table block (past the reserved
// ones, of a group whose inode bitmap is initialised) without used inodes
// and no file filter is in force.
bool ExtResizer::MustClearInodeTableBlock(uint32_t b) const {
    const uint32_t x = b + T.blockOffset;
    // Under a file filter a source block without kept inodes may still
    // hold the live inodes left out.
    if (!InS(x) || S.fileFilterSet) return true;
    const uint32_t k = InodeTableIndex(S, x - S.blockOffset);
    if (k == kAll || k < S.reservedInodeBlocks) return true;
    if (S.IsInodeBitmapUninitialised(k / S.inodeTableBlocks)) return true;
    return inodeBlockSet.Test(k);
}

uint64_t ExtResizer::TargetUsedWord(uint32_t x) const {
    // A target data block is in use when a used block stays on it, or when
    // it is a freeData or tablesOnData position that a moved or allocated
    // block took: those of a rank below the moved and allocated count.
    // (The plan's words of the block tests, which stay as they were.)
    const uint64_t data = WordsAt(dataWords_, x), used = WordsAt(usedWords_, x), tables = WordsAt(inodeWords_, x);
    return data & ((used & ~tables) | (~used & ~tables & ~WordsAt(avoidedWords_, x) & InRange(x, 0, freeDataCut_)) |
                   (tables & InRange(x, 0, tablesOnDataCut_)));
}

void ExtResizer::WriteGroups() {
    const uint32_t B = T.BlockBytes(), spb = T.sectorsPerBlock;
    SectorBuffer bitmaps(size_t(2) * B, T.sectorSize);
    uint8_t* blocks = bitmaps.Data();
    uint8_t* inodes = bitmaps.Data() + B;
    FreeBlockCounter counter(T.blockCount - T.firstDataBlock, T.freeBlocks, T.blocksPerGroup);
    // The positions taken, by rank: freeData first, then tablesOnData.
    const uint32_t taken = dataElsewhereCount + dataOnTablesCount + allocatedCount;
    auto cut = [](const RankIndex& index, uint32_t count, uint32_t rank) -> uint64_t {
        if (rank == 0) return 0;
        if (rank >= count) return uint64_t(1) << 32;
        return uint64_t(index.Select(0, rank - 1, kAll)) + 1;
    };
    freeDataCut_ = cut(*freeData, freeDataCount, std::min(taken, freeDataCount));
    tablesOnDataCut_ = cut(*tablesOnData, tablesOnDataCount, taken > freeDataCount ? taken - freeDataCount : 0);
    uint32_t freeInodes = 0;
    for (uint32_t g = 0; g < T.groupCount; ++g) {
        const uint32_t start = g * T.blocksPerGroup + T.firstDataBlock;
        const uint32_t length = std::min(T.blocksPerGroup, T.blockCount - start);
        // Metadata and the bits past the last block set, as in a freshly
        // formatted group; then the data blocks in use after the moves,
        // but the nodes the rebuilt extent trees gave up.
        std::memset(blocks, 0xFF, B);
        uint32_t freeHere = 0;
        for (uint32_t i = 0; i < length; i += 64) {
            const uint32_t b = start + i;
            const uint64_t valid = InRange(i, 0, length);
            const uint64_t word = (targetMetadata_.Bits64(b) |
                                   (TargetUsedWord(b + T.blockOffset) & ~releasedNodes_.Bits64(b))) & valid;
            freeHere += PopCount64(valid) - PopCount64(word);
            StoreBits64(blocks + i / 8, word | ~valid);
        }
        counter.Add(blocks);
        std::memset(inodes, 0xFF, B);
        uint32_t freeInodesHere = 0;
        for (uint32_t k = 0; k < T.inodesPerGroup; k += 64) {
            const uint64_t valid = InRange(k, 0, T.inodesPerGroup);
            const uint64_t word = targetInodes_.Bits64(int64_t(g) * T.inodesPerGroup + k) & valid;
            freeInodesHere += PopCount64(valid) - PopCount64(word);
            StoreBits64(inodes + k / 8, word | ~valid);
        }
        T.SetGroupFreeBlocks(g, freeHere);
        T.SetGroupFreeInodes(g, freeInodesHere);
        T.SetGroupUsedDirectories(g, targetDirectories_[g]);
        freeInodes += freeInodesHere;
        T.WriteSectors(uint64_t(T.GetBlockBitmapBlock(g)) * spb, spb, blocks);
        T.WriteSectors(uint64_t(T.GetInodeBitmapBlock(g)) * spb, spb, inodes);
        T.progress.Advance(T.writtenSectors);
    }
    T.minimumSectors = (uint64_t(counter.Check()) + T.firstDataBlock) * spb;
    T.freeInodes = freeInodes;
}

void ExtResizer::ResetJournalSuperblock() {
    const uint32_t spb = T.sectorsPerBlock;
    SectorBuffer block(T.BlockBytes(), T.sectorSize);
    T.ReadSectors(uint64_t(T.journalSuperblockBlock) * spb, spb, block.Data());
    uint8_t* j = block.Data();
    const uint32_t type = ByteSwap32(GetLe32(j + 4));
    if (ByteSwap32(GetLe32(j)) != 0xC03B3998u || (type != 3 && type != 4))
        RESIZER_INTERNAL(17, "journal superblock got corrupted");
    PutLe32(j + 28, 0);
    PutLe32(j + 24, T.journalNextSequence);  // kept in the journal's byte order
    T.WriteSectors(uint64_t(T.journalSuperblockBlock) * spb, spb, j);
}

void ExtResizer::CarryTrackedSectors() {
    const uint64_t B = S.BlockBytes();
    for (int i = 0; i < 4; ++i) {
        const uint64_t s = S.trackedSectors[i];
        if (s == 0 || s < S.startSector || s - S.startSector >= S.fsSectors) {
            T.trackedSectors[i] = s;
            continue;
        }
        const uint64_t relative = s - S.startSector;
        const uint64_t block = relative / S.sectorsPerBlock;
        T.trackedSectors[i] = 0;
        if (block == 0 || block >= S.blockCount || !S.usedBlockPair.IsSet(uint32_t(block))) continue;
        const uint64_t bytes = uint64_t(RemapBlock(uint32_t(block))) * B + relative % S.sectorsPerBlock * S.sectorSize;
        T.trackedSectors[i] = T.startSector + bytes / T.sectorSize;
    }
}

void ExtResizer::CollectExtents(const uint8_t* node, uint32_t depth, uint32_t level, ExtentRebuild& plan,
                                std::vector<SectorBuffer>& levels) {
    const uint32_t B = S.BlockBytes();
    const uint32_t entries = GetLe16(node + 2), capacity = GetLe16(node + 4);
    auto corrupted = []() { RESIZER_THROW(28, kErrInodeCorrupted, "I-node corrupted"); };
    if (GetLe16(node) != 0xF30A || entries > capacity || GetLe16(node + 6) != depth ||
        12 + 12 * capacity > (level == 0 ? 60 : B))
        corrupted();
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = node + 12 + 12 * i;
        if (depth == 0) {
            uint32_t length = GetLe16(e + 4);
            const uint8_t uninitialised = length > kLongestExtent;
            if (uninitialised) length -= kLongestExtent;
            const uint32_t logical = GetLe32(e), physical = GetLe32(e + 8);
            if (length == 0 || GetLe16(e + 6) || uint64_t(physical) + length > S.blockCount) corrupted();
            const uint32_t limit = uninitialised ? kLongestExtent - 1 : kLongestExtent;
            for (uint32_t k = 0; k < length;) {
                // Blocks that stay map one to one: taken a stretch at a
                // time, block by block otherwise.  A stretch extends the
                // last run up to the longest extent, then opens new runs.
                const uint32_t staying = StayingRun(physical + k, length - k);
                const uint32_t n = std::max(staying, 1u);
                uint32_t to = staying ? physical + k + S.blockOffset - T.blockOffset : RemapBlock(physical + k);
                uint32_t at = logical + k;
                for (uint32_t left = n; left;) {
                    BlockRun* last = plan.runs.empty() ? nullptr : &plan.runs.back();
                    uint32_t step;
                    if (last && last->uninitialised == uninitialised && last->logical + last->length == at &&
                        last->physical + last->length == to && last->length < limit) {
                        step = std::min(left, limit - last->length);
                        last->length += step;
                    } else {
                        step = std::min(left, limit);
                        plan.runs.push_back({at, to, step, uninitialised});
                    }
                    at += step;
                    to += step;
                    left -= step;
                }
                k += n;
            }
            plan.dataBlocks += length;
            continue;
        }
        const uint32_t child = GetLe32(e + 4);
        if (GetLe16(e + 8) || child == 0 || child >= S.blockCount) corrupted();
        if (levels.size() <= level) levels.emplace_back(B, S.sectorSize);
        plan.oldNodes.push_back(child);
        S.ReadBlocksThroughJournal(child, 1, levels[level].Data());
        // Each level has a buffer of its own, whose bytes stay where they
        // are when the list of buffers grows.
        CollectExtents(levels[level].Data(), depth - 1, level + 1, plan, levels);
    }
}

uint32_t ExtResizer::StayingRun(uint32_t b, uint32_t n) const {
    if (b == 0) return 0;   // RemapBlock refuses it
    uint32_t run = 0;
    while (run < n) {
        const uint32_t x = b + run + S.blockOffset;
        const uint64_t stays = UsedWord(x) & TargetDataWord(x);
        const uint32_t ones = ~stays ? uint32_t(__builtin_ctzll(~stays)) : 64;
        run += ones;
        if (ones < 64) break;
    }
    return std::min(run, n);
}

void ExtResizer::PlanExtentRebuild() {
    if (!(S.features & kExtExtents)) return;
    const uint32_t B = S.BlockBytes(), ipb = S.inodesPerBlock;
    oldNodes_.Resize(S.blockCount);
    std::vector<SectorBuffer> levels;
    // Table blocks are read a stretch at a time: the blocks of one group's
    // table from the one needed up to the last one with used inodes, at
    // most kTableStretch of them.
    // (The buffer WriteInodeTables reads into later, which holds nothing yet.)
    SectorBuffer& table = readBuffer_;
    uint32_t loadedFrom = kAll, loadedTo = kAll;  // table indexes held: [from, to)
    const uint32_t tableBlocks = S.inodeCount / ipb;
    // Room for a plan per used inode (at most 16384 of them; past that the
    // array grows as it fills), its pages mapped in one request.
    // When nothing is renumbered, a tree within its inode is rebuilt as its
    // inode is written (it needs no node); only the deeper trees the full
    // read met are planned here, and only their table blocks are read.
    shallowPlansLater_ = S.fullWalkNoted && RenumbersNothing() && T.GetKind() == 4 &&
                         (T.features & kExtExtents);
    const uint32_t candidates = shallowPlansLater_ ? uint32_t(S.deepExtentInodes.size()) : S.inodeCount;
    ReserveMapped(rebuilds_, std::min(16384u, shallowPlansLater_ ? candidates
                                                                 : CountBits(S.usedInodes.Data(), 0, S.usedInodes.Bits())));
    for (uint32_t i = 0; i < candidates; ++i) {
        const uint32_t a = shallowPlansLater_ ? S.deepExtentInodes[i] : i;
        if (a >= S.inodeCount || !S.usedInodes.Test(a) || a == 0 || a == 6) continue;
        if (a == S.journalInode && T.GetKind() == 6) continue;
        const uint8_t* record;
        const uint32_t k = a / ipb;
        if (k < S.reservedInodeBlocks) {
            record = S.reservedInodeCopy.Data() + size_t(a) * S.inodeSize;
        } else {
            if (loadedFrom == kAll || k < loadedFrom || k >= loadedTo) {
                const uint32_t groupEnd = (k / S.inodeTableBlocks + 1) * S.inodeTableBlocks;
                uint32_t to = std::min({k + kTableStretch, groupEnd, tableBlocks});
                if (shallowPlansLater_) {
                    // Up to the last block of the stretch that holds a
                    // deeper tree's inode.
                    uint32_t last = k;
                    for (uint32_t j = i + 1; j < candidates && S.deepExtentInodes[j] / ipb < to; ++j)
                        last = S.deepExtentInodes[j] / ipb;
                    to = last + 1;
                }
                while (to > k + 1 && !inodeBlockSet.Test(to - 1)) --to;
                S.ReadBlocksThroughJournal(TableBlockAt(S, k), to - k, table.Data());
                loadedFrom = k;
                loadedTo = to;
            }
            record = table.Data() + size_t(k - loadedFrom) * B + size_t(a % ipb) * S.inodeSize;
        }
        if (!HasExtents(record)) continue;
        ExtentRebuild plan;
        plan.inode = a;
        const uint32_t depth = GetLe16(record + 0x28 + 6);
        if (depth > kDeepestExtentTree) RESIZER_THROW(29, kErrInodeCorrupted, "I-node corrupted");
        CollectExtents(record + 0x28, depth, 0, plan, levels);
        for (uint32_t b : plan.oldNodes) oldNodes_.Set(b, true);
        rebuilds_.push_back(std::move(plan));
    }
    // The new trees take the old trees' places first, then new blocks; what
    // an old tree leaves over is free in T.
    releasedNodes_.Resize(T.blockCount);
    for (ExtentRebuild& plan : rebuilds_) {
        const uint32_t need = Ext4fsProcessor::ExtentTreeBlocks(uint32_t(plan.runs.size()), T.BlockBytes());
        const size_t kept = std::min<size_t>(need, plan.oldNodes.size());
        for (size_t i = 0; i < kept; ++i) plan.newNodes.push_back(RemapBlock(plan.oldNodes[i]));
        for (size_t i = kept; i < plan.oldNodes.size(); ++i) {
            releasedNodes_.Set(RemapBlock(plan.oldNodes[i]), true);
            ++T.freeBlocks;
            --T.usedDataBlocks;
        }
        if (need > kept) {
            plan.newNodes.resize(need);
            AllocateTargetBlocks(plan.newNodes.data() + kept, uint32_t(need - kept));
        }
        newNodeCount_ += need;
    }
}

bool ExtResizer::RenumbersNothing() const {
    if (S.blockOffset != T.blockOffset || dataOnTablesCount || dataElsewhereCount || tablesOnDataCount ||
        tablesElsewhereCount || S.fileFilterSet || S.convertFileTypes)
        return false;
    // Every table where it was, of the same size: an inode's table block
    // is then the same block of the same table in T.
    if (S.inodeSize != T.inodeSize || S.inodeTableBlocks != T.inodeTableBlocks || S.inodeCount > T.inodeCount ||
        S.groupCount > T.groupCount)
        return false;
    for (uint32_t g = 0; g < S.groupCount; ++g)
        if (S.GetInodeTableBlock(g) != T.GetInodeTableBlock(g)) return false;
    return true;
}

bool ExtResizer::IsStayingRewrite(uint32_t b) {
    if (!TargetData(b + S.blockOffset)) return false;
    return S.structureBlocks.Test(b) || (S.usedBlocks.Test(b) && IsFilteredAttributeBlock(b));
}

template <typename F>
void ExtResizer::ForEachStayingRewrite(F f) {
    // Only mapping and directory blocks, and under a filter used blocks
    // that may be attribute blocks, can qualify: their bits are walked.
    const bool attributes = S.fileFilterSet && (S.features & kExtAttributes);
    for (uint64_t b = 0; b < S.blockCount; b += 64) {
        uint64_t word = S.structureBlocks.Bits64(int64_t(b));
        if (attributes) word |= S.usedBlocks.Bits64(int64_t(b));
        word &= TargetDataWord(uint32_t(b) + S.blockOffset) & InRange(uint32_t(b), 0, S.blockCount);
        for (; word; word &= word - 1) {
            const uint32_t at = uint32_t(b) + NthSetBit64(word, 0);
            if (IsStayingRewrite(at)) f(at);
        }
    }
}

const ExtentRebuild* ExtResizer::FindRebuild(uint32_t inode) const {
    auto it = std::lower_bound(rebuilds_.begin(), rebuilds_.end(), inode,
                               [](const ExtentRebuild& r, uint32_t a) { return r.inode < a; });
    return it != rebuilds_.end() && it->inode == inode ? &*it : nullptr;
}

// The new trees' nodes, written once every old node has been read: those
// the source does not see before the inode tables that point at them, the
// ones that take the places of old nodes the source still reads after.
void ExtResizer::RebuildExtentTrees(bool early) {
    uint8_t root[128] = {};
    for (const ExtentRebuild& plan : rebuilds_) {
        if (plan.newNodes.empty()) continue;
        const bool unseen = std::all_of(plan.newNodes.begin(), plan.newNodes.end(),
                                        [this](uint32_t t) { return FreeInSource(t); });
        if (unseen != early) continue;
        BlockRunMap map;
        for (const BlockRun& run : plan.runs) map.Add(run);
        std::memset(root, 0, sizeof root);
        PutLe32(root + 0x20, kExtentMappedFlag);
        T.BuildIndirects(root, map, plan.newNodes.data(), uint32_t(plan.newNodes.size()), false);
    }
}

void ExtResizer::Run() {
    const bool sameDisk = S.disk == T.disk && S.disk != nullptr;
    const bool overlap = sameDisk && S.startSector < T.startSector + T.fsSectors &&
                         T.startSector < S.startSector + S.fsSectors;
    // Inodes and blocks that do not survive.
    S.FreeInodeBlocks(0, S.badBlocks, false);
    // In place, the resize inode's blocks are noted as they are freed.
    Bitmap heldUsed, heldStructure;
    const bool resizeInode = overlap && (S.features & kExtResizeInode);
    if (resizeInode) {
        heldUsed.Assign(S.usedBlocks);
        heldStructure.Assign(S.structureBlocks);
    }
    S.FreeResizeInodeBlocks();
    if (resizeInode) AvoidFreedBlocks(heldUsed, heldStructure);
    bool journalFlag = false;
    if (S.journalBlocks && !T.journalBlocks) {
        S.FreeInodeBlocks(S.journalInode, S.journalBlocks, false);
        S.usedDataBlocks -= S.journalBlocks;
        S.freeBlocks += S.journalBlocks;
        S.journalBlocks = 0;
        S.journalSize = 0;
    } else if (S.journalBlocks && T.journalBlocks) {
        // A copy read through the source's log carries the log's blocks
        // along: its journal is emptied, or a checker would replay the old
        // transactions over the copy.  (A superblock taken from the log may
        // no longer say that recovery was needed.)
        journalFlag = (GetLe32(S.superblock.get() + 0x60) & 0x4) != 0 || S.journalHadLog;
    }
    T.minimumBlockCount = T.blockCount;
    // The tree blocks reserved for the worst case go back; the rebuild
    // books what it needs.
    const uint32_t reserve = S.GetExtentReserve();
    T.usedDataBlocks -= std::min(T.usedDataBlocks, reserve);
    T.freeBlocks += reserve;
    S.blockOffset = T.blockOffset = 0;
    if (overlap) {
        if (T.startSector < S.startSector)
            S.blockOffset = uint32_t((S.startSector - T.startSector) / S.sectorsPerBlock);
        else
            T.blockOffset = uint32_t((T.startSector - S.startSector) / S.sectorsPerBlock);
    } else {
        T.blockOffset = S.blockCount;
    }
    if (uint64_t(std::max(S.blockOffset, T.blockOffset)) + std::max(S.blockCount, T.blockCount) >= kAll)
        RESIZER_THROW(18, kErrResizeImpossible, "Resize impossible");
    T.reservedInodeCopy.Allocate(size_t(S.reservedInodeBlocks) * S.BlockBytes(), std::max(S.sectorSize, T.sectorSize));
    std::memcpy(T.superblock.get(), S.superblock.get(), 1024);
    T.InitSuperblock();
    // In place, the groups both layouts have keep their bitmaps and inode
    // tables where they are: tables laid out anew would start over the
    // source's, and from their write to the superblock's neither layout
    // would be whole.
    // (When they cannot, the placement rule's layout stays.)
    if (overlap) T.KeepGroupPlaces(S);
    {
        const uint64_t F = uint64_t(S.usedDataBlocks) + S.freeBlocks;
        const uint64_t r = std::min<uint64_t>(F, S.GetSuperblockReservedBlocks());
        T.SetSuperblockReservedBlocks(F ? uint32_t((r * (uint64_t(S.usedDataBlocks) + T.freeBlocks) + F / 2) / F) : 0);
    }
    // Only what inodes own stays in S's used-block bitmap.  In place, S's
    // own headers, bitmaps and inode tables are avoided as well: a copy
    // there would leave the source to its checker's repair.
    if (overlap && !avoided_.Bits()) avoided_.Resize(S.blockCount);
    auto release = [&](uint32_t from, uint32_t to) {
        S.usedBlocks.SetRange(from, to, false);
        if (overlap) avoided_.SetRange(from, to, true);
    };
    if (S.firstDataBlock) release(0, S.firstDataBlock);
    for (uint32_t g = 0; g < S.groupCount; ++g) {
        const uint32_t p = g * S.blocksPerGroup + S.firstDataBlock;
        release(p, std::min(p + S.GetGroupHeaderBlocks(g), S.blockCount));
        release(S.GetBlockBitmapBlock(g), S.GetBlockBitmapBlock(g) + 1);
        release(S.GetInodeBitmapBlock(g), S.GetInodeBitmapBlock(g) + 1);
        release(S.GetInodeTableBlock(g), S.GetInodeTableBlock(g) + S.inodeTableBlocks);
    }
    BuildPlan();
    if (S.convertFileTypes && (T.features & kExtFileType)) CollectFileTypes();
    if (!S.journalBlocks && T.journalBlocks) {
        T.usedDataBlocks -= T.journalBlocks;
        T.freeBlocks += T.journalBlocks;
        std::vector<uint32_t> data(T.journalSize);
        AllocateTargetBlocks(data.data(), T.journalSize);
        const uint32_t m = T.GetBlockListBlocks(data.data(), T.journalSize);
        if (m > T.journalBlocks) RESIZER_INTERNAL(19, "journal size was incorrectly calculated");
        T.journalBlocks = m;
        T.journalBlockList = std::move(data);
        T.journalBlockList.resize(m);
        AllocateTargetBlocks(T.journalBlockList.data() + T.journalSize, m - T.journalSize);
        T.journalSuperblockBlock = T.journalBlockList[0];
        T.journalNextSequence = 0;
    } else if (S.journalBlocks && T.journalBlocks) {
        T.journalNextSequence = S.journalNextSequence;
        if (S.journalSuperblockBlock) T.journalSuperblockBlock = RemapBlock(S.journalSuperblockBlock);
    }
    // The journal's blocks are written by the format's last steps, the
    // new trees' nodes (some of them allocated now) by their rebuild.
    const uint32_t journalAllocated = allocatedCount;
    readBuffer_.Allocate(size_t(kTableStretch) * S.BlockBytes(), S.sectorSize, false);
    // As much of it as the table blocks holding used inodes fill.
    PrefaultForWrite(readBuffer_.Data(), size_t(std::min(kTableStretch, CountBits(inodeBlockSet.Data(), 0,
                                                                                    inodeBlockSet.Bits()))) *
                                             S.BlockBytes());
    PlanExtentRebuild();
    uint32_t staying = 0;
    ForEachStayingRewrite([&](uint32_t) { ++staying; });

    const uint32_t B = S.BlockBytes();
    // Every byte of the work buffer is read or built before it is written
    // out: it is not cleared, so only the part a step uses is ever touched.
    work_.Allocate(std::max<size_t>(kWorkBytes, size_t(8196) * S.reservedInodeBlocks),
                   std::max(S.sectorSize, T.sectorSize), false);
    workBlocks_ = uint32_t(work_.Size() / (B + 4));
    uint32_t* list = reinterpret_cast<uint32_t*>(work_.Data() + size_t(workBlocks_) * B);
    const uint32_t journalCopies = overlap ? S.journalRemap.Count() : 0;
    T.expectedSectors = uint64_t(journalCopies) * S.sectorsPerBlock +
                        uint64_t(T.sectorsPerBlock) *
                            (uint64_t(T.CountMetadataBlocks()) + 2ull * dataOnTablesCount - directMoveCount +
                             dataElsewhereCount + staying + journalAllocated + newNodeCount_ +
                             (journalFlag ? 1 : 0));
    T.progress.Start(T.expectedSectors, T.sectorSize);

    // The journal's committed blocks to their homes, where they are.
    if (journalCopies) {
        NumberArray homes;
        S.journalRemap.ExportBlocks(homes);
        for (uint32_t i = 0; i < homes.Count();) {
            const uint32_t c = std::min(workBlocks_, homes.Count() - i);
            for (uint32_t k = 0; k < c; ++k) list[k] = homes.Get(i + k);
            S.ReadBlockListThroughJournal(list, c, work_.Data());
            S.WriteBlocks(list, c, work_.Data());
            T.writtenSectors += uint64_t(c) * S.sectorsPerBlock;
            T.progress.Advance(T.writtenSectors);
            i += c;
        }
        S.journalRemap = BlockRemapList();
    }
    // Used blocks off T's inode tables; first those that move into free
    // data blocks, later (after the other copies into free blocks) those
    // that swap places with inode-table blocks, a swap's two blocks in one
    // batch.
    uint32_t m = 0, q = 0;
    auto moveOffTables = [&](uint32_t from, uint32_t to) {
        uint32_t c = 0;
        auto flush = [&](bool swapping) {
            if (!c) return;
            if (swapping) std::sort(list, list + c);
            RemapBlockBatch(list, c, work_.Data());
            T.WriteBlocks(list, c, work_.Data());
            c = 0;
        };
        for (uint32_t i = from; i < to; ++i) {
            m = dataOnTables->Select(m, 0, kAll);
            if (m == kAll) RESIZER_INTERNAL(20, "DI.Find() failed #1");
            list[c++] = m++ - S.blockOffset;
            if (i >= directMoveCount) {
                q = tablesOnData->Select(q, 0, kAll);
                if (q == kAll) RESIZER_INTERNAL(21, "DI.Find() failed #2");
                list[c++] = q++ - S.blockOffset;
            }
            if (c >= workBlocks_ - 1) flush(i >= directMoveCount);
        }
        flush(from < to && to > directMoveCount);
    };
    // Used blocks outside T, in the order of their new places: free data
    // blocks first, then source inode-table blocks on T's data once the
    // inode tables have been read.
    uint32_t e = 0;
    auto copyElsewhere = [&](uint32_t from, uint32_t to) {
        uint32_t c = 0;
        for (uint32_t i = from; i < to; ++i) {
            e = dataElsewhere->Select(e, 0, kAll);
            if (e == kAll) RESIZER_INTERNAL(22, "DU.Find() failed");
            list[c++] = e++ - S.blockOffset;
            if (c == workBlocks_ || i + 1 == to) {
                RemapBlockBatch(list, c, work_.Data());
                T.WriteBlocks(list, c, work_.Data());
                c = 0;
            }
        }
    };
    const uint32_t elsewhereIntoFree =
        std::min(dataElsewhereCount, freeDataCount - std::min(freeDataCount, dataOnTablesCount));
    moveOffTables(0, directMoveCount);
    copyElsewhere(0, elsewhereIntoFree);
    moveOffTables(directMoveCount, dataOnTablesCount);
    targetInodes_.Resize(T.inodeCount);
    targetDirectories_.assign(T.groupCount, 0);
    RebuildExtentTrees(true);
    WriteInodeTables(false);
    copyElsewhere(elsewhereIntoFree, dataElsewhereCount);
    // Mapping and directory blocks that stay: their numbers change (and
    // under a filter, attribute blocks that stay lose references).  When
    // no number changes they are counted, not read or written.
    if (RenumbersNothing()) {
        T.writtenSectors += uint64_t(staying) * T.sectorsPerBlock;
        T.progress.Advance(T.writtenSectors);
    } else {
        uint32_t c = 0, left = staying;
        ForEachStayingRewrite([&](uint32_t b) {
            if (left == 0) return;
            list[c++] = b;
            --left;
            if (c == workBlocks_ || left == 0) {
                RemapBlockBatch(list, c, work_.Data());
                T.WriteBlocks(list, c, work_.Data());
                c = 0;
            }
        });
        if (left) RESIZER_INTERNAL(23, "BlockBitmap2.Find() failed");
    }
    WriteInodeTables(true);
    RebuildExtentTrees(false);
    WriteGroups();
    if (journalFlag) ResetJournalSuperblock();
    CarryTrackedSectors();
    T.bootBlock = std::move(S.bootBlock);
    // The journal inode, when among the reserved ones, as just written.
    const uint32_t journalTableBlock = T.journalInode / T.inodesPerBlock;
    T.FinishFormat(T.journalInode < T.inodeCount && journalTableBlock < S.reservedInodeBlocks &&
                           T.inodesPerBlock == S.inodesPerBlock && T.BlockBytes() == B
                       ? T.reservedInodeCopy.Data() + size_t(journalTableBlock) * B
                       : nullptr);
}

}  // namespace

void Ext2fsProcessor::Resize(FSProcessor* sourceProcessor) {
    Ext2fsProcessor* source = dynamic_cast<Ext2fsProcessor*>(sourceProcessor);
    if (!source) RESIZER_THROW(24, kErrResizeImpossible, "Resize impossible");
    source->ResizeInto(this);
}

void Ext2fsProcessor::ResizeInto(Ext2fsProcessor* target) {
    if (!usedBlockPair.first) RESIZER_THROW(26, kErrResizeImpossible, "Resize impossible");
    // A choice of files without the journal would leave the target a
    // journal flag and no journal.
    if (fileFilterSet && journalInode < inodeCount && !usedInodes.Test(journalInode))
        RESIZER_INTERNAL(32, "unsupported case - journal filtered out");
    ExtResizer resizer(*this, *target);
    resizer.Run();
}

}  // namespace resizer
