// The NTFS resize over a recording memory disk: a volume made by mkntfs and
// filled by ntfscp is moved over itself by 9 MiB and 3 sectors, up and
// down, also with its clusters halved.  The trace of the data move shows that no sector is written before
// its last read (moving up, clusters went both ways), and ntfsfix accepts
// the moved volume.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"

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
    // A volume of 4 KiB clusters with four files of `fileBytes` each.
    std::vector<uint8_t> MakeVolume(uint32_t mib, uint32_t fileBytes) {
        const std::string image = dir_ + "/v.img";
        std::string script = "PATH=$PATH:/usr/sbin:/sbin; set -e; truncate -s " + std::to_string(mib) + "M " + image +
                             "; mkntfs -F -q -f -c 4096 " + image + " >/dev/null 2>&1";
        for (int i = 0; i < 4; ++i) {
            const std::string file = dir_ + "/f" + std::to_string(i);
            script += "; head -c " + std::to_string(fileBytes) + " /dev/urandom > " + file + "; ntfscp -f " +
                      image + " " + file + " f" + std::to_string(i) + " >/dev/null 2>&1";
        }
        EXPECT_EQ(Shell(script), 0);
        std::ifstream in(image, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    } cases[] = {{"up", 0, 18435, true, 0},
                 {"down", 18435, 5, false, 0},
                 {"up halved", 0, 18435, true, 4},
                 {"up, twice the cluster size", 0, 18435, true, 16},
                 {"down, sixteen times the cluster size", 18435, 5, false, 128}};
    for (const Case& c : cases) {
        resizer_test::RecordingDisk disk(sectors + 18435, 512);
        std::copy(volume.begin(), volume.end(), disk.Bytes().begin() + c.from * 512);
        NTFSProcessor source, target;
        source.SetPlacement(&disk, 512, c.from, sectors, nullptr, nullptr, nullptr, nullptr);
        target.SetPlacement(&disk, 512, c.to, sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.disableFitting = 1;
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
        uint32_t up = 0, down = 0;
        // Sub-clusters of the source (its clusters unless they are cut) and
        // the target's clusters, in sectors.
        const uint32_t factor = source.remap.splitFactor, perSub = 8 / factor, perCluster = target.sectorsPerBlock;
        EXPECT_EQ(factor, c.blockSize && c.blockSize < 8 ? 8 / c.blockSize : 1) << c.name;
        for (uint32_t k = 0; k < source.blockCount * factor; ++k) {
            if (!source.blockBitmap.Test(k / factor)) continue;
            const uint64_t was = c.from + uint64_t(k) * perSub;
            const uint64_t now = c.to + uint64_t(source.RemapBlock(k)) * perCluster;
            up += now > was;
            down += now < was;
        }
        EXPECT_EQ(up > 0, c.bothWays) << c.name;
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
            out.write(reinterpret_cast<const char*>(disk.Bytes().data() + c.to * 512), std::streamsize(sectors * 512));
        }
        EXPECT_EQ(Shell("PATH=$PATH:/usr/sbin:/sbin ntfsfix -n " + moved + " >/dev/null 2>&1"), 0) << c.name;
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
