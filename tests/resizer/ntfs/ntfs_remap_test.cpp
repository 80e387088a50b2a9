// Where the clusters of an NTFS resize go: the split counted bitmap against
// a count done bit by bit, packing without a zone (cluster 0 kept, order
// kept, halved clusters side by side), the in-place zone (kept clusters,
// its refusal on a shifted start, the zone fill taking clusters from behind
// it, undo), the contiguity of the MFT's head, the refusal of free clusters,
// and the clusters handed out for new data.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::ErrorTextOf;
using resizer_test::Text;

namespace ntfs_remap_tests {

TEST(SplitCountedBitmapTest, AgreesWithACountBitByBit) {
    std::mt19937 rng(42);
    for (uint32_t factor : {1u, 2u, 4u, 16u}) {
        for (int round = 0; round < 6; ++round) {
            const uint32_t clusters = 100 + rng() % 900;
            Bitmap bits;
            bits.Resize(clusters);
            // Runs of used and free clusters, some over whole 128-bit groups.
            for (uint32_t c = 0; c < clusters;) {
                const uint32_t run = 1 + rng() % (round % 2 ? 300 : 9);
                bits.SetRange(c, std::min(clusters, c + run), rng() % 2);
                c += run;
            }
            CountedBitmap counted(&bits);
            SplitCountedBitmap split;
            split.Bind(&counted, &bits, factor);
            const uint32_t subs = clusters * factor;
            auto used = [&](uint32_t s) { return s < subs && bits.Test(s / factor); };
            for (int probe = 0; probe < 300; ++probe) {
                const uint32_t from = rng() % (subs + 20), to = rng() % (subs + 20), n = rng() % 200;
                uint32_t count = 0;
                for (uint32_t s = from; s < to; ++s) count += used(s);
                EXPECT_EQ(split.Count(from, to), count) << factor << " " << from << " " << to;
                uint32_t nth = kNone32;
                for (uint32_t s = from, seen = 0; s < std::min(to, subs); ++s)
                    if (used(s) && seen++ == n) {
                        nth = s;
                        break;
                    }
                EXPECT_EQ(split.FindNth(from, n, to), nth) << factor << " " << from << " " << n << " " << to;
                uint32_t clear = from;
                for (uint32_t seen = 0;; ++clear)
                    if (!used(clear) && seen++ == n) break;
                EXPECT_EQ(split.FindNthClear(from, n), clear) << factor << " " << from << " " << n;
            }
        }
    }
}

// A source volume of `clusters` clusters of `perCluster` sectors at
// `start`, the clusters listed used, and a target over the same disk.
struct Pair {
    Pair(uint32_t clusters, uint32_t perCluster, uint64_t start, const std::vector<std::pair<uint32_t, uint32_t>>& used)
        : disk(16) {
        s.SetPlacement(&disk, 512, start, uint64_t(clusters) * perCluster + 1, nullptr, nullptr, nullptr, nullptr);
        s.sectorsPerBlock = perCluster;
        s.blockCount = clusters;
        s.recordSectors = 2;
        s.recordCount = 64;
        s.bootClusters = 8192 / (512 * perCluster) ? 8192 / (512 * perCluster) : 1;
        s.mftLcn = s.bootClusters + 1;
        s.mirrLcn = 30;
        s.mftHeadRecords = 16;
        s.mirrRecordCount = 4;
        s.pendingRecords.Resize(64);
        s.blockBitmap.Resize(clusters);
        for (const auto& [from, to] : used) s.blockBitmap.SetRange(from, to, true);
        const uint32_t count = CountBits(s.blockBitmap.Data(), 0, clusters);
        for (uint32_t k = 0; k < 8; ++k) s.reqBlocks[k] = (count >> k) + 1;
    }
    // The target at `start` over `sectors` sectors, of `perCluster`-sector clusters (0: the source's).
    void Target(uint64_t start, uint64_t sectors, uint32_t perCluster = 0, bool keepStart = true) {
        t.SetPlacement(&disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = perCluster;
        params.disableFitting = keepStart;
        t.CalculateParameters(&params, &s);
        s.BeginRemap(&t);
    }
    Fdisk::MemoryDisk disk;
    NTFSProcessor s, t;
};

std::vector<uint32_t> UsedSubClusters(const Pair& p) {
    std::vector<uint32_t> subs;
    for (uint32_t c = 0; c < p.s.blockCount; ++c)
        if (p.s.blockBitmap.Test(c))
            for (uint32_t i = 0; i < p.s.remap.splitFactor; ++i) subs.push_back(c * p.s.remap.splitFactor + i);
    return subs;
}

TEST(NtfsRemapTest, PacksInOrderWithoutAZone) {
    Pair p(20000, 8, 2048, {{0, 60}, {100, 400}, {5000, 5200}, {9990, 10010}, {19000, 19500}});
    p.Target(1000000, 8 * 15000 + 1);   // another region: no zone
    EXPECT_FALSE(p.s.PlanInPlaceZone());
    for (uint32_t k : {0u, 1u, 777u}) EXPECT_EQ(p.s.OrdinalToBlock(k), k);
    uint32_t ordinal = 0;
    for (uint32_t c : UsedSubClusters(p)) EXPECT_EQ(p.s.RemapBlock(c), ordinal++) << c;
    EXPECT_EQ(p.s.RemapBlock(0), 0u);   // the boot area stays first
    EXPECT_EQ(ErrorTextOf([&] { p.s.RemapBlock(60); }), "Internal error: free block in NTFSProcessor::RemapBlock");
    EXPECT_EQ(ErrorTextOf([&] { p.s.RemapBlock(20000); }), "Internal error: invalid block in NTFSProcessor::RemapBlock");
    EXPECT_EQ(ErrorTextOf([&] { p.s.OrdinalToBlock(p.t.blockCount); }), "Internal error: invalid block after remap #1");
}

TEST(NtfsRemapTest, HalvedClustersStaySideBySide) {
    Pair p(20000, 8, 2048, {{0, 60}, {700, 900}, {15000, 15010}});
    p.Target(1000000, 8 * 12000 + 1, 4);
    ASSERT_EQ(p.s.remap.splitFactor, 2u);
    for (uint32_t c : {0u, 59u, 700u, 899u, 15009u})
        EXPECT_EQ(p.s.RemapBlock(2 * c + 1), p.s.RemapBlock(2 * c) + 1) << c;
    EXPECT_EQ(p.s.RemapBlock(2 * 700), 120u);
}

TEST(NtfsRemapTest, InPlaceZoneKeepsItsClusters) {
    // Shrinking in place: used clusters spread over the volume, a tail past
    // the new end.
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}, {2500, 2600}, {9000, 9100}, {17000, 17100}});
    p.Target(2048, 8 * 12000 + 1);
    ASSERT_TRUE(p.s.PlanInPlaceZone());
    EXPECT_EQ(p.t.startSector, 2048u);
    EXPECT_EQ(p.s.remap.zoneStart, 2u);         // the first used cluster past the boot area
    EXPECT_EQ(p.s.remap.zoneEnd, 9100u);        // past the last used one the target still holds
    EXPECT_EQ(p.t.remap.zoneStart, 2u);
    EXPECT_EQ(p.s.remap.zoneFill, 0u);          // the tail fits behind the zone
    std::set<uint32_t> targets;
    for (uint32_t c : UsedSubClusters(p)) {
        const uint32_t block = p.s.RemapBlock(c);
        if (c >= 2 && c < 9100) {
            EXPECT_EQ(block, c);
        }
        if (c >= 17000) {
            EXPECT_EQ(block, 9100 + c - 17000);
        }
        EXPECT_LT(block, p.t.blockCount);
        EXPECT_TRUE(targets.insert(block).second) << "cluster " << c << " shares target " << block;
    }
    EXPECT_NO_THROW(p.s.CheckMftContiguous());
    p.s.UndoInPlaceZone();
    EXPECT_EQ(p.s.remap.zoneStart, p.s.remap.zoneEnd);
    EXPECT_EQ(p.t.blockCount, 12000u);
    EXPECT_EQ(p.s.RemapBlock(300), 40u);
}

TEST(NtfsRemapTest, ZoneFillTakesClustersFromBehind) {
    // A zone almost all free, a target with little free space beyond it.
    Pair p(20000, 8, 2048, {{0, 40}, {100, 120}, {11000, 11020}, {14000, 19000}});
    p.Target(2048, 8 * 14500 + 1);
    ASSERT_TRUE(p.s.PlanInPlaceZone());
    ASSERT_GT(p.s.remap.zoneFill, 0u);
    std::set<uint32_t> targets;
    uint32_t insideFreeZone = 0;
    for (uint32_t c : UsedSubClusters(p)) {
        const uint32_t block = p.s.RemapBlock(c);
        EXPECT_LT(block, p.t.blockCount);
        EXPECT_TRUE(targets.insert(block).second) << "cluster " << c << " shares target " << block;
        if (c >= p.s.remap.zoneEnd && block > p.t.remap.zoneStart && block < p.t.remap.zoneEnd) ++insideFreeZone;
    }
    EXPECT_GT(insideFreeZone, 0u);
}

TEST(NtfsRemapTest, ShiftedStartWithKeepStartHasNoZone) {
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}});
    p.Target(2051, 8 * 12000 + 1, 0, true);
    EXPECT_FALSE(p.s.PlanInPlaceZone());
    Pair q(20000, 8, 2048, {{0, 40}, {300, 2000}});
    q.Target(2051, 8 * 12000 + 1, 0, false);
    ASSERT_TRUE(q.s.PlanInPlaceZone());
    EXPECT_EQ(q.t.startSector, 2056u);   // moved onto the source's cluster grid
    EXPECT_EQ(q.s.RemapBlock(300), 299u);
}

TEST(NtfsRemapTest, MftHeadSplitByTheZoneIsRefused) {
    // Shrinking in place to 12000 clusters: the zone ends there and the
    // clusters behind it go into the zone's free clusters.
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}, {11990, 12030}});
    p.s.mftLcn = 11994;   // 4 clusters of head records, all inside the zone
    p.Target(2048, 8 * 12000 + 1);
    ASSERT_TRUE(p.s.PlanInPlaceZone());
    ASSERT_EQ(p.s.remap.zoneEnd, 12000u);
    ASSERT_GT(p.s.remap.zoneFill, 0u);
    EXPECT_NO_THROW(p.s.CheckMftContiguous());
    EXPECT_EQ(p.s.RemapBlock(12000), 40u);   // the first free cluster of the zone
    p.s.mftLcn = 11998;   // 11998 and 11999 stay, 12000 and 12001 move
    bool refused = false;
    try {
        p.s.CheckMftContiguous();
    } catch (const NTFSProcessor::FullCopyingRequired& e) {
        refused = Text(e) == "Resize impossible";
    }
    EXPECT_TRUE(refused);
}

TEST(NtfsRemapTest, NewClustersAfterTheSystemAreas) {
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}, {9000, 9100}, {17000, 17100}});
    p.Target(1000000, 8 * 3000 + 1);
    p.s.SetBitmapWriteRanges();
    std::set<uint32_t> taken;
    for (uint32_t c : UsedSubClusters(p)) taken.insert(p.s.RemapBlock(c));
    const uint32_t systemEnd = p.s.remap.systemEnd;
    EXPECT_GT(systemEnd, *taken.rbegin());
    uint32_t handed = 0;
    for (;; ++handed) {
        uint32_t block;
        try {
            block = p.s.AllocateTargetBlock();
        } catch (const NTFSProcessor::FullCopyingRequired& e) {
            EXPECT_EQ(Text(e), "Resize impossible");
            break;
        }
        EXPECT_EQ(block, systemEnd + handed);
        EXPECT_EQ(taken.count(block), 0u);
    }
    EXPECT_EQ(handed, p.t.blockCount - systemEnd);
}

// The spans a run list is remapped in against RemapBlock asked sub-cluster
// by sub-cluster: the same clusters, the same refusal where a run reaches a
// free cluster or the target's end, in the zone, its fill, halved clusters,
// a shifted start and relocated clusters; a run inside the zone is one span.
TEST(NtfsRemapTest, ZoneUseFollowsTheSectorsWithTheStartMovedBack) {
    // Smaller clusters over a target that starts before the source: a
    // cluster inside the zone is used as the source cluster at its sectors
    // is (the new cluster bitmap is built from this answer).
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}, {2100, 2101}, {9000, 9100}});
    for (const uint64_t start : {2040u, 2032u, 48u}) {
        SCOPED_TRACE(start);
        p.Target(start, 8 * 20000 + 1, 4, false);
        ASSERT_EQ(p.s.remap.splitFactor, 2u);
        ASSERT_TRUE(p.s.PlanInPlaceZone());
        p.s.SetBitmapWriteRanges();
        ASSERT_LT(p.s.remap.zoneFillEnd, p.s.remap.writeZoneEnd);
        uint32_t used = 0;
        for (uint32_t t = p.s.remap.zoneFillEnd; t < p.s.remap.writeZoneEnd; ++t) {
            const uint32_t cluster = uint32_t((p.t.startSector + uint64_t(t) * 4 - 2048) / 8);
            ASSERT_EQ(p.s.PlannedTargetUsed(t), p.s.blockBitmap.Test(cluster)) << t;
            used += p.s.PlannedTargetUsed(t);
        }
        EXPECT_GT(used, 3000u);
        p.s.UndoInPlaceZone();
    }
}

TEST(NtfsRemapTest, SpansAgreeWithSingleSubClusters) {
    struct Shape {
        const char* name;
        uint32_t clusters;
        std::vector<std::pair<uint32_t, uint32_t>> used;
        uint64_t start, sectors;
        uint32_t perCluster;
        bool keepStart;
        std::vector<uint32_t> relocated;   // target clusters sent elsewhere
    };
    const std::vector<Shape> shapes = {
        {"zone", 20000, {{0, 40}, {300, 2000}, {2500, 2600}, {9000, 9100}, {17000, 17100}}, 2048, 8 * 12000 + 1, 0, true, {}},
        {"zone fill", 20000, {{0, 40}, {100, 120}, {11000, 11020}, {14000, 19000}}, 2048, 8 * 14500 + 1, 0, true, {}},
        {"halved", 20000, {{0, 60}, {700, 900}, {15000, 15010}}, 2048, 8 * 12000 + 1, 4, true, {}},
        {"shifted", 20000, {{0, 40}, {300, 2000}}, 2051, 8 * 12000 + 1, 0, false, {}},
        {"relocated", 20000, {{0, 40}, {300, 2000}, {9000, 9100}}, 2048, 8 * 12000 + 1, 0, true, {301, 302, 1000, 1999, 9099}},
        {"to the end", 20000, {{0, 40}, {300, 2000}, {11990, 12000}}, 2048, 8 * 11995 + 1, 0, true, {}},
        {"across the zone's end", 20000, {{0, 40}, {300, 2000}, {11990, 12030}}, 2048, 8 * 12000 + 1, 0, true, {}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Pair p(shape.clusters, 8, 2048, shape.used);
        p.Target(shape.start, shape.sectors, shape.perCluster, shape.keepStart);
        ASSERT_TRUE(p.s.PlanInPlaceZone());
        for (uint32_t i = 0; i < shape.relocated.size(); ++i) {
            p.s.relocation.from.push_back(shape.relocated[i]);
            p.s.relocation.to.push_back(5 + i);
        }
        const uint32_t split = p.s.remap.splitFactor;
        // Each used run's sub-clusters from a few starts, to its end and
        // past it into the free cluster behind.
        for (const auto& [from, to] : shape.used) {
            const uint32_t first = from * split, last = to * split;
            for (uint32_t at : {first, first + 1, (first + last) / 2, last - 1}) {
                for (uint32_t count : {1u, 2u, 64u, last - at, last - at + 3}) {
                    SCOPED_TRACE(testing::Message() << "at " << at << " count " << count);
                    std::vector<uint32_t> single, spans;
                    std::string singleError, spanError;
                    try {
                        for (uint32_t i = 0; i < count; ++i) single.push_back(p.s.RemapBlock(at + i));
                    } catch (const Common::Error& e) {
                        singleError = Text(e);
                    }
                    try {
                        for (uint32_t done = 0; done < count;) {
                            uint32_t block;
                            const uint32_t n = p.s.RemapSpan(at + done, count - done, block);
                            ASSERT_GE(n, 1u);
                            ASSERT_LE(n, count - done);
                            for (uint32_t i = 0; i < n; ++i) spans.push_back(block + i);
                            done += n;
                        }
                    } catch (const Common::Error& e) {
                        spanError = Text(e);
                    }
                    EXPECT_EQ(spans, single);
                    EXPECT_EQ(spanError, singleError);
                }
            }
        }
    }
    // Inside the zone a run is mapped at once.
    Pair p(20000, 8, 2048, {{0, 40}, {300, 2000}, {9000, 9100}});
    p.Target(2048, 8 * 12000 + 1);
    ASSERT_TRUE(p.s.PlanInPlaceZone());
    uint32_t block;
    EXPECT_EQ(p.s.RemapSpan(300, 1700, block), 1700u);
    EXPECT_EQ(block, 300u);
}

}  // namespace ntfs_remap_tests
