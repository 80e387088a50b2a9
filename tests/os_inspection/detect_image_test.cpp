// Operating system detection over an sfdisk disk whose FAT partitions were
// filled by mkfs.fat and mcopy: an XP-like system partition (boot.ini, ntldr,
// a kernel image built by windres), a Windows 98 partition, a Linux
// partition and the hidden backup partition last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_text.h"
#include "fake_model.h"
#include "image_support.h"
#include "os_inspection/bootini.h"
#include "os_inspection/names.h"
#include "os_inspection/os_detect.h"
#include "os_inspection/os_kinds.h"
#include "support/catalog_fixture.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// Builds partitioned disk images, describes them to a fake machine model and compares the systems
// the detection finds with expected rows. StandardParts writes the source files, AddDisk packs
// them into an image and a model disk, and Detect walks the operating system iterator into Row
// values. Files must therefore be changed between StandardParts and AddDisk. A log hook collects
// trace lines in one shared list, through which tests see steps that leave no row. Later tests
// swap in a boot store that chains to the older loader.
std::vector<std::string>& DetectTraceLines() {
    static std::vector<std::string> lines;
    return lines;
}
// The hook is a plain function without a context argument, so it has to reach the list through a
// static.
void OnDetectRecord(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
    DetectTraceLines().push_back(narrow(text));
}
// Looks for a part of a line, so callers need not know what surrounds the text.
bool DetectTraced(const std::string& text) {
    for (const std::string& line : DetectTraceLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Describes one partition to create. Start and size count 512-byte sectors. The file system is
// what the model reports and need not match the volume on disk: the Linux tests pass a FAT12
// volume off as kFsExt2 so that its files can be read.
struct Part {
    uint64_t start, size;
    uint8_t type;
    int fileSystem;
    int bits;              // FAT bits, 0: no file system made
    std::string name;      // folder of its files below the test folder
    // Names use the 11-character form of a FAT directory entry, padded with spaces and without a
    // dot, as boot code holds them.
    std::string bootName;  // loader name put into the boot code, or ""
    char letter9x = 0;     // drive letter in the Windows 9x view
};

struct Row {
    int kind;
    std::u16string name;
    // An id is the disk's id times 100 plus the partition's position from 1, so 102 is the second
    // partition of the first disk. 0 stands for no partition.
    uint64_t boot, system;   // partition ids
    std::u16string root;
    bool operator==(const Row& o) const {
        return kind == o.kind && name == o.name && boot == o.boot && system == o.system && root == o.root;
    }
};

// Found by the test framework through its name, so a failed comparison shows readable rows instead
// of raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << "{" << row.kind << ", " << narrow(row.name) << ", " << row.boot << ", " << row.system << ", "
         << narrow(row.root) << "}";
}

const char kDetectBootIni[] =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";

class DetectImage : public ::testing::Test {
protected:
    // The kernel images are built once and shared by the suite's tests; disks are made afresh in
    // each test.
    static void SetUpTestSuite() {
        kernels_ = MakeTempDir();
        ASSERT_EQ(RunShell(ScriptDir() + "/make_kernels.sh " + kernels_ + " >/dev/null"), 0);
    }
    static void TearDownTestSuite() { RunShell("rm -rf " + kernels_); }
    // Trace lines and name state outlive a single test, so both are reset here. The previous log
    // hooks are kept for TearDown to put back.
    void SetUp() override {
        Testing::EnsureProductCatalog();
        previousHooks_ = Common::SetLogHooks({nullptr, nullptr, &OnDetectRecord});
        DetectTraceLines().clear();
        reset_name_state();
        dir_ = MakeTempDir();
    }
    // Volumes and disks close before their image files are deleted. The boot parser factory is
    // cleared here too, so a test that installs one cannot affect the next, even when it stops
    // early.
    void TearDown() override {
        for (auto& volume : volumes_) volume->Close();
        for (auto& disk : disks_) disk->Close();
        Common::SetLogHooks(previousHooks_);
        set_vista_boot_parser_factory(nullptr);
        RunShell("rm -rf " + dir_);
    }

    std::string Folder(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        RunShell("mkdir -p " + path);
        return path;
    }
    void File(const std::string& path, const std::string& bytes) {
        // Creates missing parent folders first, so a nested path such as lin/etc/issue works in
        // one call.
        RunShell("mkdir -p $(dirname " + dir_ + "/" + path + ")");
        WriteHostFile(dir_ + "/" + path, bytes);
    }

    // The XP, Windows 98, Linux and backup partitions of the fixture.
    std::vector<Part> StandardParts() {
        // These files land in host folders and reach a volume only in AddDisk. A test that wants
        // different content calls File again after StandardParts; the other order would be
        // overwritten here.
        File("xp/boot.ini", kDetectBootIni);
        File("xp/ntldr", std::string(4000, 'n') + "OS Loader V5.1" + std::string(200, 'n'));
        RunShell("mkdir -p " + dir_ + "/xp/WINDOWS/system32 && cp " + kernels_ + "/ntoskrnl-i686-5.1.exe " + dir_ +
                 "/xp/WINDOWS/system32/ntoskrnl.exe");
        // 120000 + 10 + 100 bytes make the size of 120110 that the trace test expects.
        File("w98/io.sys", std::string(120000, 'i') + "Windows 98" + std::string(100, 'i'));
        // D: is the letter the Windows 98 partition gets in the table below, so this folder leads
        // back to that same partition.
        File("w98/msdos.sys", "[Paths]\r\nWinDir=D:\\WINDOWS\r\nWinBootDir=D:\\WINDOWS\r\n[Options]\r\nBootGUI=1\r\n");
        Folder("kv");
        // Ranges must not overlap. The Linux partition ends at 114688 + 4096 = 118784, exactly
        // where the backup partition starts.
        return {
            {2048, 70000, 0x0C, kFsFat32, 32, "xp", "NTLDR      ", 0},
            {73728, 40000, 0x06, kFsFat16, 16, "w98", "IO      SYSMSDOS   SYS", 'D'},
            {114688, 4096, 0x83, kFsNone, 0, "", "", 0},
            {118784, 20480, 0xBC, kFsFat16, 16, "kv", "", 0},
        };
    }

    // Makes the disk image and adds it to the machine as disk `index`.
    void AddDisk(const std::vector<Part>& parts, uint8_t bios, uint32_t sectorSize = 512, const std::string& mbrText = "") {
        // Numbered by the disks opened so far, so a test that adds several disks gets a separate
        // image for each.
        const std::string image = dir_ + "/disk" + std::to_string(disks_.size()) + ".img";
        std::string layout;
        for (size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            std::string volume;
            if (p.bits) {
                volume = dir_ + "/vol" + std::to_string(disks_.size()) + "_" + std::to_string(i) + ".img";
                const std::string attributes = dir_ + "/" + p.name + ".attr";
                WriteHostFile(attributes, p.name == "xp" ? "boot.ini +r +h +s\nntldr +r +h +s\n" : "");
                // The script takes the size in KiB: 70000 sectors of 512 bytes become 35000.
                ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + volume + " " + std::to_string(p.size / 2) + " " +
                                   std::to_string(p.bits) + " " + dir_ + "/" + p.name + " " + attributes),
                          0);
                if (!p.bootName.empty()) {
                    // Boot code starts at byte 90 of a FAT32 boot sector and at byte 62 for FAT12
                    // and FAT16. Another 300 bytes put the name at 390 or 362, behind the file
                    // system's parameters. Even the 22-character DOS pair ends at 384, well before
                    // the sector's closing signature at 510.
                    const uint32_t at = (p.bits == 32 ? 90 : 62) + 300;
                    ASSERT_EQ(RunShell("printf '%s' '" + p.bootName + "' | dd of=" + volume + " bs=1 seek=" +
                                       std::to_string(at) + " conv=notrunc status=none"),
                              0);
                }
            }
            // A partition without a file system leaves the volume name empty and gets just its
            // table entry.
            layout += std::to_string(p.start) + " " + std::to_string(p.size) + " " + HexType(p.type) + " " + volume + "\n";
        }
        WriteHostFile(dir_ + "/layout", layout);
        ASSERT_EQ(RunShell(ScriptDir() + "/make_disk.sh " + image + " 80 < " + dir_ + "/layout"), 0);
        // Byte 300 lies in the MBR's boot code, ahead of the partition table at 446, so the
        // partitions stay intact.
        if (!mbrText.empty()) {
            ASSERT_EQ(RunShell("printf '%s' '" + mbrText + "' | dd of=" + image +
                               " bs=1 seek=300 conv=notrunc status=none"),
                      0);
        }
        disks_.push_back(std::make_unique<Fdisk::ImageDisk>());
        ASSERT_TRUE(disks_.back()->Open(image, false).IsEmpty());
        if (machine_->computers.empty()) machine_->computers.resize(1);
        FakeDisk disk;
        // Taken after the disk was added to the list, so ids start at 1 and the first partition
        // becomes 101.
        disk.id = disks_.size();
        disk.biosNumber = bios;
        disk.sectorSize = sectorSize;
        disk.device = disks_.back().get();
        for (size_t i = 0; i < parts.size(); ++i) {
            const Part& p = parts[i];
            FakePartition fake;
            fake.id = disk.id * 100 + i + 1;
            fake.start = p.start;
            fake.size = p.size;
            fake.type = p.type;
            fake.fileSystem = p.fileSystem;
            // The three numbering slots get the same position, so the partition number in boot.ini
            // means the same under each of them.
            fake.numbers[0] = fake.numbers[1] = fake.numbers[2] = int(i + 1);
            if (p.letter9x) fake.letters[3] = p.letter9x;
            if (p.bits) {
                volumes_.push_back(std::make_unique<FatVolume>());
                // The pointer stays valid when the vector grows, because the volume itself is held
                // by a unique_ptr and does not move.
                FatVolume* volume = volumes_.back().get();
                const uint64_t start = p.start, size = p.size;
                fake.openRoot = [volume, image, start, size]() -> std::unique_ptr<rio_dir> {
                    // The volume is opened on first use, at the partition's place inside the disk
                    // image, and then kept open. Each call returns a separate directory object
                    // that the caller owns. A failed open gives null.
                    if (!volume->Root() && !volume->Open(image, start, size)) return nullptr;
                    return std::unique_ptr<rio_dir>(volume->Root()->open_dir(u"."));
                };
            }
            disk.partitions.push_back(fake);
        }
        // The model takes a copy, so later changes, such as an extra drive letter, have to go
        // through machine_.
        machine_->computers[0].disks.push_back(disk);
    }

    static std::string HexType(uint8_t type) {
        char text[8];
        std::snprintf(text, sizeof(text), "%x", type);
        return text;
    }

    static uint64_t IdOf(const std::shared_ptr<partition_info>& p) {
        // Real ids start at 101, so 0 cannot be mistaken for a partition.
        if (!p) return 0;
        auto id = p->GetIdentifier();
        return static_cast<da1_partition_identifier&>(*id).Id();
    }
    std::vector<Row> Detect() {
        std::vector<Row> rows;
        // Keeps the iterator's order, since the expected rows are compared in sequence.
        auto it = create_os_iterator(*MakeComputer(machine_, 0));
        for (; it->IsValid(); it->Next()) {
            const os_info& os = it->GetCurrent();
            rows.push_back({os.GetKind(), os.GetName(), IdOf(os.GetBootPartition()), IdOf(os.GetSystemPartition()),
                            os.GetSystemRoot()});
        }
        return rows;
    }

    static std::string kernels_;
    std::string dir_;
    std::shared_ptr<FakeMachine> machine_ = std::make_shared<FakeMachine>();
    std::vector<std::unique_ptr<Fdisk::ImageDisk>> disks_;
    std::vector<std::unique_ptr<FatVolume>> volumes_;
    Common::LogHooks previousHooks_{};
};
std::string DetectImage::kernels_;


}  // namespace

TEST_F(DetectImage, TheFixturesTable) {
    AddDisk(StandardParts(), 0x80);
    // Four partitions give three rows, as the backup partition shows up only in the trace. The XP
    // folder is lower case because it comes from the boot.ini path, while the Windows 98 folder
    // keeps the spelling of msdos.sys. The Linux partition has no file system here and is known by
    // its type byte 0x83.
    const std::vector<Row> expected = {
        {kOsNtXp, u"Windows XP", 101, 101, u"windows"},
        {kOsWin98, u"Windows 98", 102, 102, u"WINDOWS"},
        {kOsLinux, u"Linux", 103, 103, u""},
    };
    EXPECT_EQ(Detect(), expected);
    EXPECT_TRUE(DetectTraced("Operating systems detect Computer - local begin"));
    // 128 is the BIOS number 0x80 in decimal.
    EXPECT_TRUE(DetectTraced("  Detect MBR Disk BIOS num - 128 begin"));
    EXPECT_TRUE(DetectTraced("boot.ini file content begin"));
    EXPECT_TRUE(DetectTraced("multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect"));
    EXPECT_TRUE(DetectTraced("io.sys size is 120110"));
    EXPECT_TRUE(DetectTraced("windir is D:\\WINDOWS"));
    EXPECT_TRUE(DetectTraced("New OS added - Windows XP"));
    EXPECT_TRUE(DetectTraced("Other OS loader detected"));   // the backup partition
}

TEST_F(DetectImage, TwoLinesForOneInstallationGiveOneEntry) {
    std::vector<Part> parts = StandardParts();
    // The first added line names the same partition and folder as the original, so it brings no
    // second row. The other two point to a folder without a kernel and to a partition that does
    // not exist, and both drop out.
    File("xp/boot.ini", std::string(kDetectBootIni) +
                            "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Second title\" /sos\r\n"
                            "multi(0)disk(0)rdisk(0)partition(1)\\NOWHERE=\"No kernel\"\r\n"
                            "multi(0)disk(0)rdisk(0)partition(7)\\WINDOWS=\"No partition\"\r\n");
    parts.resize(1);
    AddDisk(parts, 0x80);
    const std::vector<Row> expected = {{kOsNtXp, u"Windows XP", 101, 101, u"windows"}};
    EXPECT_EQ(Detect(), expected);
    EXPECT_TRUE(DetectTraced("System partition not defined!"));
}

TEST_F(DetectImage, SmallDosLoaderAndDiskWithoutBiosNumber) {
    std::vector<Part> parts = StandardParts();
    // The loader file is turned down: its size is traced, but msdos.sys is not read, hence no
    // windir line and no Windows 98 row.
    File("w98/io.sys", std::string(99999, 'i'));
    // BIOS number 0 skips the MBR step, yet the partitions of the disk are still examined.
    AddDisk(parts, 0);
    const std::vector<Row> expected = {
        {kOsNtXp, u"Windows XP", 101, 101, u"windows"},
        {kOsLinux, u"Linux", 103, 103, u""},
    };
    EXPECT_EQ(Detect(), expected);
    EXPECT_TRUE(DetectTraced("io.sys size is 99999"));
    EXPECT_FALSE(DetectTraced("windir"));
    EXPECT_FALSE(DetectTraced("Detect MBR"));
}

TEST_F(DetectImage, WindowsFolderWithoutADrivePathIsDropped) {
    // Each value breaks the form of letter, colon, backslash and folder in one way: no folder, no
    // colon, no backslash, or a digit for the letter.
    for (const char* windir : {"D:", "D", "D:WINDOWS", "1:\\WINDOWS"}) {
        SCOPED_TRACE(windir);
        DetectTraceLines().clear();
        // A fresh machine for each round, or the disks of earlier rounds would still be detected.
        machine_ = std::make_shared<FakeMachine>();
        std::vector<Part> parts = StandardParts();
        // Must follow StandardParts, which writes the valid msdos.sys again in each round.
        File("w98/msdos.sys", std::string("[Paths]\r\nWinDir=") + windir + "\r\n");
        // Just the Windows 98 partition remains, so any row found would have to come from the bad
        // folder value.
        parts = {parts[1]};
        AddDisk(parts, 0x80);
        EXPECT_TRUE(Detect().empty());
        EXPECT_TRUE(DetectTraced("System partition not defined"));
    }
}

TEST_F(DetectImage, GrubMbrNeedsAnExtPartitionWithIssue) {
    std::vector<Part> parts = StandardParts();
    File("lin/etc/issue", "Debian GNU/Linux 12\n");
    // The model calls this partition Ext2 while its files sit on a FAT12 volume, which lets the
    // detection open etc/issue.
    parts[2] = {114688, 4096, 0x83, kFsExt2, 12, "lin", "", 0};
    AddDisk(parts, 0x80, 512, "GRUB ");
    const std::vector<Row> rows = Detect();
    ASSERT_FALSE(rows.empty());
    // The MBR's system comes before those found in the partitions.
    EXPECT_EQ(rows[0], (Row{kOsLinuxMbr, u"Linux", 103, 103, u""}));
    // The partition's own boot sector names no loader: its type byte counts.
    ASSERT_EQ(rows.size(), 4u);
    // The same Linux is listed twice because the kinds differ: once through the MBR and once
    // through the partition itself. XP and Windows 98 are the rows between them.
    EXPECT_EQ(rows[3], (Row{kOsLinux, u"Linux", 103, 103, u""}));
}

TEST_F(DetectImage, MbrLoaderPointingIntoALinuxPartition) {
    std::vector<Part> parts = StandardParts();
    File("lin/etc/issue", "Debian GNU/Linux 12\n");
    parts[2] = {114688, 4096, 0x83, kFsExt2, 12, "lin", "", 0};
    AddDisk(parts, 0x80);
    // The MBR's sector number at 426 points into the Linux partition, whose
    // sector there holds the loader's message.
    const std::string image = dir_ + "/disk0.img";
    // 4000 sectors into the partition gives 118688, which is still below its end at 118784.
    const uint64_t target = 114688 + 4000;
    // The number is stored low byte first: 118688 is 0x1CFA0, so the bytes are A0 CF 01 00. The
    // first printf writes them as escape text and the second turns that into raw bytes. They fill
    // 426 to 429, ahead of the partition table at 446.
    ASSERT_EQ(RunShell("printf '\\x%02x\\x%02x\\x%02x\\x%02x' " + std::to_string(target & 0xFF) + " " +
                       std::to_string((target >> 8) & 0xFF) + " " + std::to_string((target >> 16) & 0xFF) + " 0 | "
                       "xargs -0 printf | dd of=" + image + " bs=1 seek=426 conv=notrunc status=none"),
              0);
    ASSERT_EQ(RunShell("printf 'Non-system disk, press any key...' | dd of=" + image + " bs=512 seek=" +
                       std::to_string(target) + " conv=notrunc status=none"),
              0);
    // The image was changed from outside while open, so it is opened again before detection. The
    // ImageDisk object stays the same, which keeps the model's device pointer valid.
    disks_[0]->Close();
    ASSERT_TRUE(disks_[0]->Open(image, false).IsEmpty());
    const std::vector<Row> rows = Detect();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (Row{kOsAspLinuxMbr, u"ASPLinux", 103, 103, u""}));
}

TEST_F(DetectImage, OtherSectorSizesAreSkipped) {
    // Only the model says 4096; the image is laid out as in the other tests. The disk is passed
    // over as a whole, so neither its MBR nor its partitions yield anything.
    AddDisk(StandardParts(), 0x80, 4096);
    EXPECT_TRUE(Detect().empty());
    EXPECT_FALSE(DetectTraced("Detect MBR"));
}

namespace {

// A boot store whose only Windows entry starts the older NT loader.
class LegacyEntry : public nt_boot_entry {
public:
    std::u16string GetDescription() const override { return u"Earlier Windows"; }
    bool GetOsBiosDisk(uint32_t&) const override { return false; }
    bool SetOsBiosDisk(uint32_t) override { return false; }
    bool GetLoaderBiosDisk(uint32_t&) const override { return false; }
    bool SetLoaderBiosDisk(uint32_t) override { return false; }
    bool GetOsDiskSignature(uint32_t&) const override { return false; }
    bool SetOsDiskSignature(uint32_t) override { return false; }
    bool GetLoaderDiskSignature(uint32_t&) const override { return false; }
    bool SetLoaderDiskSignature(uint32_t) override { return false; }
    bool GetOsPartitionStart(uint64_t&) const override { return false; }
    bool SetOsPartitionStart(uint64_t) override { return false; }
    bool GetLoaderPartitionStart(uint64_t&) const override { return false; }
    bool SetLoaderPartitionStart(uint64_t) override { return false; }
    bool GetOsPartitionNumber(uint32_t&) const override { return false; }
    bool SetOsPartitionNumber(uint32_t) override { return false; }
    bool GetLoaderPartitionNumber(uint32_t&) const override { return false; }
    bool SetLoaderPartitionNumber(uint32_t) override { return false; }
    // Together with the legacy answer below, this is all the entry gives away. Disk, partition and
    // system root stay unknown, so a row can come only from following the older loader.
    std::string GetLoaderPath() const override { return "ntldr"; }
    std::u16string GetSystemRoot() const override { return u""; }
    std::u16string GetBootSectorFile() const override { return u""; }
    bool IsNtLoaderEntry() const override { return false; }
    bool IsLegacyLoaderEntry() const override { return true; }
    bool IsDosPathEntry() const override { return false; }
};

// Offers one legacy entry and refuses each change, as detection needs nothing more than a walk.
class LegacyStore : public nt_boot_parser {
public:
    class Iterator : public nt_boot_iterator {
    public:
        void Reset() override {}
        // One step ends the walk. Reset does not start it again; a new walk needs a new iterator.
        void Next() override { valid_ = false; }
        bool IsValid() const override { return valid_; }
        std::unique_ptr<nt_boot_entry> GetEntry() override {
            return valid_ ? std::make_unique<LegacyEntry>() : nullptr;
        }

    private:
        bool valid_ = true;
    };
    std::unique_ptr<nt_boot_entry> GetDefaultEntry() override { return nullptr; }
    bool SetDefaultEntry(const nt_boot_entry&) override { return false; }
    bool SetDefaultEntrySaved(const nt_boot_entry&) override { return false; }
    bool SetBootOnceEntry(const nt_boot_entry&) override { return false; }
    bool RestoreDefaultEntry() override { return false; }
    bool SetTimeout(uint32_t) override { return false; }
    bool SetTimeoutSaved(uint32_t) override { return false; }
    bool RestoreTimeout() override { return false; }
    std::unique_ptr<nt_boot_iterator> CreateIterator() override { return std::make_unique<Iterator>(); }
    int GetNumberingConvention() override { return kNumberingNt4; }
};

std::unique_ptr<nt_boot_parser> MakeLegacyStore(rio_dir*, bool readOnly) {
    // Detection must ask for read-only access, since looking for systems may not alter the boot
    // store. The folder is ignored because the entry is made up.
    EXPECT_TRUE(readOnly);
    return std::make_unique<LegacyStore>();
}

}  // namespace

TEST_F(DetectImage, BootStoreChainingToTheNtLoader) {
    std::vector<Part> parts = StandardParts();
    File("xp/bootmgr", "boot manager");
    // The boot sector now names the boot manager, so ntldr and boot.ini on the same partition are
    // not looked at directly.
    parts[0].bootName = "BOOTMGR    ";
    parts.resize(1);
    AddDisk(parts, 0x80);
    // Without a boot store reader nothing is found behind the boot manager.
    EXPECT_TRUE(Detect().empty());
    set_vista_boot_parser_factory(&MakeLegacyStore);
    // The row equals the one from a plain NT boot: the legacy entry leads to ntldr, and boot.ini
    // supplies the folder.
    const std::vector<Row> expected = {{kOsNtXp, u"Windows XP", 101, 101, u"windows"}};
    EXPECT_EQ(Detect(), expected);
}

TEST_F(DetectImage, DrivePathLinesLeadToOneWindows98Entry) {
    std::vector<Part> parts = StandardParts();
    // Two boot sector files of an MS-DOS loader on the XP partition (C: in
    // the view of NT loaders 4 and 5); the partition also holds the DOS
    // loader and its configuration, naming the Windows folder on D:.
    std::string sector(512, '\0');
    // The text is exactly 22 characters long, so the replacement keeps the sector at 512 bytes.
    sector.replace(100, 22, "IO      SYSMSDOS   SYS");
    File("xp/bootsect.dos", sector);
    File("xp/bootsect.w98", sector);
    File("xp/boot.ini", std::string(kDetectBootIni) + "C:\\=\"DOS\"\r\nC:\\BOOTSECT.W98=\"Windows 98\"\r\n");
    File("xp/io.sys", std::string(120000, 'i') + "Windows 98");
    File("xp/msdos.sys", "[Paths]\r\nWinDir=D:\\WINDOWS\r\n");
    AddDisk(parts, 0x80);
    // Set after AddDisk because the model holds its own copy of the partition. Without this letter
    // the C: paths would have no partition to lead to.
    machine_->computers[0].disks[0].partitions[0].letters[7] = 'C';
    // Both drive path lines end at the same system, booted from 101 with its folder on 102, and
    // give one row. Windows 98 appears again with 102 as boot partition, found through that
    // partition's own boot sector; the differing boot partition keeps the two rows apart.
    const std::vector<Row> expected = {
        {kOsNtXp, u"Windows XP", 101, 101, u"windows"},
        {kOsWin98, u"Windows 98", 101, 102, u"WINDOWS"},
        {kOsWin98, u"Windows 98", 102, 102, u"WINDOWS"},
        {kOsLinux, u"Linux", 103, 103, u""},
    };
    EXPECT_EQ(Detect(), expected);
}
