// Kernel images built by mingw-w64's windres and gcc read through a FAT
// volume and compared with python3-pefile; boot sectors made by mkfs.fat;
// DOS loader and configuration files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fake_model.h"
#include "image_support.h"
#include "os_inspection/boot_probes.h"
#include "os_inspection/folder_files.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/pe_version.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// Runs the kernel version, boot loader and DOS file probes against real FAT images. The suite
// builds the four kernels once into a shared folder, while each test gets a folder of its own that
// is removed afterwards. Two tests fill a host folder, pack it into a FAT image and open that as a
// volume; the boot sector test formats an image and reads it as a raw disk. The probes' answers
// are then compared with an independent reading or with fixed expectations.
class ProbesImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kernels_ = MakeTempDir();
        ASSERT_EQ(RunShell(ScriptDir() + "/make_kernels.sh " + kernels_ + " >/dev/null"), 0);
    }
    static void TearDownTestSuite() { RunShell("rm -rf " + kernels_); }
    void SetUp() override { dir_ = MakeTempDir(); }
    void TearDown() override { RunShell("rm -rf " + dir_); }

    static std::string kernels_;
    std::string dir_;
};
std::string ProbesImage::kernels_;

}  // namespace

TEST_F(ProbesImage, KernelVersionsAgreeWithPefile) {
    const char* names[] = {"i686-5.1", "i686-6.1", "x86_64-5.1", "x86_64-6.1"};
    // WINNT/system32 exists but stays without a kernel, so the checks below cover a missing file
    // as well as a missing folder (NOWHERE).
    RunShell("mkdir -p " + dir_ + "/root/WINDOWS/system32 " + dir_ + "/root/WINNT/system32");
    for (const char* name : names) {
        const std::string file = kernels_ + "/ntoskrnl-" + name + ".exe";
        // The independent reading.
        const std::string oracle = Capture(
            "/usr/bin/python3 -c \"import pefile,sys; pe=pefile.PE(sys.argv[1]); f=pe.VS_FIXEDFILEINFO[0]; "
            "print(pe.OPTIONAL_HEADER.Magic, f.FileVersionMS >> 16, f.FileVersionMS & 0xFFFF)\" " + file);
        std::istringstream fields(oracle);
        unsigned magic = 0, major = 0, minor = 0;
        fields >> magic >> major >> minor;
        // Empty or broken output from the script leaves the stream failed, so the test stops here
        // instead of comparing zeros.
        ASSERT_TRUE(fields) << "python3-pefile gave: " << oracle;
        // rfind with position 0 is a prefix test. The magic 0x20B marks a 64-bit optional header
        // and 0x10B a 32-bit one, so this proves the kernel was built for the intended width.
        EXPECT_EQ(magic, std::string(name).rfind("x86_64", 0) == 0 ? 0x20Bu : 0x10Bu);

        // Each round overwrites the previous kernel, and the image must be packed again afterwards
        // to hold the new one.
        RunShell("cp " + file + " " + dir_ + "/root/WINDOWS/system32/ntoskrnl.exe");
        ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + dir_ + "/fat.img 16384 16 " + dir_ + "/root"), 0);
        FatVolume volume;
        ASSERT_TRUE(volume.Open(dir_ + "/fat.img"));
        file_version version;
        ASSERT_TRUE(read_kernel_version(*volume.Root(), u"WINDOWS", version)) << name;
        EXPECT_EQ(version.major, major) << name;
        EXPECT_EQ(version.minor, minor) << name;
        EXPECT_FALSE(read_kernel_version(*volume.Root(), u"WINNT", version));
        EXPECT_FALSE(read_kernel_version(*volume.Root(), u"NOWHERE", version));
        // The two failed reads above used the same version object, so this also expects the good
        // numbers to survive them.
        EXPECT_EQ(os_kind_from_windows_version(version.major, version.minor), major == 5 ? kOsNtXp : kOsNt7);
    }
}

TEST_F(ProbesImage, BootSectorsOfMkfsFat) {
    struct Case {
        int bits;
        int kind;
    };
    for (const Case c : {Case{16, kFsFat16}, Case{32, kFsFat32}}) {
        const std::string image = dir_ + "/boot" + std::to_string(c.bits) + ".img";
        ASSERT_EQ(RunShell("/usr/sbin/mkfs.fat -C -F " + std::to_string(c.bits) + " " + image + " 40000 >/dev/null"), 0);
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false).IsEmpty());
        std::string sector(512, '\0');
        ASSERT_TRUE(disk.Read(0, &sector[0], 1).IsEmpty());
        // mkfs.fat's own boot code names no loader.
        EXPECT_EQ(classify_boot_sector(c.kind, Common::Layout::ByteView(sector.data(), sector.size())), kLoaderOtherFat);
        // The NT loader's name put into the boot code.
        const size_t at = boot_code_window_of(c.kind).first + 300;
        // The name is padded to 11 bytes and replaces 11 bytes, keeping the sector at 512. It
        // starts at 62 + 300 = 362 for FAT16 and 90 + 300 = 390 for FAT32, inside both windows.
        sector.replace(at, 11, "NTLDR      ");
        // The partition probe gets no sector from the caller, so the changed one must be on the
        // disk first.
        ASSERT_TRUE(disk.Write(0, sector.data(), 1).IsEmpty());

        auto machine = std::make_shared<FakeMachine>();
        machine->computers.resize(1);
        FakeDisk fake;
        fake.device = &disk;
        FakePartition p;
        // The last sector's number plus one is the sector count, so the partition spans the whole
        // image.
        p.size = disk.GetLastSector() + 1;
        p.fileSystem = c.kind;
        fake.partitions.push_back(p);
        machine->computers[0].disks.push_back(fake);
        EXPECT_EQ(classify_partition_loader(*MakePartition(machine, 0, 0, 0)), kLoaderNtldr);
        // An unreadable boot sector.
        machine->computers[0].disks[0].partitions[0].size = 0;
        EXPECT_EQ(classify_partition_loader(*MakePartition(machine, 0, 0, 0)), kLoaderOwnOrUnknown);
    }
}

TEST_F(ProbesImage, DosLoaderAndConfigurationFiles) {
    RunShell("mkdir -p " + dir_ + "/root");
    // The text sits 120,000 bytes in, so looking at only the start of the file would miss it.
    WriteHostFile(dir_ + "/root/io98.sys", std::string(120000, 'x') + "Windows 98" + std::string(10, 'y'));
    // Contains the markers of three versions; Windows Me must win over both Windows 98 and FAT32.
    WriteHostFile(dir_ + "/root/iome.sys", std::string(50, 'x') + "FAT32 MSCM Windows 98");
    WriteHostFile(dir_ + "/root/io95b.sys", "xx FAT32 xx");
    WriteHostFile(dir_ + "/root/io95.sys", "plain");
    WriteHostFile(dir_ + "/root/iobig.sys", std::string(999997, 'M') + "MSCM");
    // Only the WinDir in [paths] may be found: the others sit in an earlier section, a comment and
    // a later section. Its spaces and lower-case name check trimming and case-blind matching.
    WriteHostFile(dir_ + "/root/msdos.sys",
                  "[Options]\r\nWinDir=D:\\WRONG\r\n; WinDir=E:\\COMMENT\r\n[paths]\r\n  windir = C:\\WINDOWS  \r\n"
                  "WinBootDir=C:\\WINDOWS\r\n[Other]\r\nWinDir=F:\\LATER\r\n");
    ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + dir_ + "/fat.img 16384 16 " + dir_ + "/root"), 0);
    FatVolume volume;
    ASSERT_TRUE(volume.Open(dir_ + "/fat.img"));
    i_dir& root = *volume.Root();
    EXPECT_EQ(win9x_kind_from_loader(root, u"io98.sys"), kOsWin98);
    EXPECT_EQ(win9x_kind_from_loader(root, u"iome.sys"), kOsWinMe);
    EXPECT_EQ(win9x_kind_from_loader(root, u"io95b.sys"), kOsWin95Osr2);
    EXPECT_EQ(win9x_kind_from_loader(root, u"io95.sys"), kOsWin95);
    EXPECT_EQ(win9x_kind_from_loader(root, u"iobig.sys"), kOsWin95);   // 1,000,001 bytes are not read
    EXPECT_EQ(win9x_kind_from_loader(root, u"absent.sys"), kOsWin95);
    // The size is still reported for a file too large for the loader probe: 999,997 + 4 bytes.
    EXPECT_EQ(file_size_in_folder(root, u"iobig.sys"), 1000001u);
    EXPECT_EQ(file_size_in_folder(root, u"absent.sys"), 0u);
    EXPECT_EQ(read_ini_value(root, u"msdos.sys", "Paths", "WinDir"), "C:\\WINDOWS");
    EXPECT_EQ(read_ini_value(root, u"msdos.sys", "PATHS", "winbootdir"), "C:\\WINDOWS");
    EXPECT_EQ(read_ini_value(root, u"msdos.sys", "Paths", "Missing"), "");
    EXPECT_EQ(read_ini_value(root, u"absent.sys", "Paths", "WinDir"), "");
}
