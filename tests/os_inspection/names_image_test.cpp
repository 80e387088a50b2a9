// The sector locator and the file copies on a FAT partition of an sfdisk
// disk image; the located sectors are checked against the image's bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_model.h"
#include "support/catalog_fixture.h"
#include "image_support.h"
#include "os_inspection/folder_files.h"
#include "os_inspection/names.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// The partition's place in the disk image, in sectors of 512 bytes: it begins at 1 MiB, is 16 MiB
// long and ends before sector 34816. The partition table, the fake partition and the opened volume
// must all use these same two values.
constexpr uint64_t kStart = 2048;
constexpr uint64_t kSectors = 32768;

// Builds a FAT volume from a host folder, places it in a disk image and opens that image twice:
// image_ reads raw sectors by number, volume_ reads files. The tests compare the two. The fake
// disk points at image_, so the model must not be used once image_ is closed.
class NamesImage : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        dir_ = MakeTempDir();
        RunShell("mkdir -p " + dir_ + "/root/data");
        // Every sector of the file holds its own number.
        std::string bytes;
        for (int s = 0; s < 40; ++s) {
            char line[512];
            // The text is 11 characters, such as "sector 017 ", and a letter fills the other 501.
            // Letters repeat after 26 sectors, as in 0 and 26, but the number keeps each sector
            // distinct.
            std::snprintf(line, sizeof(line), "sector %03d ", s);
            bytes += std::string(line) + std::string(512 - std::string(line).size(), char('a' + s % 26));
        }
        WriteHostFile(dir_ + "/root/data/blocks.bin", bytes);
        WriteHostFile(dir_ + "/root/empty.txt", "");
        // The host files must exist before this call, since the script takes the folder as its
        // input.
        ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + dir_ + "/fat.img 16384 16 " + dir_ + "/root"), 0);
        ASSERT_EQ(RunShell("echo '" + std::to_string(kStart) + " " + std::to_string(kSectors) + " 6 " + dir_ +
                           "/fat.img' | " + ScriptDir() + "/make_disk.sh " + dir_ + "/disk.img 20"),
                  0);
        ASSERT_TRUE(image_.Open(dir_ + "/disk.img", false).IsEmpty());
        machine_ = std::make_shared<FakeMachine>();
        machine_->computers.resize(1);
        FakeDisk disk;
        disk.id = 1;
        // A borrowed pointer to the fixture's member, not a copy of the image.
        disk.device = &image_;
        FakePartition p;
        p.id = 11;
        p.start = kStart;
        p.size = kSectors;
        p.fileSystem = kFsFat16;
        p.type = 6;
        disk.partitions.push_back(p);
        machine_->computers[0].disks.push_back(disk);
        ASSERT_TRUE(volume_.Open(dir_ + "/disk.img", kStart, kSectors));
    }
    // Both handles to the image are closed before its folder is removed.
    void TearDown() override {
        volume_.Close();
        image_.Close();
        RunShell("rm -rf " + dir_);
    }

    std::string SectorOfImage(uint64_t sector) {
        std::string bytes(512, '\0');
        Common::DropError(image_.Read(sector, &bytes[0], 1));   // compared below; a failed read shows there
        return bytes;
    }

    std::string dir_;
    Fdisk::ImageDisk image_;
    FatVolume volume_;
    std::shared_ptr<FakeMachine> machine_;
};

}  // namespace

TEST_F(NamesImage, LocatedSectorsHoldTheFilesBytes) {
    auto partition = MakePartition(machine_, 0, 0, 0);
    std::string whole;
    ASSERT_TRUE(read_whole_file(*volume_.Root(), u"data\\blocks.bin", whole));
    // The first two, a middle and the last of the file's 40 sectors; block 17 is byte offset 8704.
    for (uint64_t block : {0u, 1u, 17u, 39u}) {
        uint64_t sector = 0;
        ASSERT_TRUE(locate_file_sector(*partition, *volume_.Root(), u"data\\blocks.bin", block * 512, sector).IsEmpty());
        // The result counts from the start of the disk, not of the partition, so it can be passed
        // to SectorOfImage as it is.
        EXPECT_GT(sector, kStart);
        EXPECT_EQ(SectorOfImage(sector), whole.substr(block * 512, 512)) << block;
    }
    uint64_t sector = 5;
    Common::Error missing = locate_file_sector(*partition, *volume_.Root(), u"nothing.bin", 0, sector);
    EXPECT_EQ(missing.GetCode(), 0x40007u);
    EXPECT_EQ(missing.GetText(), u"Error occurred while opening the file.");
    // Offset 20480 is the file's size, the first byte past its end, and has no sector.
    EXPECT_FALSE(locate_file_sector(*partition, *volume_.Root(), u"data\\blocks.bin", 40 * 512, sector).IsEmpty());
}

TEST_F(NamesImage, CopiesIncludingAnEmptyFile) {
    ASSERT_TRUE(copy_file(*volume_.Root(), u"empty.txt", *volume_.Root(), u"copy.txt").IsEmpty());
    EXPECT_EQ(file_size_in_folder(*volume_.Root(), u"copy.txt"), 0u);
    // Looks the name up as well, to show that the empty copy has a directory entry and not merely
    // a size of 0.
    std::unique_ptr<i_dir::iterator> found(volume_.Root()->iterate_name(u"copy.txt"));
    EXPECT_TRUE(found && found->ok());
    ASSERT_TRUE(copy_file(*volume_.Root(), u"data\\blocks.bin", *volume_.Root(), u"blocks2.bin").IsEmpty());
    std::string a, b;
    ASSERT_TRUE(read_whole_file(*volume_.Root(), u"data\\blocks.bin", a));
    ASSERT_TRUE(read_whole_file(*volume_.Root(), u"blocks2.bin", b));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(copy_file(*volume_.Root(), u"absent", *volume_.Root(), u"x").IsEmpty());
    // An outside program reads the image next, so the volume is closed first. TearDown closes it
    // once more.
    volume_.Close();
    // The partition is cut out of the disk because fsck.fat expects a bare volume. With -n it
    // changes nothing, and exit code 0 means that the copies left the file system consistent.
    EXPECT_EQ(RunShell("dd if=" + dir_ + "/disk.img of=" + dir_ + "/part.img bs=512 skip=" + std::to_string(kStart) +
                       " count=" + std::to_string(kSectors) + " status=none && /usr/sbin/fsck.fat -n " + dir_ +
                       "/part.img >/dev/null 2>&1"),
              0);
}

TEST_F(NamesImage, VolumePathSplits) {
    // The names module keeps state between calls; clearing it makes the result independent of
    // earlier tests.
    reset_name_state();
    std::u16string rootPath, rest;
    ASSERT_TRUE(split_at_volume_root(*volume_.Root(), rootPath, rest).IsEmpty());
    EXPECT_EQ(rootPath, u"C:\\");
    EXPECT_EQ(rest, u"");
    volume_path_split split;
    // The split follows the path as far as folders exist: "data\\" is there, and the rest is
    // returned as missing.
    ASSERT_TRUE(split_volume_path(*volume_.Root(), u"data\\missing\\x.bin", split).IsEmpty());
    ASSERT_TRUE(split.folder);
    EXPECT_EQ(split.rootPath, u"C:\\");
    EXPECT_EQ(split.folderPath, u"data\\");
    EXPECT_EQ(split.missing, u"missing\\x.bin");
    // A file on the way is no folder.
    ASSERT_TRUE(split_volume_path(*volume_.Root(), u"empty.txt\\x", split).IsEmpty());
    // The walk stopped at the root, so the folder part left in split by the previous call must be
    // replaced with an empty one.
    EXPECT_EQ(split.folderPath, u"");
    EXPECT_EQ(split.missing, u"empty.txt\\x");
    std::unique_ptr<i_dir> data(volume_.Root()->open_dir(u"data"));
    ASSERT_TRUE(split_at_volume_root(*data, rootPath, rest).IsEmpty());
    // From a subfolder the remainder is its path below the root, ending in a backslash.
    EXPECT_EQ(rest, u"data\\");
}
