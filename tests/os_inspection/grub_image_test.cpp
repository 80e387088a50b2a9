// The GRUB stage record on disk images holding GRUB Legacy 0.97's own stage
// files, placed by grub_fixture.py and read back by it independently.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "fake_model.h"
#include "image_support.h"
#include "os_inspection/grub_info.h"
#include "os_inspection/names.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// The same numbers stand as literals in the shell commands below (63 and 32768 in MakeDisk,
// PartitionImage and the dd calls), so all of them must change together. At 512 bytes a sector the
// partition is 16 MiB.
constexpr uint64_t kPartStart = 63;
constexpr uint64_t kPartSectors = 32768;

// One list serves the whole program because the log hook is a plain function without an object to
// write to. SetUp empties it so that no test sees the lines of another.
std::vector<std::string>& TraceLines() {
    static std::vector<std::string> lines;
    return lines;
}
void OnRecord(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
    TraceLines().push_back(narrow(text));
}
// Matches any part of any line since the last clear. Lines of AddGrubInfo are still there when
// RestoreGrubInfo has run, so a text meant to prove the second step must not be one the first step
// logs as well.
bool Traced(const std::string& text) {
    for (const std::string& line : TraceLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// The stage files are made once for the suite, while each test gets its own folder, disks and log.
// A test installs GRUB into an image, lets AddGrubInfo record it, changes the image with outside
// tools and then checks what RestoreGrubInfo wrote. Unmount must stand between work through the
// drivers and work by the tools, because both sides would otherwise see old sectors.
class GrubImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        stages_ = MakeTempDir();
        ASSERT_EQ(RunShell("/usr/bin/python3 " + ScriptDir() + "/grub_fixture.py stages " + stages_), 0);
    }
    static void TearDownTestSuite() { RunShell("rm -rf " + stages_); }

    void SetUp() override {
        previousHooks_ = Common::SetLogHooks({nullptr, nullptr, &OnRecord});
        TraceLines().clear();
        dir_ = MakeTempDir();
    }
    void TearDown() override {
        // Closing comes before the folder is removed, since a volume's driver may still write back
        // to its image. The old log hooks return only after that, so lines logged while closing
        // still go to OnRecord.
        for (auto& volume : volumes_) volume->Close();
        for (auto& disk : disks_) disk->Close();
        Common::SetLogHooks(previousHooks_);
        RunShell("rm -rf " + dir_);
    }

    std::string Fixture(const std::string& arguments) {
        // The variable is set in front of the command and so holds for this one python call only.
        // Callers that join commands with && have to keep that in mind.
        return "GRUB_STAGES=" + stages_ + " /usr/bin/python3 " + ScriptDir() + "/grub_fixture.py " + arguments;
    }

    // A disk with one FAT16 partition at sector 63 whose root holds the
    // given files (and boot/grub/stage2); returns its image path.
    std::string MakeDisk(const std::string& name, const std::string& extraCommands = "") {
        const std::string root = dir_ + "/" + name + "_root";
        RunShell("mkdir -p " + root + "/boot/grub && cp " + stages_ + "/stage2 " + root + "/boot/grub/stage2");
        const std::string fat = dir_ + "/" + name + "_fat.img";
        EXPECT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + fat + " 16384 16 " + root), 0);
        // The path of the FAT image is added as the last argument of the extra command. It runs
        // before the image is copied into the disk, so its changes end up in the partition.
        if (!extraCommands.empty()) EXPECT_EQ(RunShell(extraCommands + " " + fat), 0);
        const std::string image = dir_ + "/" + name + ".img";
        // The line gives start, length, type and content of the partition and has to agree with
        // kPartStart, kPartSectors and the type AddDisk puts into the model.
        EXPECT_EQ(RunShell("echo '63 32768 6 " + fat + "' | " + ScriptDir() + "/make_disk.sh " + image + " 20"), 0);
        return image;
    }

    // Adds a disk of the machine over an image file.
    void AddDisk(const std::string& image, uint8_t bios, uint64_t id, bool withPartition = true) {
        // disks_, paths_ and volumes_ each grow by one here, so an index means the same disk in
        // all three. The volume entry is added even when the disk has no partition in the model.
        disks_.push_back(std::make_unique<Fdisk::ImageDisk>());
        paths_.push_back(image);
        ASSERT_TRUE(disks_.back()->Open(image, false).IsEmpty());
        volumes_.push_back(std::make_unique<FatVolume>());
        if (machine_->computers.empty()) machine_->computers.resize(1);
        FakeDisk disk;
        disk.id = id;
        disk.biosNumber = bios;
        disk.device = disks_.back().get();
        disk.geometry = Fdisk::ChsAddress{63, 254, 0};
        if (withPartition) {
            FakePartition p;
            // Keeps partition ids apart from each other and from the small disk ids: disk 1 gets
            // partition 11, disk 2 gets 21.
            p.id = id * 10 + 1;
            p.start = kPartStart;
            p.size = kPartSectors;
            p.type = 6;
            p.fileSystem = kFsFat16;
            p.numbers[0] = 1;
            // The lambda may keep this plain pointer because the vector owns the volumes through
            // unique_ptr: they stay at their address when the vector grows.
            FatVolume* volume = volumes_.back().get();
            const std::string path = image;
            p.openRoot = [volume, path]() -> std::unique_ptr<rio_dir> {
                // The volume is opened at the first request and then reused. After Unmount has
                // closed it Root() is null again, so the next request reads the image afresh.
                if (!volume->Root() && !volume->Open(path, kPartStart, kPartSectors)) return nullptr;
                // The caller owns and deletes what it gets, so it is given a separate folder
                // object while the volume keeps its root.
                return std::unique_ptr<rio_dir>(volume->Root()->open_dir(u"."));
            };
            disk.partitions.push_back(p);
        }
        machine_->computers[0].disks.push_back(disk);
    }
    // Drops every mounted volume and reopens the images, so that changes
    // made by the tools are seen (the image files' read buffers go too).
    void Unmount() {
        for (auto& volume : volumes_) volume->Close();
        for (size_t i = 0; i < disks_.size(); ++i) {
            // The ImageDisk objects are reopened and not replaced, because the machine model holds
            // plain pointers to them.
            disks_[i]->Close();
            ASSERT_TRUE(disks_[i]->Open(paths_[i], false).IsEmpty());
        }
    }
    // Each call builds a new object from machine_, so a test changes the model first and then
    // calls Disk or Computer again.
    std::unique_ptr<disk_info> Disk(size_t index) { return MakeDisk(machine_, 0, index); }
    std::unique_ptr<computer_info> Computer() { return MakeComputer(machine_, 0); }
    // The MakeDisk that takes a name hides the namespace function of the same name inside this
    // class. This overload makes the call above find it again.
    std::unique_ptr<disk_info> MakeDisk(std::shared_ptr<FakeMachine> m, size_t c, size_t d) {
        return OsInspectionTest::MakeDisk(std::move(m), c, d);
    }

    // "drive D sector S segment G" and "block F C G" lines of the fixture's reader.
    std::string Read(const std::string& mbrImage, const std::string& stage2Image) {
        return Capture(Fixture("read " + mbrImage + " " + stage2Image));
    }
    // What the reader should print for a stage 2 at its current place.
    std::string Expected(uint32_t drive, const std::string& stage2Image) {
        // Works out the reader's text from the file's runs alone, without the code under test. For
        // runs 100+10 and 300+5 on drive 128 it gives sector 100 at segment 2048, then "block 101
        // 9 2080" and "block 300 5 2368".
        std::istringstream runs(Capture(Fixture("runs " + stage2Image + " 63 boot/grub/stage2")));
        std::vector<std::pair<uint64_t, uint64_t>> pieces;
        uint64_t first, count;
        while (runs >> first >> count) pieces.emplace_back(first, count);
        std::ostringstream out;
        // Protects the access to pieces[0] when the fixture printed nothing, and the odd text
        // makes the comparison fail visibly.
        if (pieces.empty()) return "no runs";
        out << "drive " << drive << " sector " << pieces[0].first << " segment 2048\n";
        // Stage 1 loads the first sector of stage 2 itself, so the block list starts with the
        // second one.
        pieces[0].first += 1;
        pieces[0].second -= 1;
        // The first sector goes to 0x800 and fills 512 bytes, which is 0x20 paragraphs of 16
        // bytes, so the rest begins at 0x820.
        uint32_t segment = 0x820;
        for (const auto& piece : pieces) {
            // A first run of one sector is used up by the step above and must leave no entry in
            // the list.
            if (piece.second == 0) continue;
            out << "block " << piece.first << " " << piece.second << " " << segment << "\n";
            segment += uint32_t(piece.second) * 0x20;
        }
        return out.str();
    }
    std::string Sha(const std::string& image) { return Capture("sha256sum < " + image); }

    // Rewrites stage 2 to other clusters: a filler takes its old place.
    static std::string MoveStage2(const std::string& fatImage, const std::string& stages, bool fragmented) {
        // Callers wrap this script in bash -c '...', so it must not contain a single quote. The
        // quotes also keep $i, $s and $n from being expanded by the outer shell. The variable
        // stops mtools from refusing the image over its geometry.
        std::string script = "export MTOOLS_SKIP_CHECK=1; i=" + fatImage + "; s=" + stages + "/stage2; ";
        script += "mdel -i $i ::/boot/grub/stage2; ";
        if (fragmented) {
            // Sixty small files, every other one deleted, leave holes of one
            // cluster each for stage 2 to fill.
            script += "head -c 2048 /dev/zero > $i.f; for n in $(seq 1 60); do mcopy -i $i $i.f ::/F$n; done; ";
            // Deletes files 1, 3, 5 up to 59, which leaves 30 holes with a file between each two
            // of them.
            script += "for n in $(seq 1 2 60); do mdel -i $i ::/F$n; done; ";
        } else {
            // The 128 KiB filler is written after the delete and before the copy, so the freed
            // clusters are taken when stage 2 comes back.
            script += "head -c 131072 /dev/zero > $i.f; mcopy -i $i $i.f ::/FILLER; ";
        }
        script += "mcopy -i $i $s ::/boot/grub/stage2";
        return script;
    }

    // Static because SetUpTestSuite runs before any fixture object exists.
    static std::string stages_;
    std::string dir_;
    std::shared_ptr<FakeMachine> machine_ = std::make_shared<FakeMachine>();
    std::vector<std::unique_ptr<Fdisk::ImageDisk>> disks_;
    std::vector<std::string> paths_;
    std::vector<std::unique_ptr<FatVolume>> volumes_;
    Common::LogHooks previousHooks_{};
};
std::string GrubImage::stages_;

// Only builds the command and leaves running it to the caller. The way back is a dd with seek=63
// and conv=notrunc; without notrunc the disk image would be cut off behind the partition.
std::string PartitionImage(const std::string& disk, const std::string& out) {
    return "dd if=" + disk + " of=" + out + " bs=512 skip=63 count=32768 status=none";
}

}  // namespace

TEST_F(GrubImage, StageTwoRecordedAndLeftAloneInPlace) {
    const std::string image = MakeDisk("a");
    ASSERT_EQ(RunShell(Fixture("install " + image + " " + image + " 63 boot/grub/stage2 0x80")), 0);
    AddDisk(image, 0x80, 1);
    // The record lives in this object between the two calls, so the same one has to do both the
    // adding and the restoring.
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("grub_info_impl::AddGrubInfo with Computer - local, Disk BIOS num - 128 begin"));
    EXPECT_TRUE(Traced("Stage 2 BIOS disk is 128"));
    EXPECT_TRUE(Traced("  Stage 2 file name is boot/grub/stage2"));
    EXPECT_TRUE(Traced("Stage 2 info saved successfully"));
    const std::string before = Sha(image);
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 2 doesn't need to be updated"));
    // The driver may hold writes back until its volume is closed, so the hash is taken only after
    // this.
    Unmount();
    EXPECT_EQ(Sha(image), before);
}

TEST_F(GrubImage, MovedStageTwoIsPatched) {
    const std::string image = MakeDisk("b");
    ASSERT_EQ(RunShell(Fixture("install " + image + " " + image + " 63 boot/grub/stage2 0x80")), 0);
    AddDisk(image, 0x80, 1);
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    ASSERT_TRUE(Traced("Stage 2 info saved successfully"));
    Unmount();
    const std::string part = dir_ + "/b_part.img";
    // Copies the partition out, moves stage 2 inside the copy and writes it back. The MBR is not
    // touched, so it still points at the old sectors.
    ASSERT_EQ(RunShell(PartitionImage(image, part) + " && bash -c '" + MoveStage2(part, stages_, false) +
                       "' && dd if=" + part + " of=" + image + " bs=512 seek=63 conv=notrunc status=none"),
              0);
    Unmount();
    // Keeps what the boot records say before the repair, which proves below that the restore
    // changed them.
    const std::string stale = Read(image, image);
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 2 first sector sector changed from"));
    EXPECT_TRUE(Traced("Stage1 updated successfully"));
    EXPECT_TRUE(Traced("updated successfully"));
    Unmount();
    const std::string patched = Read(image, image);
    EXPECT_NE(patched, stale);
    EXPECT_EQ(patched, Expected(128, image));
    // Stage 2 is patched in place inside the FAT volume, so the file system must still pass a
    // check. With -n fsck only reports and repairs nothing.
    EXPECT_EQ(RunShell(PartitionImage(image, part) + " && /usr/sbin/fsck.fat -n " + part + " >/dev/null 2>&1"), 0);
}

TEST_F(GrubImage, TooFragmentedStageTwoIsLeftAsItIs) {
    const std::string image = MakeDisk("c");
    ASSERT_EQ(RunShell(Fixture("install " + image + " " + image + " 63 boot/grub/stage2 0x80")), 0);
    AddDisk(image, 0x80, 1);
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    ASSERT_TRUE(Traced("Stage 2 info saved successfully"));
    Unmount();
    const std::string part = dir_ + "/c_part.img";
    ASSERT_EQ(RunShell(PartitionImage(image, part) + " && bash -c '" + MoveStage2(part, stages_, true) +
                       "' && dd if=" + part + " of=" + image + " bs=512 seek=63 conv=notrunc status=none"),
              0);
    Unmount();
    // The new first sector of stage 2, as the tools placed it.
    std::istringstream runs(Capture(Fixture("runs " + image + " 63 boot/grub/stage2")));
    uint64_t first = 0, count = 0;
    size_t pieces = 0;
    // Counts all runs but keeps only the first one, whose start is the sector where stage 2 now
    // begins.
    for (uint64_t f, c; runs >> f >> c; ++pieces)
        if (pieces == 0) first = f, count = c;
    // The premise of the test: with 25 runs or fewer the refusal below might not be reached.
    ASSERT_GT(pieces, 25u);
    // Hashes the first sector of stage 2 alone, the one that holds the block list. A refused
    // restore must not leave a half-written list there.
    const std::string stage2Before = Capture("dd if=" + image + " bs=512 skip=" + std::to_string(first) +
                                             " count=1 status=none | sha256sum");
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage2 become too fragmented after restore"));
    Unmount();
    EXPECT_EQ(Capture("dd if=" + image + " bs=512 skip=" + std::to_string(first) + " count=1 status=none | sha256sum"),
              stage2Before);
}

TEST_F(GrubImage, BootDriveFollowsTheStageTwoDisk) {
    const std::string mbrImage = dir_ + "/mbr.img";
    ASSERT_EQ(RunShell("echo '2048 4096 83' | " + ScriptDir() + "/make_disk.sh " + mbrImage + " 4"), 0);
    const std::string image = MakeDisk("d");
    ASSERT_EQ(RunShell(Fixture("install " + mbrImage + " " + image + " 63 boot/grub/stage2 0x81")), 0);
    // The order matters: index 0 is the disk with the MBR and index 1 the one with stage 2, which
    // is renumbered further down. The MBR disk's own partition is left out of the model.
    AddDisk(mbrImage, 0x80, 1, false);
    AddDisk(image, 0x81, 2);
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 2 BIOS disk is 129"));
    ASSERT_TRUE(Traced("Stage 2 info saved successfully"));
    // The stage 2 disk is BIOS disk 0x82 now.
    machine_->computers[0].disks[1].biosNumber = 0x82;
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 2 disk BIOS num changed from 129 to 130"));
    Unmount();
    // The file did not move, so only the drive may differ: 0x82 is 130, while sector and blocks
    // still follow the runs.
    EXPECT_EQ(Read(mbrImage, image), Expected(130, image));
}

TEST_F(GrubImage, StageOnePointFiveIsPutBack) {
    const std::string image = MakeDisk("e");
    // In GRUB Legacy a boot drive of 0xFF means the drive the BIOS started from, so this MBR names
    // no fixed disk.
    ASSERT_EQ(RunShell(Fixture("install " + image + " " + image + " 63 boot/grub/stage2 0xFF " + stages_ + "/fat_stage1_5")),
              0);
    AddDisk(image, 0x80, 1);
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 1.5 detected"));
    EXPECT_FALSE(Traced("Stage 2 info saved successfully"));   // no stage 2 entry for such an MBR
    // Sectors 1 to 62 are the gap between the MBR and the partition at 63, where stage 1.5 lies.
    const std::string saved = Capture("dd if=" + image + " bs=512 skip=1 count=62 status=none | sha256sum");
    // Damages sectors 5 to 7, inside the gap, so that the saved copy differs from the disk.
    ASSERT_EQ(RunShell("dd if=/dev/urandom of=" + image + " bs=512 seek=5 count=3 conv=notrunc status=none"), 0);
    Unmount();
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 1.5 data changed"));
    EXPECT_TRUE(Traced("62 sectors writed success"));
    Unmount();
    EXPECT_EQ(Capture("dd if=" + image + " bs=512 skip=1 count=62 status=none | sha256sum"), saved);
}

TEST_F(GrubImage, StageOnePointFiveIsNotWrittenOverANewLayout) {
    const std::string image = MakeDisk("f");
    ASSERT_EQ(RunShell(Fixture("install " + image + " " + image + " 63 boot/grub/stage2 0xFF " + stages_ + "/fat_stage1_5")),
              0);
    AddDisk(image, 0x80, 1);
    auto grub = create_grub_info();
    grub->AddGrubInfo(*Computer(), *Disk(0));
    ASSERT_TRUE(Traced("Stage 1.5 detected"));
    // The layout changes: a partition now begins at sector 2.
    Unmount();
    // Start sector 2 lies inside the 62 recorded sectors, so writing them back would overwrite the
    // new partition.
    ASSERT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x8b4c3f2e\\nunit: sectors\\nstart=2, size=30000, type=6\\n' | "
                       "/usr/sbin/sfdisk -q --no-reread " + image + " >/dev/null 2>&1"),
              0);
    // The model does not read the table from the image, so it has to be told of the new start as
    // well.
    machine_->computers[0].disks[0].partitions[0].start = 2;
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + image + " bs=512 seek=2 count=8 conv=notrunc status=none"), 0);
    Unmount();
    const std::string before = Sha(image);
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 1.5 area holds partition records, not restored"));
    EXPECT_EQ(Sha(image), before);
    // The MBR no longer starts GRUB: nothing is written either.
    machine_->computers[0].disks[0].partitions[0].start = 63;
    // Clears bytes 0x40 to 0x4F, which hold the boot drive and the sector and segment of stage 2.
    // The partition is back at 63 in model and table, so the layout is no longer a reason to
    // refuse.
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + image + " bs=1 seek=64 count=16 conv=notrunc status=none && "
                       "printf 'label: dos\\nlabel-id: 0x8b4c3f2e\\nunit: sectors\\nstart=63, size=30000, type=6\\n' | "
                       "/usr/sbin/sfdisk -q --no-reread " + image + " >/dev/null 2>&1"),
              0);
    // With the gap zeroed the saved sectors differ from the disk, so an unwanted restore would
    // change the hash.
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + image + " bs=512 seek=1 count=62 conv=notrunc status=none"), 0);
    Unmount();
    const std::string beforeSecond = Sha(image);
    TraceLines().clear();
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    EXPECT_EQ(Sha(image), beforeSecond);
}

TEST_F(GrubImage, GptDiskWithStageOneInItsProtectiveMbrStaysClean) {
    const std::string image = dir_ + "/gpt.img";
    ASSERT_EQ(RunShell("truncate -s 20M " + image + " && /usr/sbin/sgdisk -o -n 1:2048:10239 -n 2:10240:20479 " + image +
                       " >/dev/null"),
              0);
    // GRUB's stage 1 in the protective MBR, booting from the BIOS drive.
    ASSERT_EQ(RunShell("dd if=" + stages_ + "/stage1 of=" + image + " bs=1 count=440 conv=notrunc status=none"), 0);
    AddDisk(image, 0x80, 1, false);
    machine_->computers[0].disks[0].partitions.clear();
    auto grub = create_grub_info();
    // The disk is handed over to the GPT scheme.
    machine_->computers[0].disks[0].scheme = 0xEE;
    grub->AddGrubInfo(*Computer(), *Disk(0));
    EXPECT_TRUE(Traced("Stage 1.5 detected"));
    // Changes the GPT after it was recorded. The primary header and its entries lie in the sectors
    // behind the MBR, so putting back the old ones would contradict the backup at the end of the
    // disk.
    ASSERT_EQ(RunShell("/usr/sbin/sgdisk -d 2 " + image + " >/dev/null"), 0);
    Unmount();
    grub->RestoreGrubInfo(*Computer(), *Disk(0));
    const std::string verify = Capture("/usr/sbin/sgdisk -v " + image + " 2>&1");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}
