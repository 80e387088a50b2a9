// Answers what the sectors of the data area hold and hands the volume's blocks to a copy, with the
// bitmap handedOut_ recording which have gone. Links and groups are indexed by rank, a used
// cluster's position among the used clusters; a link is 0 for free, 1 for bad, 2 for the end of a
// chain, else the next rank plus 3. splitFactor_ cuts a cluster into several blocks, groupFactor_
// joins several clusters into one destination cluster. StartCoping sizes the bitmap and so comes
// first; GetBlocks calls with a restricting volume must precede those without. Exact blocks are
// marked in the same bitmap, which GetBlocks consults.
#define WZT_SOURCE_ID 0x00F70209
// The source side of a copy: which sectors hold what, the hand-out of
// blocks in the order the destination copies them, and exact blocks.
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"

namespace resizer {

// Nothing is pending before StartCoping. Ungrouped, each unit of a cluster has its own bit;
// grouped, the clusters of a group share the bit at group number minus 3, and a number below 3
// means no group, hence nothing to wait for.
bool FATProcessor::UnitPending(uint32_t rank, uint32_t unitInCluster) const {
    if (copyPassState == 0) return false;
    if (groupFactor_ == 1) return !handedOut_.Test(rank * splitFactor_ + unitInCluster);
    const uint32_t group = grouping_.Get(rank);
    return group >= 3 && !handedOut_.Test(group - 3);
}

// Flags of all clusters touched are combined, so one range can be free, used and pending at once.
// kSectorExact is assumed first and withdrawn by whatever contradicts it, such as a start before
// the data area. Sectors outside the data area add no flag.
uint8_t FATProcessor::GetSectorState(uint64_t first, uint32_t count) {
    const uint64_t dataStart = startSector + firstDataSector_;
    const uint64_t dataEnd = dataStart + uint64_t(blockCount) * clusterSectors_;
    uint64_t end = first + count;
    if (count == 0 || end <= dataStart) return 0;
    uint8_t flags = kSectorExact;
    if (first < dataStart) {
        first = dataStart;
        flags = 0;
    }
    if (first >= dataEnd) return 0;
    if (end > dataEnd) end = dataEnd;
    const uint64_t r = first - dataStart;
    const uint64_t n = end - first;
    const uint32_t spc = clusterSectors_;
    const uint32_t b = uint32_t(r / spc), e = uint32_t((r + n - 1) / spc);
    // Without used clusters counted, ranks and links are not consulted: the bitmap alone answers,
    // and a single free cluster makes the range free.
    if (usedCount_ == 0) {
        for (uint32_t l = b; l <= e; ++l)
            if (!used_.Test(l)) return kSectorFree;
        return kSectorUsed;
    }
    const uint32_t s = splitFactor_, g = groupFactor_;
    // One whole cluster of a volume handed out cluster by cluster (what a
    // placement asks of every cluster): what the general walk below gives
    // for it, without its arithmetic.
    if (s == 1 && g == 1 && flags == kSectorExact && n == spc && r % spc == 0)
        return used_.Test(b) ? UsedClusterState(RankOf(b)) : uint8_t(kSectorFree);
    // A unit is the piece of a cluster that becomes one block: with 8 sectors per cluster and a
    // split of 2, it is 4 sectors.
    const uint32_t unit = spc / s;
    uint32_t rank = RankOf(b);
    if (flags & kSectorExact) {
        bool ok = r % unit == 0 && used_.Test(b);
        if (ok) ok = !IsDirectoryRank(rank) && links_.Get(rank) != 0;
        // The range must start inside the cluster's used sectors and cover the unit or what is
        // used of it. With units of 4 and 6 used sectors, a range starting at sector 4 needs only
        // min(4, 6 - 4) = 2 sectors.
        if (ok && g == 1 && spc > 1) {
            const uint64_t within = r - uint64_t(b) * spc;
            const uint64_t usedSectors = UsedSectorsOf(rank);
            ok = within < usedSectors && n >= std::min<uint64_t>(unit, usedSectors - within);
        }
        // A group is exact only if the range starts at its head and the chain continues on
        // adjacent clusters. The next rank being c + 1 is not enough, as free clusters may lie
        // between, hence the test of cluster + 1. Three linked clusters of 8 sectors, the last
        // using 3, give 2 x 8 + 3 = 19 sectors to cover.
        if (ok && g > 1) {
            ok = heads_.Test(rank);
            uint64_t covered = 0;
            for (uint32_t c = rank, cluster = b, i = 0; ok && i < g; ++i) {
                covered = uint64_t(i) * spc + UsedSectorsOf(c);
                const uint32_t link = links_.Get(c);
                if (link == 2 || i + 1 == g) break;
                if (link < 3 || link - 3 != c + 1 || !used_.Test(cluster + 1)) {
                    ok = false;
                    break;
                }
                c = link - 3;
                ++cluster;
            }
            ok = ok && n >= covered;
        }
        if (!ok) flags = 0;
    }
    // `rank` advances only past used clusters; the `continue` for a free one must skip the
    // increment, or every later link would be read from the wrong cluster.
    for (uint32_t l = b; l <= e; ++l) {
        if (!used_.Test(l)) {
            flags |= kSectorFree;
            continue;
        }
        const uint32_t link = links_.Get(rank);
        if (link == 0) {
            flags |= kSectorFree;
        } else if (link == 1) {
            flags |= kSectorBad;
            flags &= uint8_t(~kSectorExact);
        } else if (IsDirectoryRank(rank) || spc == 1) {
            flags |= kSectorUsed;
            if (UnitPending(rank, 0)) flags |= kSectorPending;
        } else {
            // Positions here count from the start of the data area. Slack behind the used sectors
            // adds no flag, neither used nor free. With units of 4 and 6 used sectors, a range
            // over sectors 2 to 5 gives lo 2 and hi 6, so units 0 and 1 are both checked.
            const uint64_t clusterStart = uint64_t(l) * spc;
            const uint64_t lo = std::max(r, clusterStart);
            const uint64_t hi = std::min(r + n, clusterStart + UsedSectorsOf(rank));
            if (lo < hi) {
                flags |= kSectorUsed;
                if (!(flags & kSectorPending)) {
                    for (uint64_t u = (lo - clusterStart) / unit; u <= (hi - 1 - clusterStart) / unit; ++u)
                        if (UnitPending(rank, uint32_t(u))) {
                            flags |= kSectorPending;
                            break;
                        }
                }
            }
        }
        ++rank;
    }
    return flags;
}

// What GetSectorState's walk gives for a range that is exactly one used
// cluster (split and group factors 1): the cluster's one unit decides
// whether data is pending, and a file cluster (its used sectors at least
// one) is exactly one block.
uint8_t FATProcessor::UsedClusterState(uint32_t rank) const {
    const uint32_t link = links_.Get(rank);
    if (link == 0) return kSectorFree;
    if (link == 1) return kSectorBad;
    uint8_t state = IsDirectoryRank(rank) ? uint8_t(kSectorUsed) : uint8_t(kSectorExact | kSectorUsed);
    if (UnitPending(rank, 0)) state |= kSectorPending;
    return state;
}

void FATSourceProcessor::GetSectorStates(uint64_t first, uint32_t count, uint32_t n, uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = GetSectorState(first + uint64_t(i) * count, count);
}

void FATProcessor::GetSectorStates(uint64_t first, uint32_t count, uint32_t n, uint8_t* out) {
    if (!WholeClusters(first, count)) {
        FATSourceProcessor::GetSectorStates(first, count, n, out);
        return;
    }
    // Cluster-aligned ranges of a cluster each: those past the data area
    // are nothing, the others the states of consecutive clusters, their
    // compact indexes counted along.
    const uint64_t start = (first - startSector - firstDataSector_) / clusterSectors_;
    uint32_t i = 0;
    if (start < blockCount) {
        uint32_t cluster = uint32_t(start);
        uint32_t rank = RankOf(cluster);
        for (; i < n && cluster < blockCount; ++i, ++cluster) {
            if (!used_.Test(cluster)) {
                // Free clusters up to the next used one, a bitmap word at
                // a time, looked for only as far as the ranges asked for
                // reach (a long free area is asked for a run at a time).
                const uint32_t limit = uint32_t(std::min<uint64_t>(blockCount, uint64_t(cluster) + (n - i)));
                const uint32_t stop = SetBitWalk(used_, limit, cluster).Next();
                std::memset(out + i, kSectorFree, stop - cluster);
                // One less than the run, because the loop header adds the last step: free clusters
                // 10 to 14 give stop 15 and leave `cluster` at 14. `rank` stays, as free clusters
                // have none.
                i += stop - cluster - 1;
                cluster = stop - 1;
                continue;
            }
            out[i] = UsedClusterState(rank++);
        }
    }
    for (; i < n; ++i) out[i] = 0;
}

// Opens state 1 with the cursor at the first rank. For a split volume with a restricting
// destination it also records in restricted_ the units whose own sectors are free there; GetBlocks
// reads that bitmap only when splitting, so otherwise it is not built.
void FATProcessor::StartCoping(FSProcessor* restrict) {
    const uint32_t groups = groupFactor_ == 1 ? GetBlockCount() : headIndex_.Count(0, usedCount_);
    handedOut_.Resize(groups);
    copyPassState = 1;
    cursor_ = 0;
    if (!restrict || splitFactor_ == 1) return;
    // The source's sector numbers are looked up in the destination below, which makes sense only
    // if both lie on the same disk.
    if (restrict->disk != disk) RESIZER_INTERNAL(30, "invalid dest drive in StartCoping");
    auto* destination = dynamic_cast<FATSourceProcessor*>(restrict);
    if (!destination) RESIZER_INTERNAL(30, "invalid dest drive in StartCoping");
    restricted_.Resize(GetBlockCount());
    const uint32_t unit = clusterSectors_ / splitFactor_;
    for (uint32_t block = 0, rank = 0; rank < usedCount_ && block < blockCount; ++block) {
        if (!used_.Test(block)) continue;
        const uint32_t link = links_.Get(rank);
        if (link >= 2 && !IsDirectoryRank(rank)) {
            // Rounded up to whole units: 5 used sectors with units of 4 give 2. Units behind the
            // used sectors hold no data and are left unmarked.
            const uint32_t units = (UsedSectorsOf(rank) + unit - 1) / unit;
            for (uint32_t u = 0; u < units; ++u) {
                const uint64_t sector = startSector + firstDataSector_ + uint64_t(block) * clusterSectors_ + u * unit;
                if (destination->GetSectorState(sector, unit) & kSectorFree)
                    restricted_.Set(rank * splitFactor_ + u, true);
            }
        }
        ++rank;
    }
}

// Fills `out` from the cursor on and returns the count; 0 means the pass has ended. Calls with
// `restrict` stay in state 1; the first one without it moves to state 2, after which a restricted
// call is an error. *rootPosition tells where in `out` the root directory starts, if this call
// yields it.
uint32_t FATProcessor::GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) {
    *rootPosition = kUnknownBlock;
    if (copyPassState == 2 && restrict) RESIZER_INTERNAL(31, "coping not restarted during resize");
    if (copyPassState != 1 && copyPassState != 2) RESIZER_INTERNAL(32, "coping not started during resize");
    const uint32_t s = splitFactor_, g = groupFactor_;
    // The destination's cluster size: 8 sectors become 4 with a split of 2, or 32 with groups of
    // 4.
    const uint32_t destinationSectors = clusterSectors_ / s * g;
    uint32_t written = 0;
    if (copyPassState == 1 && !restrict) {
        if (rootBlock_ == kFixedRoot) {
            const uint32_t n = GetRootBlockCount();
            if (n > capacity) RESIZER_THROW_KIND(GetBlocksError, 33, kErrInternal, "Internal error: error during second pass");
            *rootPosition = 0;
            out[0] = kFixedRoot;
            // The fixed root has no source clusters, so one marker stands for it and the remaining
            // entries only reserve the destination clusters it needs.
            for (uint32_t i = 1; i < n; ++i) out[i] = kNoBlock;
            written = n;
        }
        copyPassState = 2;
        // Back to the start, since the restricted calls may have passed units that were not free
        // in the destination; the handed-out bits keep the others from going twice.
        cursor_ = 0;
    }
    // A full buffer ends the call with the cursor left in place, so the next call resumes there.
    // If nothing was written, the item would not fit the next time either, hence the error.
    auto full = [&]() -> uint32_t {
        if (written == 0) RESIZER_THROW_KIND(GetBlocksError, 34, kErrInternal, "Internal error: error during second pass");
        return written;
    };
    for (; cursor_ < usedCount_; ++cursor_) {
        if (s == 1 && g == 1 && handedOut_.Test(cursor_)) {
            // A run of blocks handed out already (those taken in place):
            // passed a word at a time.
            const uint32_t clear = FindNthClearBit(handedOut_.Data(), cursor_, handedOut_.Bits(), 0);
            // One before the first clear bit, as the loop header then steps onto it.
            cursor_ = std::min(clear, usedCount_) - 1;
            continue;
        }
        const uint32_t link = links_.Get(cursor_);
        if (link < 2) continue;
        if (g == 1) {
            bool all = true;
            for (uint32_t k = 0; k < s && all; ++k) all = handedOut_.Test(cursor_ * s + k);
            if (all) continue;
        } else {
            const uint32_t group = grouping_.Get(cursor_);
            if (group < 3) RESIZER_INTERNAL(35, "block without group in GetBlocks");
            if (handedOut_.Test(group - 3)) continue;
        }
        uint32_t first, blocks, sectors;
        bool single;
        // The cursor may meet a chain in its middle, because it runs in disk order; output starts
        // at `first` and follows the links.
        GetChainInfo(cursor_, &first, &blocks, &sectors, &single);
        single = single && s > 1;
        const uint32_t needed = (sectors + destinationSectors - 1) / destinationSectors;
        if (written == capacity) return full();
        // Units go out one by one here, so a call may stop between them: their bits are set
        // already, and the next call picks up at the first clear one. Units refused by the
        // restriction keep their bit clear for the unrestricted pass.
        if (single) {
            uint32_t need = needed;
            for (uint32_t k = 0; k < s; ++k) {
                const uint32_t index = cursor_ * s + k;
                if (need == 0) {
                    handedOut_.Set(index, true);
                    continue;
                }
                // Counted down before the tests below, since it measures the units holding data,
                // not those written now.
                --need;
                if (handedOut_.Test(index)) continue;
                if (restrict && !restricted_.Test(index)) continue;
                if (written == capacity) return full();
                out[written++] = index;
                handedOut_.Set(index, true);
            }
            continue;
        }
        // Output is rounded up to whole destination clusters. Three clusters with 19 used sectors,
        // at 8 sectors each in groups of 4, need one cluster of 32: take is 4, three ranks and one
        // kNoBlock. It is written whole or not at all.
        const uint32_t take = needed * g;
        const uint64_t room = std::max<uint64_t>(take, uint64_t(blocks) * s);
        if (capacity - written < room) return full();
        if (first == rootRank_) *rootPosition = written;
        uint32_t fill = take;
        uint32_t c = first;
        for (uint32_t i = 0; i < blocks; ++i) {
            if (g == 1) {
                for (uint32_t k = 0; k < s; ++k) {
                    if (fill) {
                        out[written++] = c * s + k;
                        --fill;
                    }
                    // Set even when `fill` has run out: units without data are not copied, but a
                    // clear bit would bring the cursor back to this chain.
                    handedOut_.Set(c * s + k, true);
                }
            } else if (fill) {
                out[written++] = c;
                --fill;
            }
            if (i + 1 == blocks) break;
            const uint32_t next = links_.Get(c);
            if (next < 3 || next - 3 >= usedCount_) {
                if (g == 1) RESIZER_INTERNAL(36, "invalid block number in GetBlocks #1");
                RESIZER_INTERNAL(37, "invalid block number in GetBlocks #2");
            }
            c = next - 3;
        }
        if (g > 1) handedOut_.Set(grouping_.Get(first) - 3, true);
        while (fill) {
            out[written++] = kNoBlock;
            --fill;
        }
    }
    return written;
}

// The sector of the cluster under the cursor, or the end of the volume once the cursor has passed
// the last used cluster.
uint64_t FATProcessor::GetNextCopySector() {
    if (cursor_ < usedCount_)
        return startSector + firstDataSector_ + uint64_t(BlockOfRank(cursor_)) * clusterSectors_;
    return startSector + fsSectors;
}

// True when one cluster is one block and the ranges are aligned clusters, so that rank, block
// number and handed-out bit coincide. The shortcuts below depend on that.
bool FATProcessor::WholeClusters(uint64_t first, uint32_t count) const {
    const uint64_t dataStart = startSector + firstDataSector_;
    return splitFactor_ == 1 && groupFactor_ == 1 && usedCount_ != 0 && count == clusterSectors_ &&
           first >= dataStart && (first - dataStart) % clusterSectors_ == 0;
}

// `rank` belongs to this cluster only if the cluster is used, so the bitmap is tested before the
// state is asked for.
uint32_t FATProcessor::TakeWholeCluster(uint32_t cluster, uint32_t rank) {
    if (!used_.Test(cluster) || !(UsedClusterState(rank) & kSectorExact)) return kUnknownBlock;
    handedOut_.Set(rank, true);
    return rank;
}

uint32_t FATProcessor::TakeExactBlock(uint64_t sector) {
    if (WholeClusters(sector, clusterSectors_)) {
        // A whole cluster: its compact index found once, for the state and
        // for the block.
        const uint64_t cluster = (sector - startSector - firstDataSector_) / clusterSectors_;
        // A cluster past the data area falls through to the general path, where the state 0 yields
        // kUnknownBlock.
        if (cluster < blockCount) return TakeWholeCluster(uint32_t(cluster), RankOf(uint32_t(cluster)));
    }
    const uint32_t unit = clusterSectors_ / splitFactor_;
    if (!(GetSectorState(sector, unit * groupFactor_) & kSectorExact)) return kUnknownBlock;
    // With units of 4 sectors and a split of 2, sector 20 of the data area is unit 5: cluster 2,
    // second block, so rank x 2 + 1.
    const uint64_t u = (sector - startSector - firstDataSector_) / unit;
    const uint32_t cluster = uint32_t(u / splitFactor_);
    if (!used_.Test(cluster)) RESIZER_INTERNAL(38, "exact block can't be free");
    const uint32_t rank = RankOf(cluster);
    if (groupFactor_ == 1) {
        const uint32_t block = rank * splitFactor_ + uint32_t(u % splitFactor_);
        handedOut_.Set(block, true);
        return block;
    }
    if (!heads_.Test(rank)) RESIZER_INTERNAL(39, "exact block should be first");
    handedOut_.Set(grouping_.Get(rank) - 3, true);
    return rank;
}

void FATSourceProcessor::TakeExactBlocks(uint64_t first, uint32_t count, const uint32_t* at, uint32_t n,
                                         uint32_t* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = TakeExactBlock(first + uint64_t(at[i]) * count);
}

void FATProcessor::TakeExactBlocks(uint64_t first, uint32_t count, const uint32_t* at, uint32_t n, uint32_t* out) {
    if (!WholeClusters(first, count)) {
        FATSourceProcessor::TakeExactBlocks(first, count, at, n, out);
        return;
    }
    const uint64_t base = (first - startSector - firstDataSector_) / clusterSectors_;
    uint32_t next = 0, rank = 0;   // the used clusters before cluster `next`
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t l = base + at[i];
        if (l >= blockCount) {
            out[i] = TakeExactBlock(first + uint64_t(at[i]) * count);
            continue;
        }
        const uint32_t cluster = uint32_t(l);
        // The used clusters are counted along for short steps forward; a step back or one of more
        // than 64 clusters looks the rank up afresh.
        if (cluster < next || cluster - next > 64) {
            rank = RankOf(cluster);
        } else {
            for (; next < cluster; ++next)
                if (used_.Test(next)) ++rank;
        }
        next = cluster;
        // 64 consecutive candidates over 64 used clusters none of which is
        // a directory's: a word of each bitmap, the links looked at one by one.
        if (n - i >= 64 && uint64_t(cluster) + 64 <= blockCount && uint64_t(rank) + 64 <= handedOut_.Bits() &&
            at[i] <= kNoBlock - 63 && at[i + 63] - at[i] == 63 && used_.Bits64(cluster) == ~uint64_t(0) &&
            dirBlocks_.Bits64(rank) == 0) {
            // Equal ends do not prove the order between them, so each index is compared. With all
            // 64 clusters used, their ranks are consecutive too.
            bool consecutive = true;
            for (uint32_t m = 1; m < 64 && consecutive; ++m) consecutive = at[i + m] == at[i] + m;
            if (consecutive) {
                uint64_t taken = 0;
                for (uint32_t m = 0; m < 64; ++m) {
                    const bool file = links_.Get(rank + m) >= 2;
                    out[i + m] = file ? rank + m : kUnknownBlock;
                    taken |= uint64_t(file) << m;
                }
                handedOut_.OrBits64(rank, taken);
                // Left on the last of the 64, as the loop header adds one; `next` and `rank` stay
                // matched to that cluster for the counting above.
                i += 63;
                next += 63;
                rank += 63;
                continue;
            }
        }
        // TakeWholeCluster's test, without the state's other flags: a used
        // file cluster (linked on or ending a chain) is exactly one block.
        if (!used_.Test(cluster) || links_.Get(rank) < 2 || IsDirectoryRank(rank)) {
            out[i] = kUnknownBlock;
            continue;
        }
        if (rank < handedOut_.Bits())
            handedOut_.Data()[rank >> 3] |= uint8_t(1u << (rank & 7));
        else
            handedOut_.Set(rank, true);   // raises the bitmap's own error
        out[i] = rank;
    }
}

// How far the data area's first sector lies past a multiple of `unit` on the disk: sector 2050
// with a unit of 8 gives 2. A unit of 0 gives 0 rather than a division by zero.
uint32_t FATProcessor::GetDataAlignment(uint32_t* out, uint32_t unit) {
    out[0] = unit ? uint32_t((startSector + firstDataSector_) % unit) : 0;
    return 1;
}

// Blocks GetBlocks reserves for a fixed root, at 32 bytes an entry and at least one destination
// cluster. 512 entries, 512-byte sectors, 4 sectors per cluster and groups of 2 give 128 entries
// per destination cluster, so 4 clusters and 8 blocks.
uint32_t FATProcessor::GetRootBlockCount() {
    const uint64_t perCluster = uint64_t(clusterSectors_ / splitFactor_) * groupFactor_ * (sectorSize / 32);
    const uint64_t clusters = std::max<uint64_t>(1, (uint64_t(rootEntries_) + perCluster - 1) / perCluster);
    return uint32_t(clusters * groupFactor_);
}

uint32_t FATProcessor::GetRootBlock() {
    return rootBlock_ == kFixedRoot ? kFixedRoot : rootRank_ * splitFactor_;
}

}  // namespace resizer
