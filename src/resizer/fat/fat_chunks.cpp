// Presents a FAT volume as a sequence of chunks and generates a FAT in which a whole chunk takes
// one entry of its chain. CreateChunkEnumerator condenses the chain table into two bitmaps, sorted
// exception lists and tail slack, and the enumerator answers from these. A used cluster is set in
// at least one bitmap: starts_ marks the first cluster of a chunk, and continued_ marks used
// clusters except the first one of a chain's last chunk. Next and SeekToSector set position_;
// GetRuns, ChunkBytes and FinishChunk work on the chunk found there.
#define WZT_SOURCE_ID 0x00F7020B
// The FAT chunk enumerator and its creation from the chain table.
#include "resizer/fat/fat_chunks.h"

#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

// Callers scan on with c + 1, so from may equal the size of the bitmap; the range check turns that
// into kNone32.
uint32_t NextSetBitOf(const Bitmap& bits, uint32_t from) {
    if (from >= bits.Bits()) return kNone32;
    return FindNthSetBit(bits.Data(), from, bits.Bits(), 0);
}

}  // namespace

// jumps and links must arrive sorted, since they are searched with lower_bound, and tailSlack must
// follow the cluster order of the chains' last chunks.
FATChunkEnumerator::FATChunkEnumerator(const Geometry& geometry, Bitmap&& starts, Bitmap&& continued,
                                       std::vector<Pair>&& jumps, std::vector<Pair>&& links,
                                       NumberArray&& tailSlack)
    : geometry_(geometry),
      starts_(std::move(starts)),
      continued_(std::move(continued)),
      jumps_(std::move(jumps)),
      links_(std::move(links)),
      tailSlack_(std::move(tailSlack)) {}

uint32_t FATChunkEnumerator::NextSetIn(const Bitmap& bits, uint32_t from) const { return NextSetBitOf(bits, from); }

// The walk takes the chunks by start cluster and the clusters inside a chunk in chain order.
// jumps_ stores a step only where it does not lead to the next used cluster; otherwise the nearer
// hit in the two bitmaps is that cluster.
uint32_t FATChunkEnumerator::NextInWalk(uint32_t cluster) const {
    auto found = std::lower_bound(jumps_.begin(), jumps_.end(), Pair(cluster, 0));
    if (found != jumps_.end() && found->first == cluster) return found->second;
    const uint32_t a = NextSetIn(starts_, cluster + 1), b = NextSetIn(continued_, cluster + 1);
    const uint32_t next = std::min(a, b);
    if (next == kNone32) RESIZER_INTERNAL(1, "unable to determine next block");
    return next;
}

// Walks from start until another chunk start turns up or the chunk is full. With four clusters to
// a chunk, a chain of six gives counts of 4 and 2.
uint32_t FATChunkEnumerator::ChunkClusters(uint32_t start) const {
    uint32_t n = 1;
    const uint32_t limit = geometry_.chunkSectors / geometry_.clusterSectors;
    // The last chunk of all may end the walk: its step out jumps back to
    // the first chunk start, or there is no further used cluster.
    for (uint32_t c = start; n < limit; ++n) {
        auto found = std::lower_bound(jumps_.begin(), jumps_.end(), Pair(c, 0));
        uint32_t next;
        if (found != jumps_.end() && found->first == c) {
            next = found->second;
        } else {
            next = std::min(NextSetIn(starts_, c + 1), NextSetIn(continued_, c + 1));
            if (next == kNone32) break;
        }
        if (starts_.Test(next)) break;
        c = next;
    }
    return n;
}

// When nothing follows, position_ stays on the current chunk.
bool FATChunkEnumerator::Next() {
    const Geometry& g = geometry_;
    if (!InData()) {
        // A step past the end of the reserved sectors or the active FAT is reset to the start of
        // the next area, so no chunk spans two areas. With 20 reserved sectors and 8 to a chunk,
        // the positions are 0, 8, 16 and then activeFat.
        uint64_t p = position_ + g.chunkSectors;
        if (position_ < g.reserved && p >= g.reserved) p = g.activeFat;
        else if (position_ >= g.activeFat && position_ < g.activeEnd && p >= g.activeEnd) p = g.fatsEnd;
        if (p < g.dataStart) {
            position_ = p;
            return true;
        }
        const uint32_t first = NextSetIn(starts_, 0);
        if (first == kNone32) return false;
        position_ = g.dataStart + uint64_t(first) * g.clusterSectors;
        return true;
    }
    const uint32_t next = NextSetIn(starts_, CurrentCluster() + 1);
    if (next == kNone32) return false;
    position_ = g.dataStart + uint64_t(next) * g.clusterSectors;
    return true;
}

// Moves to the chunk that holds the sector. A sector outside the walk, such as one in an unused
// cluster or an inactive FAT copy, raises an internal error.
void FATChunkEnumerator::SeekToSector(uint64_t sector) {
    const Geometry& g = geometry_;
    if (sector >= g.dataStart) {
        const uint64_t c64 = (sector - g.dataStart) / g.clusterSectors;
        if (c64 >= starts_.Bits()) RESIZER_INTERNAL(2, "attempt to map unused sector");
        uint32_t c = uint32_t(c64);
        if (!starts_.Test(c)) {
            if (!continued_.Test(c)) RESIZER_INTERNAL(3, "attempt to map unused sector");
            // Along the walk to the next chunk start; the chunk before it in
            // cluster order holds c.
            uint32_t next = c;
            for (uint32_t steps = 0; !starts_.Test(next); ++steps) {
                if (steps > starts_.Bits()) RESIZER_INTERNAL(4, "unable to determine next block");
                next = NextInWalk(next);
            }
            uint32_t previous = kNone32;
            for (uint32_t i = next; i > 0;)
                if (starts_.Test(--i)) {
                    previous = i;
                    break;
                }
            // No start below next means that the walk has wrapped to the first chunk, so the owner
            // is the highest start. The scan goes down to next itself, which finds the owner when
            // there is only one chunk.
            for (uint32_t i = starts_.Bits(); previous == kNone32 && i > next;)
                if (starts_.Test(--i)) previous = i;
            if (previous == kNone32) RESIZER_INTERNAL(5, "attempt to map unused sector");
            c = previous;
        }
        position_ = g.dataStart + uint64_t(c) * g.clusterSectors;
        return;
    }
    uint64_t base;
    if (sector < g.reserved) base = 0;
    else if (sector >= g.activeFat && sector < g.activeEnd) base = g.activeFat;
    else if (sector >= g.fatsEnd) base = g.fatsEnd;
    else RESIZER_INTERNAL(6, "attempt to map unused sector");
    // Counting from the area's own base gives the same positions as Next: with base 100 and 8
    // sectors to a chunk, sector 117 maps to 116.
    position_ = base + (sector - base) / g.chunkSectors * g.chunkSectors;
}

// Lists the sectors to read, in buffer order. In the data area, out needs room for one run per
// cluster of a full chunk, the case where no two clusters adjoin.
uint32_t FATChunkEnumerator::GetRuns(ChunkRun* out) const {
    const Geometry& g = geometry_;
    if (!InData()) {
        if (position_ >= g.activeFat && position_ < g.activeEnd) {
            // The generated FAT needs only the first sector's reserved entries.
            if (position_ != g.activeFat) return 0;
            out[0] = {position_, 1};
            return 1;
        }
        const uint64_t end = position_ < g.reserved ? g.reserved : g.dataStart;
        out[0] = {position_, uint32_t(std::min<uint64_t>(g.chunkSectors, end - position_))};
        return 1;
    }
    const uint32_t start = CurrentCluster(), n = ChunkClusters(start);
    uint32_t runs = 0;
    uint32_t c = start;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t sector = g.dataStart + uint64_t(c) * g.clusterSectors;
        // Adjoining clusters share a run: with data at sector 100 and 8 sectors to a cluster,
        // clusters 0, 1 and 5 give {100, 16} and {140, 8}.
        if (runs && out[runs - 1].start + out[runs - 1].length == sector)
            out[runs - 1].length += g.clusterSectors;
        else
            out[runs++] = {sector, g.clusterSectors};
        if (i + 1 < n) c = NextInWalk(c);
    }
    return runs;
}

// For the active FAT this is the generated size, not the single sector that GetRuns lists.
uint32_t FATChunkEnumerator::ChunkBytes() const {
    const Geometry& g = geometry_;
    if (!InData()) {
        uint64_t end = position_ < g.reserved ? g.reserved
                       : position_ < g.activeEnd && position_ >= g.activeFat ? g.activeEnd
                                                                             : g.dataStart;
        return uint32_t(std::min<uint64_t>(g.chunkSectors, end - position_) * g.sectorSize);
    }
    const uint32_t start = CurrentCluster();
    const uint32_t bytes = ChunkClusters(start) * g.clusterSectors * g.sectorSize;
    if (continued_.Test(start)) return bytes;
    // The chain's last chunk: its ordinal among the final chunks, counted
    // on from the cached cursor when the chunks come in order.
    if (start < finalCursor_) {
        finalCursor_ = 0;
        finalsBefore_ = 0;
    }
    // finalsBefore_ is the number of last chunks that start below finalCursor_, so the scan begins
    // at the cursor's own chunk and stops before start. If last chunks start at 2, 5 and 9, the
    // one at 9 gets ordinal 2. A move backwards has to count again from 0.
    for (uint32_t c = NextSetIn(starts_, finalCursor_); c != kNone32 && c < start; c = NextSetIn(starts_, c + 1))
        if (!continued_.Test(c)) ++finalsBefore_;
    finalCursor_ = start;
    const uint32_t ordinal = finalsBefore_;
    const uint32_t slack = ordinal < tailSlack_.Count() ? tailSlack_.Get(ordinal) : 0;
    return bytes - std::min(slack, bytes);
}

// Turns byte positions of directory entries into pairs of chunk position and 32-byte entry index
// for FinishChunk. Seeking overwrites position_, so it is saved and put back.
void FATChunkEnumerator::MarkDeleted(const std::vector<uint64_t>& positions) {
    const Geometry& g = geometry_;
    const uint64_t saved = position_;
    deleted_.clear();
    for (uint64_t at : positions) {
        const uint64_t sector = at / g.sectorSize;
        SeekToSector(sector);
        uint64_t offset;
        if (sector < g.dataStart) {
            offset = (sector - position_) * g.sectorSize;
        } else {
            // The entry's cluster among the chunk's clusters in walk order.
            const uint32_t cluster = uint32_t((sector - g.dataStart) / g.clusterSectors);
            uint32_t ordinal = 0;
            for (uint32_t c = CurrentCluster(); c != cluster; c = NextInWalk(c))
                if (++ordinal > g.chunkSectors / g.clusterSectors) RESIZER_INTERNAL(8, "attempt to map unused sector");
            offset = (uint64_t(ordinal) * g.clusterSectors + (sector - g.dataStart) % g.clusterSectors) * g.sectorSize;
        }
        // With 512-byte sectors, an entry 64 bytes into the chunk's second sector gets index (512
        // + 64) / 32 = 18.
        deleted_.emplace_back(position_, uint32_t((offset + at % g.sectorSize) / 32));
    }
    std::sort(deleted_.begin(), deleted_.end());
    position_ = saved;
}

// Must run after the chunk's runs are in the buffer and before position_ moves. The buffer needs
// room for the full chunk, since FAT chunks are filled beyond the sector that was read.
uint32_t FATChunkEnumerator::FinishChunk(uint8_t* buffer) {
    const Geometry& g = geometry_;
    // Index 0 sorts before the chunk's other entries, so the search lands on its first one. In a
    // FAT directory, 0xE5 as the first byte marks an entry as deleted.
    for (auto it = std::lower_bound(deleted_.begin(), deleted_.end(), std::make_pair(position_, 0u));
         it != deleted_.end() && it->first == position_; ++it)
        buffer[size_t(it->second) * 32] = 0xE5;
    if (!InData() && position_ >= g.activeFat && position_ < g.activeEnd) {
        const uint32_t sectors = uint32_t(std::min<uint64_t>(g.chunkSectors, g.activeEnd - position_));
        FillFATEntries(uint32_t(position_ - g.activeFat) * g.sectorSize, sectors * g.sectorSize, buffer);
        return sectors * g.sectorSize;
    }
    return ChunkBytes();
}

// Chains link chunk starts here, and clusters inside a chunk read as free. With two clusters to a
// chunk, a chain 0, 1, 5 and a lone cluster 2, entry 2 holds 7, entry 3 holds 0, and entries 4 and
// 7 hold the end mark.
uint32_t FATChunkEnumerator::FatEntry(uint32_t cluster) const {
    const uint32_t i = cluster - 2;
    // For entries 0 and 1 the subtraction wraps, so the range test must come before i is used.
    if (cluster < 2 || !starts_.Test(i)) return 0;
    const uint32_t mask = geometry_.entryBits == 32 ? 0x0FFFFFFFu : geometry_.entryBits == 16 ? 0xFFFFu : 0xFFFu;
    if (!continued_.Test(i)) return mask;
    // links_ holds only successors that are not simply the next chunk start; the scan below finds
    // the others.
    auto found = std::lower_bound(links_.begin(), links_.end(), Pair(i, 0));
    if (found != links_.end() && found->first == i) return found->second + 2;
    const uint32_t next = NextSetIn(starts_, i + 1);
    if (next == kNone32) RESIZER_INTERNAL(7, "unable to determine next cluster");
    return next + 2;
}

void FATChunkEnumerator::FillFATEntries(uint32_t offset, uint32_t bytes, uint8_t* buffer) const {
    const uint32_t end = offset + bytes;
    // The 12-bit loop starts early enough to catch an entry that spills into the range: at offset
    // 512 it begins with 340, and entry 341 covers bytes 511 and 512. Entries 0 and 1 are not
    // generated and keep what was read.
    if (geometry_.entryBits == 12) {
        // Entry e covers bytes e * 3 / 2 and the one after it; a byte at the
        // edge of the range is shared with an entry outside it.
        for (uint32_t e = std::max(2u, offset * 2 / 3 > 0 ? offset * 2 / 3 - 1 : 0); e + e / 2 < end; ++e) {
            const uint32_t v = FatEntry(e), at = e + e / 2;
            auto put = [&](uint32_t byte, uint8_t value, uint8_t keep) {
                if (byte >= offset && byte < end) {
                    uint8_t& b = buffer[byte - offset];
                    // keep preserves the neighbour's half byte. A value 0xABC in entry 2 puts 0xBC
                    // into byte 3 and 0xA into the low half of byte 4; the high half belongs to
                    // entry 3.
                    b = uint8_t((b & keep) | value);
                }
            };
            if (e & 1) {
                put(at, uint8_t((v & 0xF) << 4), 0x0F);
                put(at + 1, uint8_t(v >> 4), 0x00);
            } else {
                put(at, uint8_t(v), 0x00);
                put(at + 1, uint8_t((v >> 8) & 0xF), 0xF0);
            }
        }
        return;
    }
    const uint32_t width = geometry_.entryBits / 8;
    for (uint32_t e = std::max(2u, (offset + width - 1) / width); (e + 1) * width <= end; ++e) {
        uint8_t* at = buffer + (e * width - offset);
        // Only the first sector of the FAT is read: every entry is written whole.
        if (width == 4) {
            PutLe32(at, FatEntry(e));
        } else {
            PutLe16(at, uint16_t(FatEntry(e)));
        }
    }
}

// ---- creation from the chain table ----

ChunkEnumerator* FATProcessor::CreateChunkEnumerator(const Bitmap*) {
    using Pair = FATChunkEnumerator::Pair;
    if (chunkBlocks == 0) RESIZER_INTERNAL(54, "invalid chunk size");
    RefreshFromSnapshot();
    DropExcludedChains();
    const uint32_t n = blockCount;
    const uint32_t perChunk = chunkBlocks;

    // The used clusters that stay: neither bad nor linking nowhere.
    Bitmap used;
    used.Resize(n);
    for (uint32_t rank = 0; rank < usedCount_; ++rank)
        if (links_.Get(rank) >= 2) used.Set(BlockOfRank(rank), true);
    // links_ is indexed by rank among the used clusters. A link of 2 ends the chain, and a higher
    // one names rank link - 3, so 5 leads to rank 2. A successor that was left out of used ends
    // the chain too.
    auto successor = [&](uint32_t cluster) -> uint32_t {
        const uint32_t link = links_.Get(RankOf(cluster));
        if (link < 3) return kNone32;
        const uint32_t next = BlockOfRank(link - 3);
        return used.Test(next) ? next : kNone32;
    };
    auto tailOf = [&](uint32_t cluster) -> uint32_t {
        const uint32_t rank = RankOf(cluster);
        return rank < tailSlack_.Count() ? tailSlack_.Get(rank) : 0;
    };

    // Chain heads: every cluster some other one links to is no head.
    Bitmap starts;
    starts.Assign(used);
    for (uint32_t c = NextSetBitOf(used, 0); c != kNone32; c = NextSetBitOf(used, c + 1)) {
        const uint32_t next = successor(c);
        if (next == kNone32) continue;
        // The bit is cleared when a cluster is first linked to, so finding it clear means that two
        // clusters link to the same one.
        if (!starts.Test(next)) RESIZER_INTERNAL(55, "unable to find FAT chain start");
        starts.Set(next, false);
    }

    // Chunks: a chain's clusters in pieces of the chunk size; a piece after
    // the first starts a chunk of its own.  The first cluster of a chain's
    // last chunk does not continue it.
    Bitmap continued;
    continued.Assign(used);
    std::vector<Pair> finals;
    Bitmap reached;
    reached.Resize(n);
    // Cuts one chunk off at start, then marks and returns the start of the following chunk. At the
    // chain's end it records the last cluster's slack under this chunk's start and returns
    // kNone32.
    auto cut = [&](uint32_t start) -> uint32_t {
        uint32_t c = start;
        reached.Set(c, true);
        for (uint32_t k = 1; k < perChunk; ++k) {
            const uint32_t next = successor(c);
            if (next == kNone32) break;
            c = next;
            reached.Set(c, true);
        }
        const uint32_t next = successor(c);
        if (next == kNone32) {
            continued.Set(start, false);
            finals.emplace_back(start, tailOf(c));
            return kNone32;
        }
        if (starts.Test(next)) RESIZER_INTERNAL(56, "unable to find FAT chain start");
        starts.Set(next, true);
        return next;
    };
    // cut adds starts while this scan runs. One above s is met later, but one below s would be
    // passed over, so the inner loop cuts those at once.
    for (uint32_t s = NextSetBitOf(starts, 0); s != kNone32; s = NextSetBitOf(starts, s + 1))
        for (uint32_t next = cut(s); next != kNone32 && next < s;) next = cut(next);
    // A cycle that no chain head leads into is left out of the walk.
    for (uint32_t c = NextSetBitOf(used, 0); c != kNone32; c = NextSetBitOf(used, c + 1))
        if (!reached.Test(c)) {
            // From here used must equal the union of starts and continued: the jumps are computed
            // from used, while the enumerator looks for the next used cluster in the other two.
            used.Set(c, false);
            continued.Set(c, false);
        }
    // Chains are cut in any cluster order; sorting by start makes the index equal to the ordinal
    // that ChunkBytes counts.
    std::sort(finals.begin(), finals.end());
    NumberArray slack;
    slack.Init(uint32_t(finals.size()), std::max(1u, ClusterBytes() - 1));
    for (size_t i = 0; i < finals.size(); ++i) slack.Set(uint32_t(i), finals[i].second);

    // Walk jumps and chunk links, over the chunk starts in cluster order.
    std::vector<Pair> jumps, chunkLinks;
    const uint32_t firstStart = NextSetBitOf(starts, 0);
    // A chunk's last cluster steps to the following start, and the last chunk wraps to the first.
    // For the chain 0, 1, 5 beside cluster 2, with two clusters to a chunk, the starts are 0, 2
    // and 5, the only jump is (5, 0) and the only link is (0, 5).
    for (uint32_t s = firstStart; s != kNone32;) {
        const uint32_t following = NextSetBitOf(starts, s + 1);
        const uint32_t target = following == kNone32 ? firstStart : following;
        uint32_t c = s, k = 1;
        for (;; ++k) {
            const uint32_t next = successor(c);
            if (k < perChunk && next != kNone32) {
                if (next != NextSetBitOf(used, c + 1)) jumps.emplace_back(c, next);
                c = next;
                continue;
            }
            if (target != NextSetBitOf(used, c + 1)) jumps.emplace_back(c, target);
            if (k == perChunk && next != kNone32 && (next != following || following == kNone32))
                chunkLinks.emplace_back(s, next);
            break;
        }
        s = following;
    }
    std::sort(jumps.begin(), jumps.end());
    std::sort(chunkLinks.begin(), chunkLinks.end());

    FATChunkEnumerator::Geometry g;
    g.sectorSize = sectorSize;
    g.clusterSectors = clusterSectors_;
    g.chunkSectors = perChunk * clusterSectors_;
    g.reserved = reservedSectors_;
    // With 32 reserved sectors and two FATs of 100, active FAT 1 spans sectors 132 to 231 and
    // fatsEnd is 232.
    g.activeFat = reservedSectors_ + uint32_t(activeFat_) * fatSize_;
    g.activeEnd = g.activeFat + fatSize_;
    g.fatsEnd = reservedSectors_ + uint32_t(fatCount_) * fatSize_;
    g.dataStart = firstDataSector_;
    g.entryBits = GetKind() == 13 ? 32 : blockCount > kFat12Clusters ? 16 : 12;
    auto* enumerator = new FATChunkEnumerator(g, std::move(starts), std::move(continued), std::move(jumps),
                                              std::move(chunkLinks), std::move(slack));
    // MarkDeleted can fail while it seeks, and nothing else owns the enumerator yet, so it is
    // deleted before the exception goes on. On success ownership passes to the caller.
    try {
        enumerator->MarkDeleted(excludedEntries_);
    } catch (...) {
        delete enumerator;
        throw;
    }
    return enumerator;
}

}  // namespace resizer
