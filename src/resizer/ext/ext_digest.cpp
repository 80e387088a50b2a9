// Walks the inodes, hashes each through a visitor that also collects the file's blocks as runs,
// and hands digest and runs to a log. The log compares each digest with the one the previous save
// kept for the same inode, and marks the runs of matching files in a bitmap of unchanged blocks.
// The previous set and digests arrive in the same objects that receive the new ones, so storing
// has to come after the last record. A block claimed twice, or one beyond the volume, ends the
// work with an error.
#define WZT_SOURCE_ID 0x00F70126
// File digests of an ext file system for incremental copies: an MD5 per
// file over its inode record and mapping blocks (never its data), and the
// blocks of the files whose digest did not change since the previous save.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/md5.h"
#include "resizer/ext/ext_walk.h"

namespace resizer {

namespace {

[[noreturn]] void DigestBlockListInvalid() { RESIZER_THROW(1, kErrInvalidBlockList, "Invalid block list"); }

}  // namespace

namespace {
template <typename Bits>
void MarkRunsIn(const Ext2fsProcessor::RunList& list, Bits& bitmap) {
    for (const auto& run : list.runs) {
        uint32_t end = std::min(run.second, bitmap.Bits());
        // The whole run is tested before any of it is set, so a run that meets a block already
        // marked by an earlier run throws instead of merging with it.
        for (uint32_t b = run.first; b < end; ++b)
            if (bitmap.Test(b)) DigestBlockListInvalid();
        if (run.first < end) bitmap.SetRange(run.first, end, true);
    }
}
}  // namespace

void MarkRuns(const Ext2fsProcessor::RunList& list, Bitmap& bitmap) { MarkRunsIn(list, bitmap); }
void MarkRuns(const Ext2fsProcessor::RunList& list, ChunkedBitmap& bitmap) { MarkRunsIn(list, bitmap); }

// ---- the log of digests ----

DigestLog::DigestLog(const Ext2fsProcessor& processor, std::vector<uint64_t> snapshotIds, const Bitmap* previousSet,
                     const SectorBuffer* previousDigests, Bitmap* unchanged)
    : processor_(processor),
      ids_(std::move(snapshotIds)),
      previousSet_(previousSet ? previousSet : &empty_),
      previous_(previousSet_),
      previousDigests_(previousDigests ? previousDigests->Data() : nullptr),
      previousBytes_(previousDigests ? previousDigests->Size() : 0),
      unchanged_(unchanged) {
    // Record looks ids up by binary search, which needs them in ascending order.
    std::sort(ids_.begin(), ids_.end());
}

// Every accepted digest is logged for the next save, but only one equal to its predecessor goes on
// to mark blocks.
void DigestLog::Record(uint32_t index, const uint8_t digest[16], const Ext2fsProcessor::RunList& runs) {
    if (index < processor_.reservedInodes || index == processor_.journalInode) return;
    // The ids count from one and the index from zero: index 11 is looked up as id 12.
    if (std::binary_search(ids_.begin(), ids_.end(), uint64_t(index) + 1)) return;
    Entry entry{index, {}};
    std::memcpy(entry.digest.data(), digest, 16);
    entries_.push_back(entry);
    if (!previousSet_->Test(index)) return;
    // Digests are packed in index order without gaps, so the number of set bits below the index
    // gives the slot. With bits 12, 15 and 40 set, index 40 has two before it and its digest
    // starts at byte 32.
    const size_t at = size_t(previous_.Count(0, index)) * 16;
    // A digest list that is absent or too short counts as a change, so the file's blocks stay
    // unmarked.
    if (at + 16 > previousBytes_ || std::memcmp(previousDigests_ + at, digest, 16) != 0) return;
    // Sized on the first match only; when no file matches, the bitmap stays empty.
    if (unchanged_->Bits() == 0) unchanged_->Resize(processor_.blockCount);
    MarkRuns(runs, *unchanged_);
}

void DigestLog::Store(Bitmap* map, SectorBuffer* digests) const {
    std::vector<Entry> sorted(entries_);
    // Ascending index order is what lets Record find a digest by counting bits in the map. Files
    // logged as 12, 40, 15 are written to slots 0, 2 and 1.
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    if (map) {
        map->Resize(processor_.inodeCount);
        for (const Entry& e : sorted) map->Set(e.index, true);
    }
    if (digests) {
        digests->Allocate(sorted.size() * 16, 16);
        for (size_t i = 0; i < sorted.size(); ++i) std::memcpy(digests->Data() + i * 16, sorted[i].digest.data(), 16);
    }
}

// ---- the digest visitors ----

struct Ext2fsProcessor::IncrementalHashInodeProcessorBase::Md5State {
    Common::Md5 md5;
};

// Runs are half-open, and only the last one can grow, at either end. Adding 5, 6, 7 and 20 gives
// [5, 8) and [20, 21); adding 19 then turns the latter into [19, 21).
void Ext2fsProcessor::RunList::Add(uint32_t block) {
    if (!runs.empty() && runs.back().second == block) {
        ++runs.back().second;
    } else if (!runs.empty() && block + 1 == runs.back().first) {
        --runs.back().first;
    } else {
        runs.emplace_back(block, block + 1);
    }
}

Ext2fsProcessor::IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase(Ext2fsProcessor* owner,
                                                                                      uint32_t inodeIndex,
                                                                                      bool used,
                                                                                      const uint8_t* record)
    : InodeProcessor(owner, inodeIndex, used ? 1 : 0, record), md5_(new Md5State) {}

Ext2fsProcessor::IncrementalHashInodeProcessorBase::~IncrementalHashInodeProcessorBase() = default;

void Ext2fsProcessor::IncrementalHashInodeProcessorBase::OnInodeBytes(const uint8_t* bytes, uint32_t size) {
    md5_->md5.Update(bytes, size);
}

void Ext2fsProcessor::IncrementalHashInodeProcessorBase::OnBlock(uint32_t block, const uint8_t* content) {
    Ext2fsProcessor& p = *processor;
    // The range test comes first, so the bitmap is never asked about a block past its volume.
    if (block >= p.blockCount || p.usedBlocks.Test(block)) DigestBlockListInvalid();
    // A block passed without content still joins the runs, though its bytes leave the digest
    // unchanged.
    if (content) md5_->md5.Update(content, p.BlockBytes());
    runs.Add(block);
}

bool Ext2fsProcessor::IncrementalHashInodeProcessorBase::Digest(uint8_t out[16]) {
    // The attribute block alone does not earn a digest: with one present, at least two blocks must
    // have been counted, otherwise at least one.
    if (blocksCounted <= (processor->HasAttributeBlock(inode) ? 1u : 0u)) return false;
    md5_->md5.Final(out);
    return true;
}

void Ext2fsProcessor::IncrementalHashInodeProcessor::OnBegin() {
    Ext2fsProcessor& p = *processor;
    if (p.HasAttributeBlock(inode)) p.usedBlocks.Set(p.GetAttributeBlock(inode), true);
}

void Ext2fsProcessor::IncrementalHashInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    // The base call must precede the marking, since it rejects blocks already marked in
    // usedBlocks.
    IncrementalHashInodeProcessorBase::OnBlock(block, content);
    processor->usedBlocks.Set(block, true);
}

void Ext2fsProcessor::GetBlockMaps(Bitmap* map, SectorBuffer* digests, Bitmap* unchanged) {
    Bitmap ownUnchanged;
    if (!unchanged) unchanged = &ownUnchanged;
    unchanged->Allocate(0);
    ReadGroupDescriptors();
    CheckGroupLayout();
    ScanJournal();
    // The log keeps pointing at the previous map and digests while inodes are recorded, so neither
    // may be altered before Store.
    DigestLog log(*this, QuerySnapshot(), map, digests, unchanged);
    if (fileCallback) {
        Walk walk(*this, log);
        walk.Run();
        log.Store(map, digests);
        return;
    }

    orphanInodes.Clear();
    linkedOrphanInodes.Clear();
    if (GetLe32(superblock.get() + 0xE8) != 0 && GetKind() != 6) ReadOrphanList();
    const uint32_t blockSize = BlockBytes();
    SectorBuffer bitmap(blockSize, sectorSize);
    SectorBuffer tables(size_t(inodeTableBlocks) * blockSize, sectorSize);
    std::vector<uint32_t> list;
    for (uint32_t g = 0; g < groupCount; ++g) {
        if (IsInodeBitmapUninitialised(g)) continue;
        ReadBlocksThroughJournal(GetInodeBitmapBlock(g), 1, bitmap.Data());
        auto marked = [&](uint32_t k) { return (bitmap.Data()[k >> 3] >> (k & 7)) & 1; };
        list.clear();
        const uint32_t table = GetInodeTableBlock(g);
        for (uint32_t b = 0; b < inodeTableBlocks; ++b) {
            bool any = false;
            for (uint32_t k = b * inodesPerBlock; k < (b + 1) * inodesPerBlock && !any; ++k) any = marked(k);
            // A table block is read only if at least one of its inodes is marked. With 16 inodes
            // per block, block 2 is listed when any of bits 32 to 47 is set.
            if (any) list.push_back(table + b);
        }
        if (list.empty()) continue;
        ReadBlockListThroughJournal(list.data(), uint32_t(list.size()), tables.Data());
        for (size_t n = 0; n < list.size(); ++n) {
            // The buffer holds just the listed blocks, back to back, so n locates the bytes while
            // b gives the inode numbers. If blocks 0 and 3 were listed, n = 1 reads the second
            // buffer block, whose inodes start at 48 with 16 per block.
            const uint32_t b = list[n] - table;
            for (uint32_t k = 0; k < inodesPerBlock; ++k) {
                const uint32_t local = b * inodesPerBlock + k, index = g * inodesPerGroup + local;
                if (orphanInodes.Contains(index)) continue;
                const uint8_t* inode = tables.Data() + n * blockSize + size_t(k) * inodeSize;
                IncrementalHashInodeProcessor hash(this, index, marked(local), inode);
                hash.Process();
                uint8_t digest[16];
                if (hash.Digest(digest)) log.Record(index, digest, hash.runs);
            }
        }
    }
    log.Store(map, digests);
}

}  // namespace resizer
