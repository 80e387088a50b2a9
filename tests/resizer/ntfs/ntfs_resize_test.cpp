// The NTFS resize over a recording memory disk: a volume made by mkntfs and
// filled by ntfscp is moved over itself by 9 MiB and 3 sectors, up and
// down, also with its clusters halved.  The trace of the data move shows that no sector is written before
// its last read (moving up, clusters went both ways), and ntfsfix accepts
// the moved volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"
#include "support/file_bytes.h"

using namespace resizer;
using resizer_test::Shell;
using resizer_test::Text;

namespace ntfs_resize_tests {

class NtfsResizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("PATH=$PATH:/usr/sbin:/sbin; command -v mkntfs >/dev/null && command -v ntfscp >/dev/null && "
                  "command -v ntfsfix >/dev/null") != 0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "ntfs-3g tools missing";
            GTEST_SKIP() << "ntfs-3g tools missing";
        }
        char pattern[] = "/tmp/wzt-ntfs-resize-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
    }
    void TearDown() override {
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    // A volume of 4 KiB clusters with four files of `fileBytes` each; with
    // `gap`, the second file is then overwritten by 1000 bytes, which frees
    // its clusters.
    std::vector<uint8_t> MakeVolume(uint32_t mib, uint32_t fileBytes, bool gap = false, uint32_t cluster = 4096) {
        const std::string image = dir_ + "/v.img";
        std::string script = "PATH=$PATH:/usr/sbin:/sbin; set -e; truncate -s " + std::to_string(mib) + "M " + image +
                             "; mkntfs -F -q -f -c " + std::to_string(cluster) + " " + image + " >/dev/null 2>&1";
        for (int i = 0; i < 4; ++i) {
            const std::string file = dir_ + "/f" + std::to_string(i);
            script += "; head -c " + std::to_string(fileBytes) + " /dev/urandom > " + file + "; ntfscp -f " +
                      image + " " + file + " f" + std::to_string(i) + " >/dev/null 2>&1";
        }
        if (gap)
            script += "; head -c 1000 /dev/urandom > " + dir_ + "/small; ntfscp -f " + image + " " + dir_ +
                      "/small f1 >/dev/null 2>&1";
        EXPECT_EQ(Shell(script), 0);
        return Testing::ReadFileBytes(image);
    }
    // Reads the source and lays the target out over it at the target's own place.
    static void Plan(NTFSProcessor& source, NTFSProcessor& target) {
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.disableFitting = 1;
        source.ReadSuperblock();
        source.ReadControlStructures(0, nullptr);
        target.CalculateParameters(&params, &source);
    }
    std::string dir_;
};

// Source at `from`, target at `to` (sectors), both `sectors` long, on one
// disk; the target keeps the start asked for.
TEST_F(NtfsResizeTest, OverlappingMovesReadEverySectorBeforeWritingIt) {
    // 40 MB of files: more than two batches of the data move, so the order
    // across batches shows.
    const std::vector<uint8_t> volume = MakeVolume(64, 10000000);
    const uint64_t sectors = volume.size() / 512;
    struct Case {
        const char* name;
        uint64_t from, to;
        bool bothWays;        // some clusters move up, the later ones down
        uint32_t blockSize;   // sectors per target cluster; 0 keeps the source's
        bool fit = false;     // the start may move a few sectors: clusters already in place stay
    } cases[] = {{"up", 0, 18435, true, 0},
                 {"down", 18435, 5, false, 0},
                 {"up halved", 0, 18435, true, 4},
                 {"up, twice the cluster size", 0, 18435, true, 16},
                 {"down, sixteen times the cluster size", 18435, 5, false, 128},
                 {"up by two clusters at twice the size, clusters left in place", 0, 16, true, 16, true}};
    for (const Case& c : cases) {
        resizer_test::RecordingDisk disk(sectors + 18435, 512);
        std::copy(volume.begin(), volume.end(), disk.Bytes().begin() + c.from * 512);
        NTFSProcessor source, target;
        source.SetPlacement(&disk, 512, c.from, sectors, nullptr, nullptr, nullptr, nullptr);
        target.SetPlacement(&disk, 512, c.to, sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.disableFitting = c.fit ? 0 : 1;
        params.blockSize = c.blockSize;
        try {
            source.ReadSuperblock();
            source.ReadControlStructures(0, nullptr);
            target.CalculateParameters(&params, &source);
            disk.log.clear();
            target.Resize(&source);
        } catch (const Common::Error& error) {
            ADD_FAILURE() << c.name << ": " << Text(error);
            continue;
        }
        // Moved up by less than the free clusters, early clusters go up and
        // the later ones down.
        uint32_t up = 0, down = 0, same = 0;
        // Sub-clusters of the source (its clusters unless they are cut) and
        // the target's clusters, in sectors.
        const uint32_t factor = source.remap.splitFactor, perSub = 8 / factor, perCluster = target.sectorsPerBlock;
        EXPECT_EQ(factor, c.blockSize && c.blockSize < 8 ? 8 / c.blockSize : 1) << c.name;
        for (uint32_t k = 0; k < source.blockCount * factor; ++k) {
            if (!source.blockBitmap.Test(k / factor)) continue;
            const uint64_t was = c.from + uint64_t(k) * perSub;
            // A cluster left in place keeps its sector offset inside its new cluster.
            const uint64_t now = target.startSector + uint64_t(source.RemapBlock(k)) * perCluster +
                                 (c.fit && was >= target.startSector ? (was - target.startSector) % perCluster : 0);
            up += now > was;
            down += now < was;
            same += now == was;
        }
        EXPECT_EQ(up > 0, c.bothWays) << c.name;
        // Only a start free to move lines whole groups up with the new grid.
        EXPECT_EQ(same > 0, c.fit) << c.name << " same " << same;
        EXPECT_GT(down, 0u) << c.name << " up " << up;
        // The data move ends where the new boot sector is read and written
        // (one sector; the move transfers whole clusters).
        std::map<uint64_t, size_t> lastRead;
        size_t end = disk.log.size();
        for (size_t i = 0; i < disk.log.size(); ++i) {
            const resizer_test::Transfer& t = disk.log[i];
            if (t.count == 1) {
                end = i;
                break;
            }
            if (t.operation == Fdisk::kIoRead)
                for (uint64_t s = t.sector; s < t.sector + t.count; ++s) lastRead[s] = i;
        }
        ASSERT_LT(end, disk.log.size()) << c.name;
        uint32_t overwritten = 0, early = 0;
        for (size_t i = 0; i < end; ++i) {
            const resizer_test::Transfer& t = disk.log[i];
            if (t.operation != Fdisk::kIoWrite) continue;
            for (uint64_t s = t.sector; s < t.sector + t.count; ++s) {
                auto read = lastRead.find(s);
                if (read == lastRead.end()) continue;
                ++overwritten;
                early += read->second > i;
            }
        }
        EXPECT_GT(overwritten, 0u) << c.name;
        EXPECT_EQ(early, 0u) << c.name;
        // The moved volume as ntfsfix sees it.
        const std::string moved = dir_ + "/moved.img";
        {
            std::ofstream out(moved, std::ios::binary);
            out.write(reinterpret_cast<const char*>(disk.Bytes().data() + target.startSector * 512),
                      std::streamsize(target.fsSectors * 512));
        }
        EXPECT_EQ(Shell("PATH=$PATH:/usr/sbin:/sbin ntfsfix -n " + moved + " >/dev/null 2>&1"), 0) << c.name;
    }
}

// A shrink in place whose zone holds more free clusters than the target
// can spare scatters the clusters behind the zone into the zone's gaps.
// The zone without gaps to fill keeps every used cluster from the boot
// area up to the point where the free clusters reach what the target
// spares: fewer clusters move than when every cluster is packed from the
// start, and the plan taken back restores the target's placement.
TEST_F(NtfsResizeTest, ZoneWithoutFillMovesFewerClustersThanPackingAll) {
    const std::vector<uint8_t> volume = MakeVolume(64, 10000000, true);
    const uint64_t sectors = volume.size() / 512;
    resizer_test::RecordingDisk disk(sectors, 512);
    std::copy(volume.begin(), volume.end(), disk.Bytes().begin());
    NTFSProcessor source, target;
    source.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    target.SetPlacement(&disk, 512, 0, 46 * 2048, nullptr, nullptr, nullptr, nullptr);
    try {
        Plan(source, target);
        source.BeginRemap(&target);
        const uint32_t clusters = target.blockCount;
        // Same start and cluster size: a cluster moves when its number changes.
        auto moved = [&]() {
            uint32_t count = 0, previous = 0;
            bool first = true;
            for (uint32_t c = 0; c < source.blockCount; ++c) {
                if (!source.blockBitmap.Test(c)) continue;
                const uint32_t to = source.RemapBlock(c);
                EXPECT_LT(to, target.blockCount) << c;
                EXPECT_TRUE(first || to > previous) << c;   // the order of the clusters stays
                first = false;
                previous = to;
                count += to != c;
            }
            return count;
        };
        ASSERT_TRUE(source.PlanInPlaceZone());
        ASSERT_GT(source.remap.zoneFill, 0u);
        ASSERT_TRUE(source.PlanZoneWithoutFill());
        EXPECT_EQ(source.remap.zoneFill, 0u);
        EXPECT_EQ(source.remap.zoneStart, source.bootClusters);
        EXPECT_LE(source.remap.zoneEnd - source.remap.zoneStart - source.remap.zoneUsed, target.freeBlocks);
        EXPECT_EQ(source.remap.zoneUsed,
                  CountBits(source.blockBitmap.Data(), source.remap.zoneStart, source.remap.zoneEnd));
        source.SetBitmapWriteRanges();
        const uint32_t kept = moved();
        source.UndoInPlaceZone();
        EXPECT_EQ(target.blockCount, clusters);
        EXPECT_EQ(target.remap.zoneEnd, 0u);
        const uint32_t packed = moved();
        EXPECT_LT(kept, packed);
    } catch (const Common::Error& error) {
        FAIL() << Text(error);
    }
}

// The sectors a caller asks to carry along (entries 1 to 3) follow the
// cluster whose first sector they name; one inside a cluster, one on a free
// cluster and one outside the volume keep the value the target was given,
// and entry 0 is not the resize's to change.
TEST_F(NtfsResizeTest, TrackedSectorsFollowTheirClusters) {
    const std::vector<uint8_t> volume = MakeVolume(16, 1000000);
    const uint64_t sectors = volume.size() / 512;
    const uint64_t to = sectors + 1001;
    resizer_test::RecordingDisk disk(2 * sectors + 1001, 512);
    std::copy(volume.begin(), volume.end(), disk.Bytes().begin());
    NTFSProcessor probe;
    probe.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    probe.ReadSuperblock();
    probe.ReadControlStructures(0, nullptr);
    // The highest used cluster outside the MFT (records are rewritten as
    // they pass) and the lowest free one.
    const uint32_t perCluster = probe.sectorsPerBlock;
    uint32_t used = kNone32, free = kNone32;
    for (uint32_t c = probe.blockCount; c-- > 1;) {
        const uint8_t* bytes = volume.data() + uint64_t(c) * perCluster * 512;
        if (used == kNone32 && probe.blockBitmap.Test(c) && std::memcmp(bytes, "FILE", 4) != 0) used = c;
        if (!probe.blockBitmap.Test(c)) free = c;
    }
    ASSERT_NE(used, kNone32);
    ASSERT_NE(free, kNone32);
    struct Entry {
        uint64_t asked, given;   // the source's entry and the target's before the resize
        bool follows;
    };
    const Entry entries[4] = {{uint64_t(used) * perCluster, 7, false},
                              {uint64_t(used) * perCluster, 11, true},
                              {uint64_t(used) * perCluster + 1, 13, false},
                              {uint64_t(free) * perCluster, 17, false}};
    // Entry 3 is tried again outside the volume by a second resize.
    for (const uint64_t third : {entries[3].asked, sectors + 5}) {
        uint64_t sourceTracked[4], targetTracked[4];
        for (int i = 0; i < 4; ++i) {
            sourceTracked[i] = entries[i].asked;
            targetTracked[i] = entries[i].given;
        }
        sourceTracked[3] = third;
        NTFSProcessor source, target;
        source.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, sourceTracked);
        target.SetPlacement(&disk, 512, to, sectors, nullptr, nullptr, nullptr, targetTracked);
        try {
            Plan(source, target);
            target.Resize(&source);
        } catch (const Common::Error& error) {
            FAIL() << Text(error);
        }
        for (int i = 0; i < 4; ++i) {
            if (!entries[i].follows) {
                EXPECT_EQ(target.trackedSectors[i], entries[i].given) << i << " " << third;
                continue;
            }
            const uint64_t now = target.trackedSectors[i];
            ASSERT_GE(now, target.startSector) << i;
            ASSERT_EQ((now - target.startSector) % target.sectorsPerBlock, 0u) << i;
            // The cluster's bytes are where the entry now points.
            EXPECT_TRUE(std::equal(volume.begin() + int64_t(entries[i].asked * 512),
                                   volume.begin() + int64_t((entries[i].asked + perCluster) * 512),
                                   disk.Bytes().begin() + int64_t(now * 512)))
                << i;
            EXPECT_EQ(now, uint64_t(source.RemapBlock(used)) * target.sectorsPerBlock + target.startSector);
        }
    }
}

// A grow in place writes the MFT bitmap, the empty log and the cluster
// bitmap; with a 2 MiB log that holds bytes in every cluster (the new log
// lies over it here), at two cluster sizes, the log takes many requests
// between the bitmaps' own.  The grown volume's log is all 0xFF from its
// first byte to its last, and ntfsfix and ntfsresize --info find its
// bitmaps in order.
TEST_F(NtfsResizeTest, GrowInPlaceEmptiesTheWholeLogAndKeepsTheBitmaps) {
    for (const uint32_t cluster : {4096u, 1024u}) {
        const std::vector<uint8_t> volume = MakeVolume(64, 3000000, true, cluster);
        const uint64_t sectors = volume.size() / 512, grown = sectors + 40 * 2048;
        resizer_test::RecordingDisk disk(grown, 512);
        std::copy(volume.begin(), volume.end(), disk.Bytes().begin());
        NTFSProcessor source, target;
        source.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        target.SetPlacement(&disk, 512, 0, grown, nullptr, nullptr, nullptr, nullptr);
        try {
            Plan(source, target);
            // More than two batches of 1 MiB.
            ASSERT_GT(source.logClusters, 2 * ((1u << 20) / (cluster + 4))) << cluster;
            source.RefuseUnfinishedLog();
            ASSERT_FALSE(source.logSectors.empty()) << cluster;
            for (const auto& [first, end] : source.logSectors)
                std::fill(disk.Bytes().begin() + int64_t(first * 512), disk.Bytes().begin() + int64_t(end * 512),
                          uint8_t(0x5A));
            target.Resize(&source);
        } catch (const Common::Error& error) {
            FAIL() << Text(error) << " " << cluster;
        }
        // The empty log goes out from one small buffer: its writes together
        // cover the whole log and all name memory within the same 64 KiB.
        uint64_t logSectors = 0;
        uintptr_t low = UINTPTR_MAX, high = 0;
        for (const resizer_test::Transfer& t : disk.log) {
            if (t.operation != Fdisk::kIoWrite) continue;
            const auto begin = disk.Bytes().begin() + int64_t(t.sector * 512);
            if (!std::all_of(begin, begin + int64_t(t.count * 512), [](uint8_t b) { return b == 0xFF; })) continue;
            logSectors += t.count;
            low = std::min(low, t.buffer);
            high = std::max(high, uintptr_t(t.buffer + t.count * 512));
        }
        EXPECT_EQ(logSectors * 512, uint64_t(source.logClusters) * cluster) << cluster;
        EXPECT_LE(high - low, uintptr_t(64u << 10)) << cluster;
        const std::string image = dir_ + "/grown.img";
        {
            std::ofstream out(image, std::ios::binary);
            out.write(reinterpret_cast<const char*>(disk.Bytes().data()), std::streamsize(disk.Bytes().size()));
        }
        const std::string path = "PATH=$PATH:/usr/sbin:/sbin; ";
        const std::string log = resizer_test::Capture(path + "ntfscat -f -i 2 " + image + " 2>/dev/null");
        EXPECT_EQ(log.size(), uint64_t(source.logClusters) * cluster) << cluster;
        EXPECT_EQ(log.find_first_not_of('\xFF'), std::string::npos) << cluster;
        EXPECT_EQ(Shell(path + "ntfsfix -n " + image + " >/dev/null 2>&1"), 0) << cluster;
        const std::string info =
            resizer_test::Capture(path + "ntfsresize --info --force --no-progress-bar " + image + " 2>&1");
        EXPECT_EQ(info.find("mismatch"), std::string::npos) << cluster << "\n" << info;
        EXPECT_NE(info.find("You might resize"), std::string::npos) << cluster << "\n" << info;
    }
}

// A write that fails part-way reaches the caller: on another disk through
// the writer thread, on the same disk from the move itself, at the same and
// at half the cluster size.  A copy leaves its source as it was.
TEST_F(NtfsResizeTest, FailedWriteReachesTheCaller) {
    const std::vector<uint8_t> volume = MakeVolume(16, 1000000);
    const uint64_t sectors = volume.size() / 512;
    // Copies onto another disk or moves up within the same one, at the
    // volume's own cluster size, at half of it and (onto another disk) at
    // twice it; a failing write number of 0 fails none and counts the writes.
    auto run = [&](bool sameDisk, uint32_t blockSize, uint32_t failing, uint32_t* writes) {
        resizer_test::RecordingDisk disk(sectors * 2, 512), other(sectors, 512);
        std::copy(volume.begin(), volume.end(), disk.Bytes().begin());
        resizer_test::RecordingDisk& targetDisk = sameDisk ? disk : other;
        targetDisk.failWrite = failing;
        NTFSProcessor source, target;
        source.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        target.SetPlacement(&targetDisk, 512, sameDisk ? 1001 : 0, sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.disableFitting = 1;
        params.blockSize = blockSize;
        std::string error;
        try {
            source.ReadSuperblock();
            source.ReadControlStructures(0, nullptr);
            target.CalculateParameters(&params, &source);
            target.Resize(&source);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        if (writes) *writes = targetDisk.Count(Fdisk::kIoWrite);
        if (!sameDisk) EXPECT_TRUE(std::equal(volume.begin(), volume.end(), disk.Bytes().begin())) << failing;
        return error;
    };
    const struct {
        uint32_t blockSize;
        bool sameDisk;
    } cases[] = {{0, false}, {0, true}, {4, false}, {4, true}, {16, false}};
    for (const auto& c : cases) {
        const std::string where = std::string(c.sameDisk ? "same disk" : "other disk") +
                                  (c.blockSize == 4 ? ", halved clusters" : c.blockSize ? ", doubled clusters" : "");
        uint32_t writes = 0;
        ASSERT_EQ(run(c.sameDisk, c.blockSize, 0, &writes), "") << where;
        ASSERT_GT(writes, 3u) << where;
        for (const uint32_t failing : {1u, writes / 2, writes})
            EXPECT_EQ(run(c.sameDisk, c.blockSize, failing, nullptr), "Write error") << where << " write " << failing;
    }
}

}  // namespace ntfs_resize_tests
