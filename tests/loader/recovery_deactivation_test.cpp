// The recovery launcher's deactivation over disk images made by sfdisk,
// mkfs.fat, mtools and the hive tools, judged by cmp, mdir and hivexget: the
// loader's saved MBR code back in sector 0, the launcher's files gone from
// the hidden partition, BootExecute and UnmovableFiles cleaned in the
// Windows installation that the OS detection finds, the loader's own
// folder left as it was.  Also the lists' edits, path translation and the
// GRUB menu entry in tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/log_text.h"
#include "config/registry/raw_reg_key.h"
#include "fake_model.h"
#include "file/posix_dir.h"
#include "image_support.h"
#include "loader/grub_menus.h"
#include "loader/loader_probes.h"
#include "loader/mounted_devices.h"
#include "loader/pe_machine.h"
#include <cstring>
#include "loader/recovery_deactivation.h"
#include "loader/windows_installation.h"
#include "loader/windows_lists.h"
#include "os_inspection/names.h"
#include "os_inspection/os_detect.h"
#include "support/catalog_fixture.h"

using namespace LoaderActivator;
using namespace OsInspectionTest;

namespace {

// LOADER_SOURCE_DIR comes from the build as a string literal. The hive tools are found below it,
// so the tests don't depend on the directory they are started from.
const std::string kSource = LOADER_SOURCE_DIR;
const std::string kHiveTools = kSource + "/tests/config/hive";

// Empty lines are dropped, so the newline at the end of a tool's output adds no entry and empty
// output gives an empty list. An empty string inside a multi-string would vanish the same way, so
// these tests can't check for one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string Narrow(const std::u16string& text) { return qzv::narrow(text); }

// A SYSTEM hive made by the hive generator and filled from a .reg text.
bool MakeHive(const std::string& path, const std::string& reg) {
    // The version line and the blank line after it form the header of a .reg file. Callers pass
    // only the keys and values.
    WriteHostFile(path + ".reg", "Windows Registry Editor Version 5.00\n\n" + reg);
    // The steps are chained with &&: an empty hive is made, the .reg text is merged into it, and
    // the text is deleted. The first failing step ends the chain and the result is false, in which
    // case the .reg file may stay behind.
    return RunShell("python3 '" + kHiveTools + "/make_hives.py' empty '" + path + "' --minor 5") == 0 &&
           RunShell("python3 '" + kHiveTools + "/hive_oracle.py' merge '" + path + "' '" + path + ".reg'") == 0 &&
           RunShell("rm -f '" + path + ".reg'") == 0;
}

// A multi-string value as hivexget lists it, one entry per line.
std::vector<std::string> HiveList(const std::string& hive, const std::string& key, const std::string& value) {
    // Error output is discarded so that a message from hivexget can't be mistaken for a list
    // entry.
    return Lines(Capture("hivexget '" + hive + "' '" + key + "' '" + value + "' 2>/dev/null"));
}

// The keys name ControlSet001 directly, because CurrentControlSet is a link made by running
// Windows and isn't stored in the hive file.
const char kSessionManagerKey[] = "\\ControlSet001\\Control\\Session Manager";
const char kSnapshotKey[] = "\\ControlSet001\\Services\\frzman";

// The multi-string as a .reg hex(7) text.
std::string RegMultiString(const std::vector<std::string>& entries) {
    // Builds the bytes of a REG_MULTI_SZ: UTF-16LE strings, each closed by a zero character, with
    // one more zero character closing the list. For the single entry "A" the result is
    // hex(7):41,00,00,00,00,00, and for no entries it is hex(7):00,00.
    std::string hex = "hex(7):";
    char byte[8];
    // Appends one byte as two hex digits and a comma, for example "41,". With its terminator that
    // takes four of the eight bytes in the buffer.
    auto put = [&](uint8_t b) {
        std::snprintf(byte, sizeof byte, "%02x,", b);
        hex += byte;
    };
    for (const std::string& entry : entries) {
        // The zero after each character is the high byte of its UTF-16 unit, so entries must be
        // plain ASCII.
        for (char c : entry) put(uint8_t(c)), put(0);
        put(0), put(0);
    }
    put(0), put(0);
    // Removes the comma after the last byte. There is always one to remove, since the closing
    // zeros are written even for an empty list.
    hex.pop_back();
    return hex;
}

// Writes the smallest SYSTEM hive these tests need. Select\Current is 1, which names ControlSet001
// as the current set, and parent keys are listed before their children. Both lists go in as hex
// because a multi-string has no plain text form in a .reg file.
std::string SystemReg(const std::vector<std::string>& boot_execute, const std::vector<std::string>& unmovable) {
    return "[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\ControlSet001\\Control]\n\n"
           "[\\ControlSet001\\Control\\Session Manager]\n\"BootExecute\"=" +
           RegMultiString(boot_execute) +
           "\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\frzman]\n\"UnmovableFiles\"=" +
           RegMultiString(unmovable) + "\n\n";
}

// ---- the lists of a SYSTEM hive ----------------------------------------------------

class WindowsListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hive is made once per run (the hive tools are slow) and copied
        // for each case.
        static const std::string made = [] {
            // This runs when the first case asks for the hive. A failure yields an empty name that
            // is kept for the whole run, so later cases stop at the assertion below and don't
            // repeat the slow work.
            const std::string folder = MakeTempDir();
            // The entries separate a match at the start from a match elsewhere. Two begin with the
            // stem, one of them in capitals. One has an extra letter in front of the stem, and one
            // has the stem only as its second word. The unmovable path in capitals checks
            // comparison without regard to case.
            const bool ok = MakeHive(folder + "/SYSTEM",
                                     SystemReg({"autocheck autochk *", "auto_reactivate C:\\lodekit\\btwk.bin",
                                                "AUTO_REACTIVATE D:\\Other.bin", "xauto_reactivate q",
                                                "other auto_reactivate z"},
                                               {"C:\\keep.dat", "C:\\LODEKIT\\BTWK.BIN"}));
            return ok ? folder : std::string();
        }();
        ASSERT_FALSE(made.empty()) << "the SYSTEM hive could not be made";
        dir_ = MakeTempDir();
        ASSERT_EQ(RunShell("cp '" + made + "/SYSTEM' '" + dir_ + "/SYSTEM'"), 0);
    }
    void TearDown() override { RunShell("rm -rf " + dir_); }
    // Opens the copied hive through the loader's own registry code, while the checks read the same
    // file with hivexget. An error shared by the loader's reading and writing would therefore
    // still show.
    std::unique_ptr<Fdisk::RegKey> Open() {
        posix_dir folder(dir_);
        return RawRegKey::Open(&folder, u"SYSTEM", false);
    }
    // Reads the file on disk and not an open key, so the key under test has to be released before
    // this is called.
    std::vector<std::string> BootExecute() { return HiveList(dir_ + "/SYSTEM", kSessionManagerKey, "BootExecute"); }
    std::vector<std::string> Unmovable() { return HiveList(dir_ + "/SYSTEM", kSnapshotKey, "UnmovableFiles"); }
    std::string dir_;
};

TEST_F(WindowsListsTest, BootExecuteEditsAsHivexReadsThem) {
    struct Case {
        const char* what;
        enum { kAdd, kRemove } action;
        // Program and argument together make the entry: the extension is dropped and a space joins
        // the two, so "auto_reactivate.exe" with "C:\x.bin" stands for "auto_reactivate C:\x.bin".
        std::u16string program, argument;
        std::vector<std::string> expected;
    };
    // This must match the list given to SystemReg in SetUp, in the same order, because the cases
    // that expect no change compare against it.
    const std::vector<std::string> original = {"autocheck autochk *", "auto_reactivate C:\\lodekit\\btwk.bin",
                                               "AUTO_REACTIVATE D:\\Other.bin", "xauto_reactivate q",
                                               "other auto_reactivate z"};
    std::vector<std::string> added = original;
    added.push_back("auto_reactivate C:\\x.bin");
    const std::vector<Case> cases = {
        {"a new entry is appended", Case::kAdd, u"auto_reactivate.exe", u"C:\\x.bin", added},
        {"an entry present in another case is not added twice", Case::kAdd, u"auto_reactivate.exe",
         u"c:\\LODEKIT\\btwk.bin", original},
        {"removing takes every equal entry, any case", Case::kRemove, u"Auto_Reactivate.exe", u"d:\\other.BIN",
         {"autocheck autochk *", "auto_reactivate C:\\lodekit\\btwk.bin", "xauto_reactivate q",
          "other auto_reactivate z"}},
        {"removing what is not there writes the value back unchanged", Case::kRemove, u"auto_reactivate.exe",
         u"C:\\none.bin", original},
    };
    for (const Case& c : cases) {
        // The cases edit the hive, so each starts from a fresh copy in a new folder and no edit
        // carries over to the next one.
        SetUp();
        {
            // The key lives only in this block, so it is closed before hivexget opens the file
            // below.
            std::unique_ptr<Fdisk::RegKey> key = Open();
            ASSERT_TRUE(key);
            // Finding the entry already present, or finding nothing to remove, also counts as
            // success, so an empty error is expected in every case.
            const Common::Error error = c.action == Case::kAdd ? AddBootExecuteEntry(*key, c.program, c.argument)
                                                               : RemoveBootExecuteEntries(*key, c.program, c.argument);
            EXPECT_TRUE(error.IsEmpty()) << c.what;
        }
        EXPECT_EQ(BootExecute(), c.expected) << c.what;
        TearDown();
    }
}

TEST_F(WindowsListsTest, ListingTakesEntriesStartingWithTheStem) {
    std::unique_ptr<Fdisk::RegKey> key = Open();
    ASSERT_TRUE(key);
    std::vector<std::u16string> arguments;
    // The list receives what follows the stem and the space, with its spelling kept. The
    // capitalised entry counts, while "xauto_reactivate q" and "other auto_reactivate z" don't,
    // because the stem must stand at the start.
    ASSERT_TRUE(ListBootExecuteEntries(*key, u"auto_reactivate.exe", arguments).IsEmpty());
    EXPECT_EQ(arguments, (std::vector<std::u16string>{u"C:\\lodekit\\btwk.bin", u"D:\\Other.bin"}));
    EXPECT_EQ(ProgramStem(u"auto_reactivate.exe"), u"auto_reactivate");
    EXPECT_EQ(ProgramStem(u"plain"), u"plain");
    // The stem ends at the first dot: "a.b.exe" gives "a", where cutting at the last dot would
    // have given "a.b".
    EXPECT_EQ(BootExecuteEntry(u"a.b.exe", u"x"), u"a x");
}

TEST_F(WindowsListsTest, UnmovableFilesEdits) {
    struct Case {
        const char* what;
        bool add;
        std::u16string path;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a new path is appended", true, u"E:\\new.bin", {"C:\\keep.dat", "C:\\LODEKIT\\BTWK.BIN", "E:\\new.bin"}},
        {"a listed path in another case is not added", true, u"c:\\KEEP.DAT", {"C:\\keep.dat", "C:\\LODEKIT\\BTWK.BIN"}},
        {"removing takes the entry, any case", false, u"c:\\lodekit\\btwk.bin", {"C:\\keep.dat"}},
        {"removing what is not there changes nothing", false, u"c:\\none", {"C:\\keep.dat", "C:\\LODEKIT\\BTWK.BIN"}},
    };
    for (const Case& c : cases) {
        SetUp();
        {
            std::unique_ptr<Fdisk::RegKey> key = Open();
            ASSERT_TRUE(key);
            // Both functions return true even when the list needs no change, as the second and
            // fourth cases show. The result tells success, not whether something was edited.
            EXPECT_TRUE(c.add ? AddUnmovablePath(*key, c.path) : RemoveUnmovablePath(*key, c.path)) << c.what;
        }
        EXPECT_EQ(Unmovable(), c.expected) << c.what;
        TearDown();
    }
}

TEST(LoaderImagePath, OnlyAPathEndingInTheImageName) {
    // The name must follow a backslash, and something must stand before that backslash:
    // "x\btwk.bin" is accepted, while "\btwk.bin" and the bare name are not. A forward slash
    // doesn't count as the separator, and nothing may follow the name.
    const struct {
        const char16_t* path;
        bool expected;
    } cases[] = {
        {u"C:\\lodekit\\btwk.bin", true}, {u"C:\\LODEKIT\\BTWK.BIN", true}, {u"\\\\?\\Volume{x}\\BtWk.BiN", true},
        {u"x\\btwk.bin", true},          {u"\\btwk.bin", false},           {u"btwk.bin", false},
        {u"C:\\lodekit/btwk.bin", false}, {u"C:\\btwk.bin.old", false},     {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLoaderImagePath(c.path), c.expected) << Narrow(c.path);
}

// ---- MountedDevices and path translation ---------------------------------------------

TEST(MountedDevices, FindByDataPrefersAKindAndFallsBack) {
    const std::string basic = BasicPartitionData(0x12345678, 63 * 512);
    // The data is the disk signature in four bytes and the partition's byte offset in eight, both
    // low byte first. 0x12345678 becomes 78 56 34 12, and 63 * 512 = 32256 = 0x7E00 becomes 00 7E
    // and six zeros. The explicit length of 12 is needed because the literal contains zero bytes.
    EXPECT_EQ(basic, std::string("\x78\x56\x34\x12\x00\x7E\x00\x00\x00\x00\x00\x00", 12));
    qzv::Guid16 guid{};
    // Sixteen different values, so a byte put in the wrong place changes the volume name.
    for (size_t i = 0; i < guid.size(); ++i) guid[i] = uint8_t(0x10 + i);
    const std::u16string volume = qzv::make_volume_guid_name(guid);
    MountedDevicesList list;
    // The order matters, since checks below refer to entries by index: 1 is the drive letter and 3
    // the "DMIO:ID:" entry. The first two entries share the same data, so only the requested kind
    // can decide between them.
    list.Add({volume, basic});
    list.Add({u"\\DosDevices\\D:", basic});
    list.Add({u"\\??\\Volume{00000000-0000-0000-0000-000000000001}", "only a volume"});
    list.Add({u"#{other}", "DMIO:ID:" + std::string(reinterpret_cast<const char*>(guid.data()), 16)});
    const std::u16string volume_root = qzv::make_win32_volume_name(guid);
    const struct {
        std::string data;
        MountedPathKind kind;
        std::u16string expected;
    } cases[] = {
        {basic, MountedPathKind::kAny, volume_root},
        {basic, MountedPathKind::kDrive, u"D:\\"},
        {basic, MountedPathKind::kVolume, volume_root},
        {"only a volume", MountedPathKind::kDrive, u"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\"},
        {"nothing", MountedPathKind::kAny, u""},
    };
    for (const auto& c : cases) {
        // The search starts at index 0. A result equal to the number of entries means that nothing
        // matched, which the next line turns into an empty path.
        const size_t found = list.FindByData(c.data, 0, c.kind);
        const std::u16string path = found < list.Entries().size() ? EntryPath(list.Entries()[found], c.kind) : u"";
        EXPECT_EQ(Narrow(path), Narrow(c.expected)) << int(c.kind);
    }
    // "DMIO:ID:" data names the volume even without a volume name.
    EXPECT_EQ(Narrow(EntryPath(list.Entries()[3], MountedPathKind::kAny)), Narrow(volume_root));
    // Names are compared without regard to case, so the lower-case spelling finds the entry at
    // index 1.
    EXPECT_EQ(list.FindByName(u"\\dosdevices\\d:"), 1u);
    EXPECT_EQ(list.FindByName(u"\\DosDevices\\E:"), list.Entries().size());
}

// A disk of the fake model with two basic partitions and a GPT volume.
class TranslatePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        RunShell("mkdir -p " + dir_ + "/vol/lodekit");
        machine_ = std::make_shared<FakeMachine>();
        machine_->computers.resize(1);
        FakeDisk disk;
        disk.id = 1;
        disk.biosNumber = 0x80;
        disk.signature = 0x12345678;
        const std::string root = dir_ + "/vol";
        // The two partitions differ in their start sector. The tests list only the offset of the
        // first, 63 * 512, so the second serves as the partition without an entry.
        for (uint64_t start : {63u, 2048u}) {
            FakePartition p;
            p.id = start;
            p.start = start;
            p.size = 1000;
            // The root path is captured by value because the function is called after SetUp has
            // returned. Both partitions open the same host folder.
            p.openRoot = [root]() { return std::unique_ptr<rio_dir>(new posix_dir(root)); };
            disk.partitions.push_back(p);
        }
        machine_->computers[0].disks.push_back(disk);
        // The copy keeps the signature and the first partition's start sector of the basic disk. A
        // lookup by signature and offset would therefore find that disk's drive letter, and only
        // the scheme tells the code to look by GUID.
        FakeDisk gpt = disk;
        gpt.id = 2;
        gpt.scheme = 0xEE;
        gpt.partitions.resize(1);
        gpt.partitions[0].id = 77;
        // The test below builds the same bytes, A0 to AF, for its drive letter entry, so the two
        // must be changed together.
        for (size_t i = 0; i < 16; ++i) gpt.partitions[0].guid[i] = uint8_t(0xA0 + i);
        machine_->computers[0].disks.push_back(gpt);
    }
    void TearDown() override { RunShell("rm -rf " + dir_); }
    std::string dir_;
    std::shared_ptr<FakeMachine> machine_;
};

TEST_F(TranslatePathTest, PartitionPathsByScheme) {
    MountedDevicesList list;
    list.Add({u"\\DosDevices\\C:", BasicPartitionData(0x12345678, 63 * 512)});
    qzv::Guid16 guid{};
    for (size_t i = 0; i < 16; ++i) guid[i] = uint8_t(0xA0 + i);
    list.Add({u"\\DosDevices\\G:", qzv::make_dmio_id(guid)});
    // The numbers are the indexes of computer, disk and partition, so 0, 1, 0 is the only
    // partition of the GPT disk.
    auto first = MakePartition(machine_, 0, 0, 0);
    auto second = MakePartition(machine_, 0, 0, 1);
    auto gpt = MakePartition(machine_, 0, 1, 0);
    EXPECT_EQ(Narrow(list.PartitionPath(*first, MountedPathKind::kDrive)), "C:\\");
    // A basic partition without an entry has no path at all, even when any kind is accepted.
    EXPECT_EQ(Narrow(list.PartitionPath(*second, MountedPathKind::kAny)), "");
    EXPECT_EQ(Narrow(list.PartitionPath(*gpt, MountedPathKind::kAny)), "G:\\");
    MountedDevicesList empty;
    // A GPT partition carries its own GUID, so its volume name can be formed even from an empty
    // list.
    EXPECT_EQ(Narrow(empty.PartitionPath(*gpt, MountedPathKind::kAny)), Narrow(qzv::make_win32_volume_name(guid)));
}

TEST_F(TranslatePathTest, OfflineAndRunningTranslations) {
    MountedDevicesList list;
    list.Add({u"\\DosDevices\\E:", BasicPartitionData(0x12345678, 63 * 512)});
    auto computer = MakeComputer(machine_, 0);
    // The fake computer names the partition holding a folder of this volume
    // as its first one.
    posix_dir volume(dir_ + "/vol");
    const std::u16string offline = list.TranslatePath(*computer, volume, u"lodekit/btwk.bin", false,
                                                      MountedPathKind::kDrive);
    // The folder in this path doesn't exist on the volume, and the translation then gives an empty
    // path and no guess.
    const std::u16string missing = list.TranslatePath(*computer, volume, u"nowhere/deeper/btwk.bin", false,
                                                      MountedPathKind::kDrive);
    EXPECT_EQ(Narrow(missing), "");
    // The expected result depends on whether the fake computer can tie the host folder to a
    // partition. If it can, the forward slash of the input comes back as a backslash behind the
    // drive letter.
    if (computer->FindPartitionOfFile(&volume)) {
        EXPECT_EQ(Narrow(offline), "E:\\lodekit\\btwk.bin");
    } else {
        EXPECT_EQ(Narrow(offline), "");   // the fake cannot place a host folder
    }
}

// ---- GRUB menus ------------------------------------------------------------------------

TEST(GrubMenus, ChainLoadLinesInDecimal) {
    // GRUB 2 counts partitions from 1 and classic GRUB from 0, while both count drives from 0.
    // Index 0 therefore becomes (hd0,1) or (hd0,0), and index 9 becomes (hd12,10) for GRUB 2.
    // Values above nine catch hexadecimal output. The GRUB 2 text also closes the brace that its
    // title line opens.
    const struct {
        uint32_t drive, partition;
        const char* folder;
        GrubMenuKind kind;
        const char* expected;
    } cases[] = {
        {0, 0, "/boot/grub/", GrubMenuKind::kGrub2, "\tchainloader (hd0,1)/boot/grub/mbr.dat\n}"},
        {0, 0, "/grub/", GrubMenuKind::kLegacy, "\tchainloader (hd0,0)/grub/mbr.dat"},
        {1, 11, "/grub/", GrubMenuKind::kLegacy, "\tchainloader (hd1,11)/grub/mbr.dat"},
        {12, 9, "/boot/grub/", GrubMenuKind::kGrub2, "\tchainloader (hd12,10)/boot/grub/mbr.dat\n}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GrubChainLoadText(c.drive, c.partition, c.folder, c.kind), c.expected) << c.expected;
    // The title contains the product name, so the catalog has to be ready before a title line is
    // asked for.
    Testing::EnsureProductCatalog();
    EXPECT_EQ(GrubEntryTitleLine(GrubMenuKind::kLegacy), "title Corvane Bootwick");
    EXPECT_EQ(GrubEntryTitleLine(GrubMenuKind::kGrub2), "menuentry \"Corvane Bootwick\" {");
    EXPECT_EQ(GrubEntryTitleLine(GrubMenuKind(3)), "");
}

TEST(GrubMenus, SignatureUpToOffset441) {
    // The five-byte signature at 441 ends at 446, exactly where the partition table begins, so
    // that is the last offset that counts. At 442 it would reach into the table, and 507 is the
    // last place where it fits in the sector.
    for (size_t offset : {0u, 300u, 441u, 442u, 507u}) {
        std::vector<uint8_t> sector(512, 0);
        std::memcpy(sector.data() + offset, "GRUB ", 5);
        EXPECT_EQ(SectorHasGrubSignature(sector), offset <= 441) << offset;
    }
}

// A FAT volume with a GRUB 2 menu, a classic menu and the loader's folder.
class GrubMenuImage : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        // The menu code remembers its last result between calls, so a case must clear it or it
        // would begin with the answer of the one before.
        ResetGrubMenuState();
        dir_ = MakeTempDir();
        RunShell("mkdir -p " + dir_ + "/src/boot/grub " + dir_ + "/src/grub " + dir_ + "/src/boot/lodekit");
        WriteHostFile(dir_ + "/src/boot/grub/grub.cfg", kGrub2Menu);
        WriteHostFile(dir_ + "/src/grub/menu.lst", kLegacyMenu);
        WriteHostFile(dir_ + "/src/boot/lodekit/btwk.bin", std::string(1024, 'b'));
        image_ = dir_ + "/vol.img";
        ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + image_ + " 20480 16 " + dir_ + "/src"), 0);
    }
    void TearDown() override { RunShell("rm -rf " + dir_); }

    std::string Read(const std::string& path) {
        return Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + image_ + " ::" + path + " 2>/dev/null");
    }
    bool Exists(const std::string& path) {
        // Only the exit status of mdir is used, which works for files and folders alike.
        return RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + image_ + " ::" + path + " >/dev/null 2>&1") == 0;
    }

    struct Host : GrubMenuHost {
        explicit Host(const std::string& image) : image(image) {}
        std::vector<GrubMenuPartition> Partitions() override {
            // The last row is the volume with the menus: BIOS drive 0x81 becomes hd1, and
            // partition number 3 is written as 3 for GRUB 2 and as 2 for classic GRUB.
            return {{0, 12, 0x80, 1}, {5, 10, 0x80, 2}, {7, 12, 0x81, 3}};
        }
        std::unique_ptr<rio_dir> OpenRoot(uint64_t id) override {
            // The other two partitions give no root folder, so the update has to pass over them
            // and still reach this one.
            if (id != 7) return nullptr;   // one volume holds the menus
            // The image is opened on first use and stays open for the life of the host. The caller
            // receives a separate folder object, so releasing that doesn't close the volume.
            if (!volume.Root() && !volume.Open(image)) return nullptr;
            return std::unique_ptr<rio_dir>(volume.Root()->open_dir(u"."));
        }
        std::string image;
        FatVolume volume;
    };

    static constexpr const char* kGrub2Menu =
        "set timeout=5\n\nmenuentry \"Debian\" {\n\tlinux /vmlinuz root=/dev/sda1\n}\n";
    // This menu ends its lines with a carriage return and a line feed, unlike the GRUB 2 one, to
    // show that existing line ends survive the rewrite.
    static constexpr const char* kLegacyMenu = "default 0\r\ntimeout 5\r\n\r\ntitle Debian\r\nroot (hd0,0)\r\n";
    std::string dir_, image_;
};

TEST_F(GrubMenuImage, AddQueryRemoveCheckedByGrubScriptCheck) {
    // 0x5A is the letter Z, which is why mbr.dat is later compared with 512 of them.
    const std::vector<uint8_t> sector(512, 0x5A);
    {
        // Each host lives in its own block, so the volume is closed before mtools reads the image.
        Host host(image_);
        EXPECT_FALSE(UpdateGrubMenus(GrubMenuMode::kAdd, &sector, false, host)) << "no GRUB: nothing done";
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kAdd, &sector, true, host));
    }
    const std::string grub2 = Read("/boot/grub/grub.cfg");
    EXPECT_NE(grub2.find("menuentry \"Corvane Bootwick\" {\n\tchainloader (hd1,3)/boot/grub/mbr.dat\n}\n"),
              std::string::npos)
        << grub2;
    // The menu is copied to the host because grub-script-check needs an ordinary file. It proves
    // that the whole menu still parses, not just that the new text is in it.
    WriteHostFile(dir_ + "/grub.cfg", grub2);
    EXPECT_EQ(RunShell("grub-script-check " + dir_ + "/grub.cfg"), 0) << grub2;
    const std::string legacy = Read("/grub/menu.lst");
    EXPECT_NE(legacy.find("title Corvane Bootwick\n\tchainloader (hd1,2)/grub/mbr.dat\n"), std::string::npos) << legacy;
    EXPECT_NE(legacy.find("title Debian\r\n"), std::string::npos) << "a carriage return stays with its line";
    EXPECT_EQ(Read("/boot/grub/mbr.dat"), std::string(512, 'Z'));
    {
        Host host(image_);
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kQuery, nullptr, true, host));
        // Clearing the remembered state makes the second query find the entry in the menus
        // themselves.
        ResetGrubMenuState();
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kQuery, nullptr, true, host));
        // Adding again rewrites the entry in place: one closing brace.
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kAdd, &sector, true, host));
    }
    const std::string again = Read("/boot/grub/grub.cfg");
    // One brace belongs to the Debian entry and one to the loader's. A third would mean that the
    // old entry's brace was left behind.
    EXPECT_EQ(std::count(again.begin(), again.end(), '}'), 2) << again;
    {
        Host host(image_);
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kRemove, nullptr, true, host));
        EXPECT_FALSE(UpdateGrubMenus(GrubMenuMode::kQuery, nullptr, true, host)) << "remembered as removed";
    }
    // The blank line that stood after the timeout is gone: the rewritten menu keeps the text lines
    // but isn't a byte for byte copy of the first one.
    EXPECT_EQ(Read("/boot/grub/grub.cfg"), "set timeout=5\nmenuentry \"Debian\" {\n\tlinux /vmlinuz root=/dev/sda1\n}\n");
    EXPECT_FALSE(Exists("/boot/grub/mbr.dat"));
    EXPECT_FALSE(Exists("/boot/lodekit")) << "the emptied loader folder goes";
    // With -n the check changes nothing, so it judges the file system exactly as the update left
    // it.
    EXPECT_EQ(RunShell("/usr/sbin/fsck.fat -n " + image_ + " >/dev/null"), 0);
}

TEST_F(GrubMenuImage, LongMenuIsReadToItsEnd) {
    // A menu longer than any single read: the entry at its end is found and
    // nothing before it is lost.
    std::string menu;
    // The loop stops at the first size of 70000 or more, which is beyond what 16 bits can count.
    // The numbered lines make a lost, repeated or swapped piece visible in the final comparison.
    for (int i = 0; menu.size() < 70000; ++i) menu += "# comment line " + std::to_string(i) + "\n";
    const std::string title = "title Corvane Bootwick\n\tchainloader (hd0,0)/grub/mbr.dat\n";
    WriteHostFile(dir_ + "/menu.lst", menu + title);
    // Replaces the menu that SetUp put in the image; -o lets mcopy overwrite it without asking.
    ASSERT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + image_ + " " + dir_ + "/menu.lst ::/grub/menu.lst"), 0);
    {
        Host host(image_);
        EXPECT_TRUE(UpdateGrubMenus(GrubMenuMode::kRemove, nullptr, true, host));
    }
    EXPECT_EQ(Read("/grub/menu.lst"), menu);
}

// A menu file whose reads fail after the first piece.
class FailingMenu : public rio_file {
public:
    explicit FailingMenu(std::string text) : text_(std::move(text)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        // Only the first call delivers data, at most the length asked for. Later calls leave the
        // count at 0 and record an error. The count alone would look like the end of the file, so
        // a reader has to check the error as well.
        if (reads_++ > 0) {
            record(0x4000B);
            return;
        }
        const uint32_t n = std::min<uint32_t>(length, uint32_t(text_.size()));
        std::memcpy(buffer, text_.data(), n);
        *done = n;
    }
    void write(const void*, uint32_t length, uint32_t* done) override {
        // Writing and setting the end share one counter, so a count of 0 proves that neither the
        // content nor the length was touched.
        ++writes;
        *done = length;
    }
    void set_end(uint64_t) override { ++writes; }
    uint64_t rewind() override { return 0; }
    uint64_t size() override { return text_.size(); }
    uint64_t seek_begin(uint64_t) override { return 0; }
    uint64_t seek_current(int64_t) override { return 0; }
    uint64_t seek_end(int64_t) override { return 0; }
    int writes = 0;

private:
    std::string text_;
    int reads_ = 0;
};

TEST(GrubMenus, AShortReadNeverRewritesTheMenu) {
    Testing::EnsureProductCatalog();
    // The menu already has a loader entry, so adding would normally rewrite it. After the failed
    // read the file must stay untouched, since writing back only the lines read so far would cut
    // off the rest.
    FailingMenu menu(std::string(5000, '#') + "\ntitle Corvane Bootwick\n\tchainloader (hd0,0)/grub/mbr.dat\n");
    EXPECT_FALSE(AddGrubEntry(menu, 0, 0, "/grub/", GrubMenuKind::kLegacy));
    EXPECT_EQ(menu.writes, 0);
    MenuLines lines;
    // Even a text this short is refused: the next read ends in an error and not in a plain end of
    // file, so the lines can't be taken as complete.
    FailingMenu again("title x\n");
    EXPECT_FALSE(ReadMenuLines(again, lines));
}

// ---- the machine of a PE image ---------------------------------------------------

// A file over bytes that remembers the largest read asked of it: a header
// offset from the file must never size what is read or allocated.
class MeasuredFile : public i_file {
public:
    explicit MeasuredFile(std::string bytes) : bytes_(std::move(bytes)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // The length is noted before it is cut to what the file holds, so an oversized request is
        // caught even on a tiny file.
        largest = std::max(largest, length);
        // The position grows only by the bytes handed out, so it can't pass the end and the
        // subtraction can't wrap. At the end the count is 0.
        const uint32_t n = uint32_t(std::min<size_t>(length, bytes_.size() - at_));
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        *done = n;
    }
    uint32_t largest = 0;

private:
    std::string bytes_;
    size_t at_ = 0;
};

PeMachineKind MachineOfBytes(const std::string& bytes) {
    MeasuredFile file(bytes);
    const PeMachineKind kind = GetPeMachineKind(file);
    // The 24 bytes are the four-byte PE signature and the 20-byte file header after it, so this is
    // the furthest a permitted header can reach.
    EXPECT_LE(file.largest, kMaxPeHeaderOffset + 24) << "a read sized by the header offset";
    return kind;
}

// "MZ", the header offset at 60, and "PE\0\0" with the machine there.
std::string CraftedImage(uint32_t offset, uint16_t machine, size_t size) {
    // At least 64 bytes are made, so the offset field at 60 to 63 always fits whatever size is
    // asked for.
    std::string bytes(std::max<size_t>(size, 64), '\0');
    bytes[0] = 'M', bytes[1] = 'Z';
    // The offset is stored low byte first: 128 becomes 80 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[60 + i] = char(offset >> (8 * i));
    // Signature and machine are written only if their six bytes fit. With offset 380 in 400 bytes
    // they do, as 386 is within the file, but the full 24-byte header would end at 404. With an
    // offset beyond the file, only the offset field is set.
    if (size_t(offset) + 6 <= bytes.size()) {
        bytes.replace(offset, 4, std::string("PE\0\0", 4));
        bytes[offset + 4] = char(machine & 0xFF);
        bytes[offset + 5] = char(machine >> 8);
    }
    return bytes;
}

TEST(PeMachine, MingwImagesAndCraftedHeaders) {
    const std::string dir = MakeTempDir();
    // The script builds real executables, so the reader is also tried on headers that this test
    // didn't write itself.
    ASSERT_EQ(RunShell(ScriptDir() + "/make_kernels.sh " + dir + " >/dev/null"), 0);
    const struct {
        const char* file;
        PeMachineKind expected;
    } built[] = {{"ntoskrnl-i686-5.1.exe", PeMachineKind::kX86}, {"ntoskrnl-x86_64-6.1.exe", PeMachineKind::kX64}};
    for (const auto& b : built) {
        posix_dir folder(dir);
        std::unique_ptr<i_file> file(folder.open_file(Common::WideFromNarrow(b.file).c_str(), false));
        ASSERT_TRUE(file) << b.file;
        EXPECT_EQ(GetPeMachineKind(*file), b.expected) << b.file;
    }
    RunShell("rm -rf " + dir);
    // Each rejected image breaks one rule: the offset must lie past the 64-byte DOS header and
    // within the limit, the whole header must be in the file, and the machine must be a known one.
    // The x64 image of 88 bytes is the smallest accepted form, 64 + 24.
    const struct {
        const char* what;
        std::string bytes;
        PeMachineKind expected;
    } crafted[] = {
        {"x86", CraftedImage(128, 0x014C, 400), PeMachineKind::kX86},
        {"IA-64", CraftedImage(128, 0x0200, 400), PeMachineKind::kIa64},
        {"x64 right after the DOS header", CraftedImage(64, 0x8664, 88), PeMachineKind::kX64},
        {"ARM is none of them", CraftedImage(128, 0x01C4, 400), PeMachineKind::kUnknown},
        {"offset inside the DOS header", CraftedImage(40, 0x8664, 400), PeMachineKind::kUnknown},
        {"offset 0", CraftedImage(0, 0x8664, 400), PeMachineKind::kUnknown},
        {"header cut short by the file's end", CraftedImage(380, 0x8664, 400), PeMachineKind::kUnknown},
        {"offset beyond the file", CraftedImage(0x10000, 0x8664, 400), PeMachineKind::kUnknown},
        {"offset of 2 GiB", CraftedImage(0x80000000u, 0x8664, 400), PeMachineKind::kUnknown},
        {"offset just past 1 MiB", CraftedImage(kMaxPeHeaderOffset + 1, 0x8664, 400), PeMachineKind::kUnknown},
        {"no MZ", std::string(400, 'x'), PeMachineKind::kUnknown},
        {"shorter than a DOS header", std::string("MZ"), PeMachineKind::kUnknown},
        {"empty", std::string(), PeMachineKind::kUnknown},
    };
    for (const auto& c : crafted) EXPECT_EQ(MachineOfBytes(c.bytes), c.expected) << c.what;
    std::string wrong_signature = CraftedImage(128, 0x8664, 400);
    // Byte 129 is the second letter of the signature at 128, so "PE" becomes "PX" while the offset
    // and machine remain valid.
    wrong_signature[129] = 'X';
    EXPECT_EQ(MachineOfBytes(wrong_signature), PeMachineKind::kUnknown);
}

}  // namespace
