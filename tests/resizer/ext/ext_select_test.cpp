// The ext processors over images made by mke2fs and debugfs at test time:
// the file information a file callback sees when the inode cannot be read,
// and the copy bitmap read through a volume snapshot that can read block
// bitmaps (a fake over the image) against the bitmap of the ordinary road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../plain_snapshot.h"
#include "../support.h"
#include "resizer/ext/ext_walk.h"
#include "resizer/request.h"

namespace ext_select_tests {

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;

// Reads fail while `failing` is set.
class SwitchedDisk : public Fdisk::SimpleDisk {
public:
    explicit SwitchedDisk(Fdisk::SimpleDisk* inner) : inner_(inner) {}
    uint32_t GetSectorSize() const override { return inner_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        if (failing && op == Fdisk::kIoRead) return Common::Error(1, 0, 0x70003, "unreadable");
        ++reads;
        return inner_->Io(op, sector, buffer, count);
    }
    bool failing = false;
    int reads = 0;

private:
    Fdisk::SimpleDisk* inner_;
};

// A snapshot that reads the block bitmaps itself, from the image: the
// bitmaps as they stand, or with one block's bit cleared, or an error.
class BitmapSnapshot : public resizer_test::PlainSnapshot {
public:
    BitmapSnapshot(Fdisk::SimpleDisk* inner, bool supports) : PlainSnapshot(inner), inner_(inner), supports_(supports) {}
    bool SupportsSnapshotBitmap() const override { return supports_; }
    Common::Error ReadSnapshotBitmap(const Fdisk::SnapshotBitmapRequest& request) override {
        ++calls;
        if (fail) return Common::Error(2, 0, 0x70003, "snapshot gone");
        const uint32_t sectors = request.blockSize / inner_->GetSectorSize();
        std::vector<uint8_t> block(request.blockSize);
        for (uint32_t g = 0; g < request.groupCount; ++g) {
            if (request.groups[g].uninitialised) continue;
            Common::Error error = inner_->Read(request.groups[g].bitmapBlock * sectors, block.data(), sectors);
            if (!error.IsEmpty()) return error;
            for (uint32_t k = 0; k < request.blocksPerGroup; ++k) {
                const uint64_t b = request.firstDataBlock + uint64_t(g) * request.blocksPerGroup + k;
                if (b >= request.blockCount) break;
                if ((block[k >> 3] >> (k & 7)) & 1) request.bits[b >> 3] |= uint8_t(1u << (b & 7));
            }
        }
        if (clearBlock != ~uint64_t(0)) request.bits[clearBlock >> 3] &= uint8_t(~(1u << (clearBlock & 7)));
        return Common::Error();
    }
    int calls = 0;
    bool fail = false;
    uint64_t clearBlock = ~uint64_t(0);

private:
    Fdisk::SimpleDisk* inner_;
    bool supports_;
};

class ExtSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mke2fs >/dev/null && command -v debugfs >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "e2fsprogs missing";
            GTEST_SKIP() << "e2fsprogs missing";
        }
        char pattern[] = "/tmp/wzt-ext-select-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterExt2fsProcessor();
        RegisterExt3fsProcessor();
        RegisterExt4fsProcessor();
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/d && head -c 5000 /dev/urandom > t/d/f && mkfifo t/fifo"), 0);
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string Make(const std::string& options) {
        const std::string image = dir_ + "/v.img";
        EXPECT_EQ(Shell("rm -f " + image + " && truncate -s 16M " + image + " && mke2fs -q -F -d " + dir_ + "/t " +
                        options + " " + image + " >/dev/null 2>&1"),
                  0);
        return image;
    }
    std::string dir_;
};

// An inode that cannot be read gives every answer's fallback, and no error
// escapes; the kind of an entry with a file type needs no inode.
TEST_F(ExtSelectTest, FileInfoOfAnUnreadableInode) {
    const std::string image = Make("-t ext3 -b 1024");
    const uint32_t fifo = uint32_t(std::stoul(Capture("debugfs -R 'stat /fifo' " + image + " 2>/dev/null | sed -n "
                                                      "'s/^Inode: \\([0-9]*\\).*/\\1/p'")));
    Fdisk::ImageDisk file;
    ASSERT_TRUE(file.Open(image, true, 512).IsEmpty());
    SwitchedDisk disk(&file);
    Ext3fsProcessor p;
    p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadGroupDescriptors();
    Bitmap unchanged;
    DigestLog log(p, {}, nullptr, nullptr, &unchanged);
    const std::u16string root, name = u".fifo";
    struct Case {
        uint8_t fileType;
        uint32_t kind;
    } cases[] = {{5, 3}, {0, 0}};   // with the entry's file type the kind is known; without, the fallback
    for (const Case& c : cases) {
        // A walk of its own: nothing read yet.
        Ext2fsProcessor::Walk walk(p, log);
        Ext2fsProcessor::FileInfo info(&p, walk.MakeItem(fifo - 1, 1, c.fileType, kWalkAsk, &root, &name));
        disk.failing = true;
        EXPECT_EQ(info.kind(), c.kind);
        EXPECT_EQ(info.mode(), 0xFFFFFFFFu);
        EXPECT_EQ(info.link_count(), 1u);
        EXPECT_EQ(info.size(), 0u);
        EXPECT_EQ(info.allocated_size(), 0u);
        EXPECT_EQ(info.user_id(), 0xFFFFFFFFu);
        EXPECT_EQ(info.write_time(), 0);
        EXPECT_EQ(info.device_major(), 0u);
        EXPECT_TRUE(info.ok());
        EXPECT_EQ(std::u16string(info.name()), u".fifo");
        EXPECT_TRUE(info.is_hidden());
        EXPECT_EQ(info.file_index(), fifo);
        // Readable again: the inode is read once, on first use.
        disk.failing = false;
        const int before = disk.reads;
        EXPECT_EQ(info.kind(), 3u);
        EXPECT_EQ(info.mode() & 0xF000u, 0x1000u);
        EXPECT_EQ(info.link_count(), 1u);
        EXPECT_EQ(disk.reads - before, 1);
        info.next();
        EXPECT_FALSE(info.ok());
    }
}

// The copy bitmap from the snapshot's block bitmaps equals the ordinary
// road's; a snapshot that fails, a bitmap missing metadata, ext4 and a
// snapshot that cannot read bitmaps are told apart.
TEST_F(ExtSelectTest, CopyBitmapThroughTheSnapshot) {
    struct Case {
        const char* options;
        bool supports;
        bool fail;
        bool clearTable;
        bool logged;     // a committed journal transaction waits for recovery
        int calls;
        uint32_t code;   // 0: the ordinary road's bitmap
    } cases[] = {
        {"-t ext3 -b 1024", true, false, false, false, 1, 0},
        {"-t ext2 -b 4096", true, false, false, false, 1, 0},
        {"-t ext3 -b 1024", true, true, false, false, 1, 0x70021},
        {"-t ext3 -b 1024", true, false, true, false, 1, 0x70016},
        {"-t ext4 -O ^metadata_csum,uninit_bg", true, false, false, false, 0, 0},
        {"-t ext3 -b 1024", false, false, false, false, 0, 0},
        {"-t ext3 -b 1024", true, false, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.fail ? " failing" : "") + (c.clearTable ? " cleared" : "") +
                     (c.logged ? " logged" : ""));
        const std::string image = Make(c.options);
        if (c.logged) {
            ASSERT_EQ(Shell("cd " + dir_ + " && head -c 1024 /dev/urandom > one.bin && printf 'jo\\njw -b 9000 one.bin\\njc\\n' "
                            "> j.cmd && debugfs -w -f j.cmd " + image + " >/dev/null 2>&1 && dumpe2fs -h " + image +
                            " 2>/dev/null | grep -q needs_recovery"),
                      0);
        }
        Fdisk::ImageDisk file;
        ASSERT_TRUE(file.Open(image, true, 512).IsEmpty());
        auto run = [&](Fdisk::SimpleDisk* disk, uint32_t flag, Bitmap* out) {
            PartitionInfo info;
            info.disk = disk;
            info.sectorSize = 512;
            info.sectorCount = file.GetLastSector() + 1;
            info.candidateKinds = 0x70;
            ResizeRequest request;
            request.flags = kReqDetect | kReqQuick | flag;
            request.source = &info;
            request.bitmap = out;
            return RunRequest(request);
        };
        Bitmap ordinary, copied;
        ASSERT_TRUE(run(&file, kReqBitmap, &ordinary).IsEmpty());
        BitmapSnapshot snapshot(&file, c.supports);
        snapshot.fail = c.fail;
        if (c.clearTable) {
            // The first block of group 1's inode table.
            snapshot.clearBlock = std::stoull(Capture("dumpe2fs " + image + " 2>/dev/null | sed -n "
                                                      "'/^Group 1:/,/^Group 2:/s/.*Inode table at \\([0-9]*\\).*/\\1/p'"));
        }
        Common::Error error = run(&snapshot, kReqCopyBitmap, &copied);
        EXPECT_EQ(snapshot.calls, c.calls);
        if (c.code) {
            EXPECT_EQ(error.GetCode(), c.code) << resizer_test::Text(error);
            if (c.fail) {
                EXPECT_FALSE(error.GetCause().IsEmpty());
            }
            continue;
        }
        ASSERT_TRUE(error.IsEmpty()) << resizer_test::Text(error);
        ASSERT_EQ(copied.Bits(), ordinary.Bits());
        EXPECT_EQ(std::memcmp(copied.Data(), ordinary.Data(), Bitmap::WordBytes(copied.Bits())), 0);
    }
}

}  // namespace ext_select_tests
