#define WZT_SOURCE_ID 0x00F70143
// Resizing, moving and copying an ext2/3/4 file system in one pass.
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
// Block numbers in mapping blocks and extent nodes are renumbered where
// they stand; an extent tree is rebuilt only when renumbering in place
// cannot hold it (a node would overflow, the tree would need more blocks)
// or when its pieces join into fewer.
//
// Write order, so that nothing is overwritten before it was read and the
// source stays the file system its superblock describes for as long as
// the layouts allow: the journal applied in place; copies into blocks
// free in both, which the source does not see (used blocks off T's inode
// tables, then used blocks outside T); only then what changes the
// source's view: exchanges of used blocks on T's inode tables with
// inode-table blocks on T's data (both blocks of a swap in one batch);
// T's inode tables but the reserved ones; blocks outside T whose places
// are such inode-table blocks (read by then); mapping and directory blocks
// that stay; the reserved inodes; the rebuilt extent trees; the bitmaps;
// the superblock copies and descriptors; the primary superblock last.
//
// In place from the same start (a shrink or a grow) the source must stay
// readable until its superblock is replaced, so the plan is refused unless
// it can: the groups both layouts have keep their bitmaps and inode tables
// where they are, of the same size (T's tables are the source's, each
// inode in its slot); no copy takes a block the source's checker reads as
// metadata (its descriptors, bitmaps and inode tables: the layout leaves
// room for them), nor one of its resize inode before the source has given
// that inode up (its superblock written without it); there are no
// exchanges; the rebuilt trees' nodes are written to blocks the source
// does not use before the tables that point at them, and the inodes that
// change numbers are written into their free slots before the folders that
// name them.  Until the tables are written a failure leaves the source
// whole; after, its inodes already point at the copies, and a checker's
// repair of the source's bitmaps gives every file back.  (A move over its
// own place is the exception: the source's view ends before the new
// superblock is written.)
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/log_text.h"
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
constexpr uint32_t kLongestExtent = 32768;

bool HasExtents(const uint8_t* inode) { return (GetLe32(inode + 0x20) & kExtentMappedFlag) != 0; }

// An extent tree an in-place resize rebuilds: the file's runs in T
// blocks, renumbered and joined where they follow on, and the T blocks
// its nodes are written to (all of them blocks the source does not use).
struct PlannedTree {
    uint32_t inode = 0;  // T inode index
    std::vector<BlockRun> runs;
    std::vector<uint32_t> nodes;
    std::vector<uint32_t> oldNodes;  // S blocks, until the plan has released them
    uint64_t dataBlocks = 0;
};

uint32_t TableBlockAt(const Ext2fsProcessor& p, uint32_t k) {
    return p.GetInodeTableBlock(k / p.inodeTableBlocks) + k % p.inodeTableBlocks;
}

class ExtResizer : public Ext2fsProcessor::Renumbering {
public:
    ExtResizer(Ext2fsProcessor& source, Ext2fsProcessor& target) : S(source), T(target) {}
    void Run();
    uint32_t RemapBlock(uint32_t b) const override;
    uint32_t RemapInode(uint32_t a) const override;
    // How many blocks from S block b on (at most n) are used and stay
    // where they are (each one RemapBlock maps to itself).
    uint32_t StayingRun(uint32_t b, uint32_t n) const override;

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
    // Blocks no copy goes to (see avoided_ and held_).
    uint64_t AvoidedWord(uint32_t x) const { return avoided_.Bits64(int64_t(x) - S.blockOffset); }
    uint64_t HeldWord(uint32_t x) const { return held_.Bits64(int64_t(x) - S.blockOffset); }
    // The blocks freed since S's used and structure bitmaps were `used`
    // and `structure` become avoided.
    void AvoidFreedBlocks(const ChunkedBitmap& used, const ChunkedBitmap& structure);
    // The chunk states of the tests above, from absolute block x on.
    ChunkState UsedState(uint32_t x) const { return S.usedBlockPair.StateAt(int64_t(x) - S.blockOffset); }
    ChunkState InodeBlockState(uint32_t x) const { return sourceInodeBlocks_.StateAt(int64_t(x) - S.blockOffset); }
    ChunkState TargetDataState(uint32_t x) const;
    ChunkState TargetTableState(uint32_t x) const { return targetTables_.StateAt(int64_t(x) - T.blockOffset); }
    ChunkState AvoidedState(uint32_t x) const { return avoided_.StateAt(int64_t(x) - S.blockOffset); }
    ChunkState HeldState(uint32_t x) const { return held_.StateAt(int64_t(x) - S.blockOffset); }
    // A plan set over [lo, hi): expr(used, inode blocks, target data, target
    // tables, avoided, held) of the tests' words.
    template <typename Expr>
    std::unique_ptr<ChunkedRankSource> MakeSource(uint32_t lo, uint32_t hi, Expr expr) const;
    void BuildBlockTests();
    // The used internal inode numbers below the numbering limit.
    void BuildInternalInodes();

    void BuildPlan();
    // When the target gains file types in directory entries: the type of
    // every used source inode, from its mode.
    void CollectFileTypes();
    uint8_t FileTypeOf(uint32_t a) const;
    uint32_t InodeSrc2Int(uint32_t a) const;
    uint32_t InodeInt2Src(uint32_t n) const;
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
    bool TablesStayAsTheyAre() const;
    void WriteGroups();
    void ResetJournalSuperblock();
    // The caller's sectors inside used blocks to those blocks' new places;
    // 0 for one inside a block that is not carried over.
    void CarryTrackedSectors();
    // ---- extent trees ----
    // Chooses the extent inodes whose trees cannot be renumbered in place
    // (a node would overflow, or the tree needs more blocks); the number of
    // blocks the rebuild writes.
    uint32_t PlanExtentRebuild();
    // In place from the same start: the chosen trees' new nodes, on blocks
    // the source does not use, before the inode tables point at them.
    void WriteRebuiltTrees();
    // Otherwise, once every block is copied: each chosen inode's tree read
    // back from the target and written anew.
    void RebuildExtentTrees();
    const PlannedTree* FindPlannedTree(uint32_t t) const;
    // Runs that follow on in both numbers (and flag) joined, within the
    // longest extent.
    static void JoinRuns(const BlockRunMap& in, BlockRunMap& out);

    // ---- the source's view until the superblock switches ----
    // In place from the same start: refuses a plan in which a write before
    // the superblock would end the source's view of a file (a copy onto a
    // block the source still needs, new metadata over its used blocks).
    void CheckSourceStaysWhole(bool allocated);
    // Calls f(k, t, a) for every slot t of T's table block k that takes the
    // source inode a under another number.
    template <typename F>
    void ForEachRenumberedSlot(F f) const;
    // The inode-table blocks that take renumbered inodes in free slots,
    // written before any table points at them: the renumbered inodes in
    // place, every other slot as the source has it.
    void PrefillRenumberedInodes();
    uint32_t CountPrefillBlocks();

    Ext2fsProcessor& S;
    Ext2fsProcessor& T;
    ChunkedBitmap inodeBlockSet;
    BlockRuns sourceInodeBlocks_;  // S blocks of inode tables holding used inodes
    BlockRuns targetMetadata_;     // T's headers, bitmaps and inode tables
    BlockRuns targetTables_;       // T's inode-table blocks past the reserved ones
    // In place, S blocks that nothing is copied to while other free blocks
    // suffice (else it is emptied): S's metadata, and the blocks of its
    // resize inode, which until T's superblock is written a checker of the
    // source recreates over them.
    BlockRuns avoided_;
    // The plan sets' word and chunk functions, and the inode numbering's.
    std::unique_ptr<ChunkedRankSource> sources_[7];
    std::unique_ptr<BitmapRankSource> internalSource_;
    Bitmap internalInodes_;     // used internal inode numbers
    std::unique_ptr<SegmentRankIndex> dataOnTables, tablesOnTables, tablesOnData, dataElsewhere, tablesElsewhere,
        freeData, freeTables;
    std::unique_ptr<RankIndex> usedInternal;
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
    ChunkedBitmap targetInodes_;
    std::vector<uint32_t> targetDirectories_;
    // The source table blocks read for WriteInodeTables: readBuffer_ holds
    // S blocks from readBase_ on, of which [readFrom_, readTo_) are still
    // as read; readLast_ is the one read from last.
    uint32_t readBase_ = kAll, readFrom_ = kAll, readTo_ = kAll, readLast_ = kAll;
    SectorBuffer readBuffer_;
    Ext4fsProcessor* S4 = nullptr;  // the source, when its files may have extent trees
    std::vector<PlannedTree> plannedTrees_;
    BlockRuns releasedNodes_;  // T blocks old trees leave unused
    uint32_t rebuildBlocks_ = 0;
    // In place from the same start: S blocks the source needs until its
    // superblock is replaced and no copy may take (its descriptors, its
    // bitmaps and inode tables).
    bool sameStart_ = false;
    BlockRuns held_;
    // The source's blocks avoided beyond its metadata (its resize inode's);
    // when copies must take them the source gives its resize inode up.
    bool releaseResizeInode_ = false;
    // The source's superblock without a resize inode, and that inode's
    // table block without it.
    void ReleaseSourceResizeInode();
    uint32_t ReleasedResizeInodeSectors() const;
    // The blocks of the source's descriptors.
    std::vector<uint32_t> SourceDescriptorBlocks() const;
    std::vector<uint32_t> prefillBlocks_;  // T table indexes of the prefill
    // The types of the used inodes, of the table blocks that hold one: the
    // blocks' indexes ascending, and for each its slots two a byte (the low
    // half first).
    std::vector<uint32_t> fileTypeBlocks_;
    std::vector<uint8_t> fileTypes_;
};

void ExtResizer::BuildBlockTests() {
    const uint32_t ipb = S.inodesPerBlock;
    inodeBlockSet.Resize(S.inodeCount / ipb);
    sourceInodeBlocks_.Resize(S.blockCount);
    // The table blocks past the reserved ones that hold a used inode.
    const uint64_t slots = uint64_t(S.inodeCount / ipb) * ipb;
    for (uint32_t i = S.usedInodes.NextSet(S.reservedInodeBlocks * ipb); i != kNone32 && i < slots;) {
        const uint32_t k = i / ipb;
        inodeBlockSet.Set(k, true);
        sourceInodeBlocks_.Set(TableBlockAt(S, k), true);
        if (uint64_t(k + 1) * ipb >= slots) break;
        i = S.usedInodes.NextSet((k + 1) * ipb);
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
    return S.usedBlockPair.Word(int64_t(x) - S.blockOffset) &
           InRange(x, S.blockOffset, uint64_t(S.blockOffset) + S.blockCount);
}

ChunkState ExtResizer::TargetDataState(uint32_t x) const {
    const uint64_t lo = T.blockOffset, hi = uint64_t(T.blockOffset) + T.blockCount;
    const uint64_t end = uint64_t(x) + ChunkedBitmap::kChunkBits;
    if (end <= lo || x >= hi) return ChunkState::kClear;
    if (x < lo || end > hi) return ChunkState::kMixed;
    switch (targetMetadata_.StateAt(int64_t(x) - T.blockOffset)) {
    case ChunkState::kClear: return ChunkState::kSet;
    case ChunkState::kSet: return ChunkState::kClear;
    default: return ChunkState::kMixed;
    }
}

template <typename Expr>
std::unique_ptr<ChunkedRankSource> ExtResizer::MakeSource(uint32_t lo, uint32_t hi, Expr expr) const {
    auto word = [this, expr](uint32_t x) {
        return expr(UsedWord(x), InodeBlockWord(x), TargetDataWord(x), TargetTableWord(x), AvoidedWord(x), HeldWord(x));
    };
    // Where the expression comes out alike over the chunk, the set is.  A
    // test alike over the chunk is an all-clear or all-set word; a mixed one
    // takes both values, every combination of the mixed tests in one word
    // (bit j of the word stands for the combination j: test i set where bit
    // i of j is).  Alike for every combination, the set is alike, whatever
    // the mixed tests hold: "clear" where only a clear test matters.
    auto state = [this, expr](uint32_t x) {
        static constexpr uint64_t kCombinations[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull,
                                                      0xF0F0F0F0F0F0F0F0ull, 0xFF00FF00FF00FF00ull,
                                                      0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
        const ChunkState states[6] = {UsedState(x),       InodeBlockState(x), TargetDataState(x),
                                      TargetTableState(x), AvoidedState(x),    HeldState(x)};
        uint64_t w[6];
        for (int i = 0; i < 6; ++i)
            w[i] = states[i] == ChunkState::kSet     ? ~uint64_t(0)
                   : states[i] == ChunkState::kClear ? 0
                                                     : kCombinations[i];
        const uint64_t r = expr(w[0], w[1], w[2], w[3], w[4], w[5]);
        return r == 0 ? ChunkState::kClear : r == ~uint64_t(0) ? ChunkState::kSet : ChunkState::kMixed;
    };
    return std::make_unique<FunctionChunkedSource<decltype(word), decltype(state)>>(lo, hi, word, state);
}

void ExtResizer::AvoidFreedBlocks(const ChunkedBitmap& used, const ChunkedBitmap& structure) {
    avoided_.Resize(S.blockCount);
    const ChunkedPair before(&used, &structure);
    const uint32_t C = ChunkedBitmap::kChunkBits;
    for (uint64_t b = 0; b < S.blockCount; b += 64) {
        // Chunks the blocks freed since cannot lie in are passed whole.
        if (b % C == 0 && before.StateAt(int64_t(b)) == ChunkState::kClear) {
            b += C - 64;
            continue;
        }
        const int64_t at = int64_t(b);
        avoided_.OrBits64(uint32_t(b), before.Word(at) & ~S.usedBlockPair.Word(at) &
                                           InRange(uint32_t(b), 0, S.blockCount));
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
    // Each set is an expression of the block tests, answered 64 blocks at a
    // time and chunk by chunk where the tests are alike.
    auto make = [&](int i, std::pair<uint32_t, uint32_t> range, auto expr, std::unique_ptr<SegmentRankIndex>& index,
                    uint32_t* count) {
        sources_[i] = MakeSource(range.first, range.second, expr);
        index = std::make_unique<SegmentRankIndex>(sources_[i].get());
        if (count) *count = index->Total();
    };
    // How many blocks of [lo, hi) an expression of the tests holds.
    auto total = [&](uint32_t lo, uint32_t hi, auto expr) {
        std::unique_ptr<ChunkedRankSource> source = MakeSource(lo, hi, expr);
        return uint64_t(SegmentRankIndex(source.get()).Total());
    };
    make(0, overlap(pLo, pHi, tLo, tHi), [](auto U, auto, auto, auto Tb, auto, auto) { return U & Tb; }, dataOnTables,
         &dataOnTablesCount);
    make(1, overlap(sLo, sHi, tLo, tHi), [](auto, auto I, auto, auto Tb, auto, auto) { return I & Tb; }, tablesOnTables,
         &tablesOnTablesCount);
    make(2, overlap(sLo, sHi, tLo, tHi), [](auto, auto I, auto D, auto, auto, auto) { return I & D; }, tablesOnData,
         &tablesOnDataCount);
    make(3, {pLo, pHi}, [](auto U, auto, auto D, auto Tb, auto, auto) { return U & ~D & ~Tb; }, dataElsewhere,
         &dataElsewhereCount);
    make(4, {sLo, sHi}, [](auto, auto I, auto D, auto Tb, auto, auto) { return I & ~D & ~Tb; }, tablesElsewhere,
         &tablesElsewhereCount);
    // From the same start they are the source's metadata as its checker
    // reads it until the superblock switches: a copy there would be taken
    // for a bitmap, an inode table or the resize inode's and "repaired"
    // away once the tables point at it.  So they stay avoided (the layout
    // leaves room for that).
    const uint64_t allocations =
        uint64_t(S.GetExtentReserve()) + (!S.journalBlocks && T.journalBlocks ? T.journalBlocks : 0);
    if (avoided_.Bits() && !sameStart_) {
        // Only when the other free blocks take every copy and allocation
        // (the extent trees at most their reserve, a new journal all of
        // its blocks); else the resize inode's blocks are free as any.
        const uint64_t reserve =
            total(tLo, tHi, [](auto U, auto I, auto D, auto, auto A, auto H) { return D & ~U & ~I & A & ~H; });
        if (reserve + allocations > T.freeBlocks) avoided_.Resize(0);
    } else if (avoided_.Bits()) {
        // From the same start the source's metadata stays avoided; the
        // resize inode's blocks (and the copies of descriptors in its other
        // groups) are taken once the other free blocks run out, the resize
        // inode given up first.
        const uint64_t free =
            total(tLo, tHi, [](auto U, auto I, auto D, auto, auto A, auto) { return D & ~U & ~I & ~A; });
        if (dataOnTablesCount + uint64_t(dataElsewhereCount) + allocations > free) {
            releaseResizeInode_ = (S.features & kExtResizeInode) != 0;
            avoided_.Assign(held_);
        }
    }
    make(5, {tLo, tHi}, [](auto U, auto I, auto D, auto, auto A, auto H) { return D & ~U & ~I & ~A & ~H; }, freeData,
         &freeDataCount);
    make(6, {tLo, tHi}, [](auto U, auto I, auto, auto Tb, auto, auto) { return Tb & ~U & ~I; }, freeTables, nullptr);
    directMoveCount = std::min(freeDataCount, dataOnTablesCount);
    numberingLimit =
        (S.reservedInodeBlocks + tablesOnTablesCount + tablesOnDataCount + tablesElsewhereCount) * ipb;
    BuildInternalInodes();
    internalSource_ = std::make_unique<BitmapRankSource>(&internalInodes_, 0, numberingLimit);
    usedInternal = std::make_unique<RankIndex>(internalSource_.get());
    const uint32_t beyond = usedInternal->Count(T.inodeCount, kAll);
    inodeFillLimit = usedInternal->SelectFree(0, beyond);
}

// Internal number n is used when the source inode InodeInt2Src(n) is: the
// reserved blocks' inodes keep their numbers, then come the inode-table
// blocks on target tables, on target data and elsewhere, each in block
// order, a block's inodes at a time.
void ExtResizer::BuildInternalInodes() {
    const uint32_t ipb = S.inodesPerBlock;
    internalInodes_.Resize(numberingLimit, size_t((uint64_t(numberingLimit) + 63) / 64 * 8 + 8));
    BitAppender out(internalInodes_);
    auto appendBlock = [&](uint32_t k) {
        const int64_t first = int64_t(k) * ipb;
        for (uint32_t i = 0; i < ipb; i += 64) out.Append(S.usedInodes.Bits64(first + i), std::min(64u, ipb - i));
    };
    for (uint32_t k = 0; k < S.reservedInodeBlocks && uint64_t(k) * ipb < numberingLimit; ++k) appendBlock(k);
    for (const SegmentRankIndex* set : {tablesOnTables.get(), tablesOnData.get(), tablesElsewhere.get()}) {
        for (uint32_t x = set->NextSet(set->Low()); x != kNone32; x = set->NextSet(x + 1)) {
            const uint32_t k = InodeTableIndex(S, x - S.blockOffset);
            if (k == kAll) RESIZER_INTERNAL(7, "invalid inode in InodeInt2Src #2");
            appendBlock(k);
        }
    }
    out.Finish();
}

void ExtResizer::CollectFileTypes() {
    const uint32_t ipb = S.inodesPerBlock;
    const uint32_t perBlock = (ipb + 1) / 2;
    fileTypeBlocks_.clear();
    fileTypes_.clear();
    SectorBuffer table(S.BlockBytes(), S.sectorSize);
    for (uint32_t k = 0; k < S.inodeCount / ipb; ++k) {
        const uint32_t from = k * ipb;
        if (!S.usedInodes.Count(from, std::min(from + ipb, S.usedInodes.Bits()))) continue;
        S.ReadBlocksThroughJournal(TableBlockAt(S, k), 1, table.Data());
        fileTypeBlocks_.push_back(k);
        fileTypes_.resize(fileTypes_.size() + perBlock, 0);
        uint8_t* types = fileTypes_.data() + fileTypes_.size() - perBlock;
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
            types[slot / 2] |= uint8_t(type << 4 * (slot % 2));
        }
    }
}

uint8_t ExtResizer::FileTypeOf(uint32_t a) const {
    const uint32_t ipb = S.inodesPerBlock, k = a / ipb;
    auto it = std::lower_bound(fileTypeBlocks_.begin(), fileTypeBlocks_.end(), k);
    if (it == fileTypeBlocks_.end() || *it != k) return 0;
    const size_t at = size_t(it - fileTypeBlocks_.begin()) * ((ipb + 1) / 2) + (a % ipb) / 2;
    return (fileTypes_[at] >> 4 * (a % ipb % 2)) & 0xF;
}

uint32_t ExtResizer::RemapBlock(uint32_t b) const {
    if (b == 0 || b >= S.blockCount) RESIZER_INTERNAL(1, "invalid block in Ext2fsProcessor::RemapBlock");
    uint32_t x = b + S.blockOffset;
    if (S.usedBlockPair.IsSet(b)) {
        if (TargetData(x)) return x - T.blockOffset;
        const uint32_t r = TargetTable(x) ? dataOnTables->Count(0, x) : dataOnTablesCount + dataElsewhere->Count(0, x);
        x = r < freeDataCount ? freeData->Select(0, r, kAll) : tablesOnData->Select(0, r - freeDataCount, kAll);
    } else {
        if (directMoveCount >= dataOnTablesCount || !tablesOnData->IsSet(x))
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
            S.RemapIndirectBlock(old, content, *this);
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
        // A tree rebuilt up front gets its new root and block count here; any
        // other root is renumbered where it stands (the root of a tree
        // rebuilt later keeps its blocks until then).
        if (const PlannedTree* plan = FindPlannedTree(t)) {
            BlockRunMap map;
            for (const BlockRun& run : plan->runs) map.Add(run);
            T.BuildIndirects(record, map, plan->nodes.data(), uint32_t(plan->nodes.size()), true);
            const uint64_t blocks = plan->dataBlocks + plan->nodes.size() + (attribute ? 1 : 0);
            const uint64_t sectors = blocks * (B / 512);
            PutLe32(record + 0x1C, uint32_t(sectors));
            PutLe16(record + 0x74, uint16_t(sectors >> 32));
            return;
        }
        S.RemapInodeBlocks(record, a, *this);
        return;
    }
    if (units) S.RemapInodeBlocks(record, a, *this);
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
    // Where nothing is renumbered and no inode changes, the source's table
    // blocks past the reserved ones are the target's as they stand: counted,
    // neither read nor written again; their inodes are the source's and
    // their folders the full read's count per group.
    const bool asTheyAre = TablesStayAsTheyAre();
    const uint32_t sourceTableBlocks = S.inodeCount / ipb;
    // With group checksums a group no inode lands in gets an uninitialised
    // inode bitmap, and its table is never read: it is counted, not written.
    std::vector<uint8_t> groupHasInodes(T.groupCount, 1);
    if (T.features & kExtGroupChecksums) {
        std::fill(groupHasInodes.begin(), groupHasInodes.end(), uint8_t(0));
        for (uint32_t k = 0; k < tableBlocks; ++k) {
            const uint32_t g = k / T.inodeTableBlocks;
            if (groupHasInodes[g]) continue;
            const uint32_t n = TargetToInternal(k * ipb);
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
        if (asTheyAre && !held && k < sourceTableBlocks) {
            for (uint32_t i = 0; i < ipb; i += 64)
                targetInodes_.OrBits64(k * ipb + i, S.usedInodes.Bits64(int64_t(k) * ipb + i) &
                                                         InRange(i, 0, ipb));
            T.writtenSectors += T.sectorsPerBlock;
            continue;
        }
        // Every slot of the block takes the internal number of its first
        // slot plus its place.
        const uint32_t first = k * ipb, n0 = TargetToInternal(first);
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
            if (!asTheyAre && (GetLe16(record) & 0xF000) == 0x4000) ++targetDirectories_[t / T.inodesPerGroup];
        }
        if (held) continue;
        list[c++] = TableBlockAt(T, k);
        if (c == workBlocks_) flush();
    }
    flush();
    if (asTheyAre)
        for (uint32_t g = 0; g < S.groupCount && g < T.groupCount; ++g) targetDirectories_[g] = S.groupDirectories[g];
}

bool ExtResizer::TablesStayAsTheyAre() const {
    // A record the copy changes: a folder losing its index flag, a journal
    // the target drops outside the reserved inodes; an orphan the target
    // frees; a folder count the full read did not keep.
    return RenumbersNothing() && !S.convertDirIndex && S.orphanInodes.Count() == 0 &&
           S.linkedOrphanInodes.Count() == 0 && S.groupDirectories.size() == S.groupCount &&
           !(T.GetKind() == 6 && S.journalInode < S.inodeCount && S.journalInode >= S.reservedInodes);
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
    const uint64_t data = TargetDataWord(x), used = UsedWord(x), tables = InodeBlockWord(x);
    return data & ((used & ~tables) |
                   (~used & ~tables & ~AvoidedWord(x) & ~HeldWord(x) & InRange(x, 0, freeDataCut_)) |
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
    auto cut = [](const SegmentRankIndex& index, uint32_t count, uint32_t rank) -> uint64_t {
        if (rank == 0) return 0;
        if (rank >= count) return uint64_t(1) << 32;
        return uint64_t(index.Select(0, rank - 1, kAll)) + 1;
    };
    freeDataCut_ = cut(*freeData, freeDataCount, std::min(taken, freeDataCount));
    tablesOnDataCut_ = cut(*tablesOnData, tablesOnDataCount, taken > freeDataCount ? taken - freeDataCount : 0);
    uint32_t freeInodes = 0;
    const bool checksums = (T.features & kExtGroupChecksums) != 0;
    const uint32_t F = T.GetFlexGroupSize();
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
        // A bitmap the descriptor will mark uninitialised (as the checksums'
        // update marks them) is never read: counted, not written.
        const bool inodesUninitialised = checksums && freeInodesHere == T.inodesPerGroup;
        const bool blocksUninitialised = inodesUninitialised && g + 1 < T.groupCount &&
                                         freeHere == T.blocksPerGroup - (F == 1 ? T.inodeTableBlocks + 2 : 0);
        if (blocksUninitialised) T.writtenSectors += spb;
        else T.WriteSectors(uint64_t(T.GetBlockBitmapBlock(g)) * spb, spb, blocks);
        if (inodesUninitialised) T.writtenSectors += spb;
        else T.WriteSectors(uint64_t(T.GetInodeBitmapBlock(g)) * spb, spb, inodes);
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

void ExtResizer::JoinRuns(const BlockRunMap& in, BlockRunMap& out) {
    out.Clear();
    BlockRun last{};
    for (uint32_t i = 0; i < in.Count(); ++i) {
        BlockRun r = in.At(i);
        const uint32_t limit = r.uninitialised ? kLongestExtent - 1 : kLongestExtent;
        if (last.length && last.uninitialised == r.uninitialised && last.logical + last.length == r.logical &&
            last.physical + last.length == r.physical && last.length < limit) {
            const uint32_t take = std::min(r.length, limit - last.length);
            last.length += take;
            r.logical += take;
            r.physical += take;
            r.length -= take;
            if (r.length == 0) continue;
        }
        if (last.length) out.Add(last);
        last = r;
    }
    if (last.length) out.Add(last);
}

uint32_t ExtResizer::PlanExtentRebuild() {
    if (!S4 || !(S.features & kExtExtents)) return 0;
    // Every block keeps its number: every tree stays as it is.
    if (RenumbersNothing()) return 0;
    const uint32_t B = S.BlockBytes(), ipb = S.inodesPerBlock;
    // Table blocks are read a stretch at a time: the blocks of one group's
    // table from the one needed up to the last one with used inodes, at
    // most kTableStretch of them.
    // (The buffer WriteInodeTables reads into later, which holds nothing yet.)
    SectorBuffer& table = readBuffer_;
    uint32_t loadedFrom = kAll, loadedTo = kAll;  // table indexes held: [from, to)
    const uint32_t tableBlocks = S.inodeCount / ipb;
    BlockRunMap runs, remapped, joined;
    std::vector<Ext4fsProcessor::MappingBlock> list;
    int64_t extra = 0;
    uint32_t total = 0;
    for (uint32_t a = 0; a < S.inodeCount; ++a) {
        if (!S.usedInodes.Test(a)) {
            // Skip to the next used inode, 64 at a time.
            if (a % 64 == 0 && S.usedInodes.Bits64(a) == 0) a += 63;
            continue;
        }
        if (a == 0 || a == 6 || (a == S.journalInode && T.GetKind() == 6)) continue;
        const uint8_t* record;
        const uint32_t k = a / ipb;
        if (k < S.reservedInodeBlocks) {
            record = S.reservedInodeCopy.Data() + size_t(a) * S.inodeSize;
        } else {
            if (loadedFrom == kAll || k < loadedFrom || k >= loadedTo) {
                const uint32_t groupEnd = (k / S.inodeTableBlocks + 1) * S.inodeTableBlocks;
                uint32_t to = std::min({k + kTableStretch, groupEnd, tableBlocks});
                while (to > k + 1 && !inodeBlockSet.Test(to - 1)) --to;
                S.ReadBlocksThroughJournal(TableBlockAt(S, k), to - k, table.Data());
                loadedFrom = k;
                loadedTo = to;
            }
            record = table.Data() + size_t(k - loadedFrom) * B + size_t(a % ipb) * S.inodeSize;
        }
        if (!HasExtents(record)) continue;
        S4->CollectInodeRuns(runs, record, list);
        const uint32_t n = runs.Count();
        uint32_t D = 0;
        Ext4fsProcessor::ExtentTreeBlocks(n, B, &D);
        const uint32_t s = Ext4fsProcessor::RemapRunList(runs, remapped, *this);
        const uint32_t m = remapped.Count();
        const uint32_t kNeeded = Ext4fsProcessor::ExtentTreeBlocks(m, B);
        const uint32_t v = uint32_t(list.size());
        const uint32_t C = ((D == 0 ? 60 : B) - 12) / 12;
        // A tree that needs more blocks than it has, or whose extents after
        // a split would have to move between nodes.
        bool rebuild = kNeeded > v || (s != n && s / C != (n - 1) / C);
        // Every node must hold its extents once renumbered: the root within
        // the inode, each leaf with its own.
        if (!rebuild && s != n) {
            const uint8_t* root = record + 0x28;
            if (GetLe16(root + 6) == 0) {
                rebuild = m > GetLe16(root + 4);
            } else {
                BlockRunMap pieces;
                uint32_t next = 0;
                for (const Ext4fsProcessor::MappingBlock& node : list) {
                    if (!node.leaf) continue;
                    uint32_t held = 0;
                    for (uint32_t e = 0; e < node.entries && next < n; ++e, ++next) {
                        Ext4fsProcessor::RemapRun(runs.At(next), pieces, *this);
                        held += pieces.Count();
                    }
                    if (held > node.capacity) rebuild = true;
                }
            }
        }
        // A tree whose pieces come together takes the fewer blocks they need.
        JoinRuns(remapped, joined);
        const uint32_t kJoined = Ext4fsProcessor::ExtentTreeBlocks(joined.Count(), B);
        if (!rebuild && joined.Count() < m && kJoined < v) rebuild = true;
        if (a == S.journalInode && S.journalSize)
            T.journalBlocks = rebuild ? T.GetRunMapBlocks(joined) : remapped.Total() + v;
        if (!rebuild) continue;
        const uint32_t t = RemapInode(a);
        S4->rebuildInodes.Add(t);
        extra += int64_t(kJoined) - v;
        if (extra > int64_t(T.freeBlocks)) RESIZER_INTERNAL(34, "incorrectly calculated resize reserve!!!");
        total += kJoined;
        // The old leaves travel as data, unchanged: only the rebuild reads them.
        for (const Ext4fsProcessor::MappingBlock& node : list) {
            if (!node.leaf) continue;
            if (!S.structureBlocks.Test(node.block) || S.usedBlocks.Test(node.block))
                RESIZER_INTERNAL(35, "wrong bitmap info about indirect block");
            S.usedBlocks.Set(node.block, true);
            S.structureBlocks.Set(node.block, false);
        }
        if (sameStart_) {
            PlannedTree plan;
            plan.inode = t;
            plan.runs.reserve(joined.Count());
            for (uint32_t i = 0; i < joined.Count(); ++i) plan.runs.push_back(joined.At(i));
            plan.dataBlocks = joined.Total();
            plan.nodes.resize(kJoined);
            // The old tree's blocks: left to T's free blocks.
            for (const Ext4fsProcessor::MappingBlock& node : list) plan.oldNodes.push_back(node.block);
            plannedTrees_.push_back(std::move(plan));
        }
    }
    S4->rebuildInodes.Sort();
    for (uint32_t i = 1; i < S4->rebuildInodes.Count(); ++i)
        if (S4->rebuildInodes.Get(i) == S4->rebuildInodes.Get(i - 1)) RESIZER_INTERNAL(36, "invalid inode list");
    if (!sameStart_) {
        const uint32_t count = S4->rebuildInodes.Count();
        std::vector<uint32_t> sorted(count);
        for (uint32_t i = 0; i < count; ++i) sorted[i] = S4->rebuildInodes.Get(i);
        return total + T.CountInodeTableBlocks(sorted.data(), count);
    }
    // In place the new trees take blocks the source does not use; the old
    // trees' blocks are free in T once its superblock is written.
    std::sort(plannedTrees_.begin(), plannedTrees_.end(),
              [](const PlannedTree& x, const PlannedTree& y) { return x.inode < y.inode; });
    releasedNodes_.Resize(T.blockCount);
    for (PlannedTree& plan : plannedTrees_) {
        for (uint32_t old : plan.oldNodes) {
            releasedNodes_.Set(RemapBlock(old), true);
            ++T.freeBlocks;
            --T.usedDataBlocks;
        }
        plan.oldNodes.clear();
        plan.oldNodes.shrink_to_fit();
        AllocateTargetBlocks(plan.nodes.data(), uint32_t(plan.nodes.size()));
    }
    return total;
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

const PlannedTree* ExtResizer::FindPlannedTree(uint32_t t) const {
    auto it = std::lower_bound(plannedTrees_.begin(), plannedTrees_.end(), t,
                               [](const PlannedTree& r, uint32_t a) { return r.inode < a; });
    return it != plannedTrees_.end() && it->inode == t ? &*it : nullptr;
}

void ExtResizer::WriteRebuiltTrees() {
    uint8_t root[128] = {};
    for (const PlannedTree& plan : plannedTrees_) {
        if (plan.nodes.empty()) continue;
        BlockRunMap map;
        for (const BlockRun& run : plan.runs) map.Add(run);
        std::memset(root, 0, sizeof root);
        PutLe32(root + 0x20, kExtentMappedFlag);
        T.BuildIndirects(root, map, plan.nodes.data(), uint32_t(plan.nodes.size()), false);
    }
}

// Each chosen inode's tree as copied: its index nodes renumbered, its
// leaves as they were (source numbers).  Its runs renumbered and joined get
// a new tree in the old tree's blocks, then in new ones; the inode-table
// block is written once its inodes are done.
void ExtResizer::RebuildExtentTrees() {
    if (!S4 || !S4->rebuildInodes.Count()) return;
    Ext4fsProcessor* T4 = dynamic_cast<Ext4fsProcessor*>(&T);
    if (!T4) RESIZER_INTERNAL(37, "extent trees rebuilt on a target without them");
    const uint32_t B = T.BlockBytes();
    SectorBuffer buffer(B, T.sectorSize);
    uint32_t current = 0;
    BlockRunMap runs, remapped, joined;
    std::vector<Ext4fsProcessor::MappingBlock> list;
    std::vector<uint32_t> blocks;
    for (uint32_t i = 0; i < S4->rebuildInodes.Count(); ++i) {
        const uint32_t t = S4->rebuildInodes.Get(i);
        const uint32_t b = T.GetInodeTableBlockOf(t);
        if (b != current) {
            if (current) T.WriteBlocks(&current, 1, buffer.Data());
            current = b;
            T.ReadBlocksThroughJournal(b, 1, buffer.Data());
        }
        uint8_t* inode = buffer.Data() + size_t(t % T.inodesPerBlock) * T.inodeSize;
        if (!HasExtents(inode)) RESIZER_INTERNAL(38, "not extent-based inode is marked as fragmented");
        T4->CollectInodeRuns(runs, inode, list);
        Ext4fsProcessor::RemapRunList(runs, remapped, *this);
        JoinRuns(remapped, joined);
        const uint32_t k = Ext4fsProcessor::ExtentTreeBlocks(joined.Count(), B);
        const uint64_t sectors = uint64_t(B / 512) * (uint64_t(joined.Total()) + k + (T.HasAttributeBlock(inode) ? 1 : 0));
        PutLe32(inode + 0x1C, uint32_t(sectors));
        PutLe16(inode + 0x74, uint16_t(sectors >> 32));
        blocks.assign(k, 0);
        const uint32_t kept = std::min<uint32_t>(k, uint32_t(list.size()));
        for (uint32_t j = 0; j < kept; ++j) blocks[j] = list[j].block;
        if (k > kept) AllocateTargetBlocks(blocks.data() + kept, k - kept);
        // What the old tree leaves over is free in T.
        for (size_t j = kept; j < list.size(); ++j) {
            releasedNodes_.Set(list[j].block, true);
            ++T.freeBlocks;
            --T.usedDataBlocks;
        }
        T.BuildIndirects(inode, joined, blocks.data(), k, false);
    }
    if (current) T.WriteBlocks(&current, 1, buffer.Data());
}

void ExtResizer::CheckSourceStaysWhole(bool allocated) {
    if (!sameStart_) return;
    auto refuse = [](const char* why) {
        Common::LogTextA(Common::kLogError, WZT_SITE(39), why);
        RESIZER_THROW(40, kErrResizeImpossible, "Resize impossible");
    };
    // Every copy and every new block into blocks the source does not use.
    if (allocFromTables || uint64_t(dataOnTablesCount) + dataElsewhereCount + allocatedCount > freeDataCount)
        refuse("ext resize: too few blocks the source does not use for the blocks that move; the source would "
               "lose files at a failure before its superblock is replaced (a larger size leaves them room)");
    if (allocated) return;
    // New metadata only over the source's own: its descriptors where the
    // target's are, its used inode-table blocks where the target's blocks
    // of the same numbers are, its bitmaps and its unused table blocks.
    const uint32_t end = std::min(S.blockCount, T.blockCount);
    const uint32_t header = T.firstDataBlock + 1 + T.descriptorBlocks;
    const std::vector<uint32_t> descriptors = SourceDescriptorBlocks();
    for (uint32_t b : descriptors)
        if (b >= header && b < end && targetMetadata_.Test(b))
            refuse("ext resize: the new layout's metadata would lie over the source's descriptors before its "
                   "superblock is replaced");
    for (uint32_t x = 0; x < end; x += 64) {
        const uint64_t meta = targetMetadata_.Bits64(x) & InRange(x, 0, end);
        if (!meta) continue;
        if (meta & UsedWord(x))
            refuse("ext resize: the new layout's metadata would lie over blocks the source uses before its "
                   "superblock is replaced");
        for (uint64_t tables = meta & held_.Bits64(x) & ~InRange(x, 0, header); tables; tables &= tables - 1) {
            const uint32_t b = x + NthSetBit64(tables, 0);
            const uint32_t k = InodeTableIndex(S, b);
            if (k == kAll || (k >= S.reservedInodeBlocks && !inodeBlockSet.Test(k))) continue;
            if (k != InodeTableIndex(T, b))
                refuse("ext resize: the new inode tables would lie over the source's inodes under other numbers "
                       "before its superblock is replaced");
        }
    }
}

std::vector<uint32_t> ExtResizer::SourceDescriptorBlocks() const {
    std::vector<uint32_t> blocks;
    for (uint32_t b = S.firstDataBlock + 1; b < S.firstDataBlock + 1 + S.descriptorBlocks && b < S.blockCount; ++b)
        blocks.push_back(b);
    const uint32_t perBlock = S.BlockBytes() / S.GetDescriptorSize();
    for (uint64_t g = uint64_t(S.descriptorBlocks) * perBlock; g < S.groupCount; g += perBlock) {
        const uint64_t at = g * S.blocksPerGroup + S.firstDataBlock + (S.HasSuperblockCopy(uint32_t(g)) ? 1 : 0);
        if (at < S.blockCount) blocks.push_back(uint32_t(at));
    }
    return blocks;
}

uint32_t ExtResizer::ReleasedResizeInodeSectors() const {
    if (!releaseResizeInode_) return 0;
    const uint32_t s = S.sectorSize;
    return (2047 / s - 1024 / s + 1) + S.sectorsPerBlock;
}

void ExtResizer::ReleaseSourceResizeInode() {
    if (!releaseResizeInode_) return;
    const uint32_t s = S.sectorSize, first = 1024 / s, count = 2047 / s - first + 1;
    SectorBuffer buffer(std::max<size_t>(size_t(count) * s, S.BlockBytes()), s);
    if (size_t(count) * s > 1024) S.ReadSectors(first, count, buffer.Data());
    uint8_t* sb = buffer.Data() + 1024 % s;
    std::memcpy(sb, S.superblock.get(), 1024);
    PutLe32(sb + 0x5C, GetLe32(sb + 0x5C) & ~0x10u);
    PutLe16(sb + 0xCE, 0);
    // The source's writes are the target's as the request sees them.
    T.writeIssued = true;
    S.WriteSectors(first, count, buffer.Data());
    const uint32_t k = 6 / S.inodesPerBlock;
    std::memcpy(buffer.Data(), S.reservedInodeCopy.Data() + size_t(k) * S.BlockBytes(), S.BlockBytes());
    std::memset(buffer.Data() + size_t(6 % S.inodesPerBlock) * S.inodeSize, 0, S.inodeSize);
    uint32_t at = TableBlockAt(S, k);
    S.WriteBlocks(&at, 1, buffer.Data());
    T.writtenSectors += ReleasedResizeInodeSectors();
    T.progress.Advance(T.writtenSectors);
}

template <typename F>
void ExtResizer::ForEachRenumberedSlot(F f) const {
    const uint32_t ipb = S.inodesPerBlock, tableBlocks = T.inodeCount / ipb;
    for (uint32_t k = 0; k < tableBlocks; ++k) {
        const uint32_t first = k * ipb, n0 = TargetToInternal(first);
        if (!(first < S.reservedInodes || n0 < inodeFillLimit ||
              (n0 < numberingLimit && usedInternal->Count(n0, n0 + ipb))))
            continue;
        for (uint32_t slot = 0; slot < ipb; ++slot) {
            const uint32_t t = first + slot;
            const uint32_t a = SourceOfSlot(t, n0 + slot);
            if (a != kAll && a != t) f(k, t, a);
        }
    }
}

uint32_t ExtResizer::CountPrefillBlocks() {
    prefillBlocks_.clear();
    // Only inodes of tables that are not the target's change numbers.
    if (!sameStart_ || tablesOnDataCount + tablesElsewhereCount == 0) return 0;
    ForEachRenumberedSlot([&](uint32_t k, uint32_t t, uint32_t) {
        // The source reads the new number where the target puts it only
        // when both number that table block alike.
        const uint32_t kt = t / S.inodesPerBlock;
        if (t >= S.inodeCount || TableBlockAt(S, kt) + S.blockOffset != TableBlockAt(T, kt) + T.blockOffset) {
            Common::LogTextA(Common::kLogError, WZT_SITE(41),
                             "ext resize: inodes would take numbers the source reads elsewhere before its "
                             "superblock is replaced");
            RESIZER_THROW(42, kErrResizeImpossible, "Resize impossible");
        }
        if (prefillBlocks_.empty() || prefillBlocks_.back() != k) prefillBlocks_.push_back(k);
    });
    return uint32_t(prefillBlocks_.size());
}

void ExtResizer::PrefillRenumberedInodes() {
    if (prefillBlocks_.empty()) return;
    const uint32_t B = S.BlockBytes(), ipb = S.inodesPerBlock, size = S.inodeSize;
    uint32_t* list = reinterpret_cast<uint32_t*>(work_.Data() + size_t(workBlocks_) * B);
    SectorBuffer from(B, S.sectorSize);
    uint32_t c = 0, current = kAll, fromBlock = kAll;
    auto flush = [&]() {
        if (c) T.WriteBlocks(list, c, work_.Data());
        c = 0;
        T.progress.Advance(T.writtenSectors);
    };
    ForEachRenumberedSlot([&](uint32_t k, uint32_t t, uint32_t a) {
        if (k != current) {
            if (c == workBlocks_) flush();
            current = k;
            list[c] = TableBlockAt(T, k);
            // Every other slot as the source has it now.
            S.ReadBlocksThroughJournal(list[c] + T.blockOffset - S.blockOffset, 1, work_.Data() + size_t(c) * B);
            ++c;
        }
        uint8_t* record = work_.Data() + size_t(c - 1) * B + size_t(t % ipb) * size;
        if (a / ipb < S.reservedInodeBlocks) {
            std::memcpy(record, S.reservedInodeCopy.Data() + size_t(a) * size, size);
        } else {
            const uint32_t s0 = CurrentTableBlock(TableBlockAt(S, a / ipb));
            if (s0 != fromBlock) {
                S.ReadBlocksThroughJournal(s0, 1, from.Data());
                fromBlock = s0;
            }
            std::memcpy(record, from.Data() + size_t(a % ipb) * size, size);
        }
        RemapInodeRecord(a, t, record);
    });
    flush();
}

void ExtResizer::Run() {
    const bool sameDisk = S.disk == T.disk && S.disk != nullptr;
    const bool overlap = sameDisk && S.startSector < T.startSector + T.fsSectors &&
                         T.startSector < S.startSector + S.fsSectors;
    // Inodes and blocks that do not survive.
    S.FreeInodeBlocks(0, S.badBlocks, false);
    // In place, the resize inode's blocks are noted as they are freed: as
    // the full read's walk met them, or else as the walk that frees them
    // takes them out of the used blocks.
    const bool resizeInode = overlap && (S.features & kExtResizeInode);
    ChunkedBitmap heldUsed, heldStructure;
    if (resizeInode && S.resizeInodeNoted) {
        avoided_.Resize(S.blockCount);
        for (const auto& run : S.resizeInodeRuns) avoided_.SetRange(run.first, run.first + run.second, true);
        for (uint32_t b : S.resizeInodePointers) avoided_.Set(b, true);
    } else if (resizeInode) {
        heldUsed.Assign(S.usedBlocks);
        heldStructure.Assign(S.structureBlocks);
    }
    S.FreeResizeInodeBlocks();
    if (heldUsed.Bits()) AvoidFreedBlocks(heldUsed, heldStructure);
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
    // The chunks the metadata alone kept stored give their bits up.
    S.usedBlocks.Compact();
    // In place from the same start the source's view lasts until its
    // superblock is replaced, and its checker takes its descriptors,
    // bitmaps and inode tables for what they were: no copy may take them
    // before that (the layout leaves room for it).
    sameStart_ = overlap && S.startSector == T.startSector;
    if (sameStart_) {
        held_.Resize(S.blockCount);
        for (uint32_t b : SourceDescriptorBlocks()) held_.Set(b, true);
        for (uint32_t g = 0; g < S.groupCount; ++g) {
            held_.Set(S.GetBlockBitmapBlock(g), true);
            held_.Set(S.GetInodeBitmapBlock(g), true);
            held_.SetRange(S.GetInodeTableBlock(g), S.GetInodeTableBlock(g) + S.inodeTableBlocks, true);
        }
    }
    S4 = dynamic_cast<Ext4fsProcessor*>(&S);
    BuildPlan();
    CheckSourceStaysWhole(false);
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
    PrefaultForWrite(readBuffer_.Data(), size_t(std::min(kTableStretch, inodeBlockSet.Count(0, inodeBlockSet.Bits()))) *
                                             S.BlockBytes());
    releasedNodes_.Resize(T.blockCount);
    rebuildBlocks_ = PlanExtentRebuild();
    const uint32_t prefill = CountPrefillBlocks();
    CheckSourceStaysWhole(true);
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
                             dataElsewhereCount + staying + journalAllocated + rebuildBlocks_ + prefill +
                             (journalFlag ? 1 : 0)) +
                        ReleasedResizeInodeSectors();
    T.progress.Start(T.expectedSectors, T.sectorSize);

    // The journal's committed blocks to their homes, where they are.
    if (journalCopies) {
        NumberArray homes;
        S.journalRemap.ExportBlocks(homes);
        for (uint32_t i = 0; i < homes.Count();) {
            const uint32_t c = std::min(workBlocks_, homes.Count() - i);
            for (uint32_t k = 0; k < c; ++k) list[k] = homes.Get(i + k);
            S.ReadBlockListThroughJournal(list, c, work_.Data());
            T.writeIssued = true;
            S.WriteBlocks(list, c, work_.Data());
            T.writtenSectors += uint64_t(c) * S.sectorsPerBlock;
            T.progress.Advance(T.writtenSectors);
            i += c;
        }
        S.journalRemap = BlockRemapList();
    }
    // Before the copies may take its blocks, the source's resize inode.
    ReleaseSourceResizeInode();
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
    // In place the rebuilt trees' nodes and the renumbered inodes go where
    // the source does not look, before any table points at them.
    if (sameStart_) {
        WriteRebuiltTrees();
        PrefillRenumberedInodes();
    }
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
    if (!sameStart_) RebuildExtentTrees();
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
    // A volume whose state is not clean (not unmounted cleanly, or errors
    // recorded) waits for its own checker: what made it so may be damage
    // the reading here cannot see, and a copy would carry it on under a
    // clean state.  One that only needs its journal replayed keeps a clean
    // state and is resized.
    const uint32_t state = GetLe16(source->superblock.get() + 0x3A);
    if ((state & 0x1) == 0 || (state & 0x2) != 0) {
        const char* why = (state & 0x2) ? "The file system has errors recorded: run e2fsck -f on it first"
                                        : "The file system was not cleanly unmounted: run e2fsck -f on it first";
        Common::LogTextA(Common::kLogError, WZT_SITE(43), why);
        throw MakeCausedError(RESIZER_RECORD(44, kErrResizeImpossible, "Resize impossible"),
                              Common::Error(WZT_SITE(45), kErrResizeImpossible, why));
    }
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
