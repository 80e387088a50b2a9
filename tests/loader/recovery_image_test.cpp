// The whole deactivation over one disk image: the loader area (written by
// the test-side generator from the published layout) on the first
// partition, an XP-like Windows on the second (found by the OS detection)
// with a SYSTEM hive holding the launcher's registrations, and the hidden
// backup partition with the launcher's files on the third.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "config/registry/hive_file.h"
#include "da_api/da_api.h"
#include "da_api/operation/da_boot_restore.h"
#include "da_api/state/da_state.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "loader/btwk_manager.h"
#include "loader/engine_recovery_host.h"
#include "operations/operational_context.h"
#include "operations/place_browser.h"
#include "loader/loader_functions_impl.h"
#include "os_inspection/partition_fs.h"
#include "fake_model.h"
#include "image_support.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_probes.h"
#include "loader/recovery_deactivation.h"
#include "loader/windows_installation.h"
#include "os_inspection/names.h"
#include "os_inspection/offline_registry.h"
#include "os_inspection/os_detect.h"
#include "os_inspection/os_kinds.h"
#include "support/catalog_fixture.h"
#include "support/file_bytes.h"

using namespace LoaderActivator;
using namespace OsInspectionTest;

namespace {

const std::string kRecoverySource = LOADER_SOURCE_DIR;

// The area ends at 2048 + 8192 = 10240, exactly where the Windows partition starts. That one ends
// at 80240, which leaves a gap before 81920, and the hidden partition ends at 102400, or 50 MiB.
// These constants feed the layout file, the fake machine and the mtools offsets alike, so a change
// must keep the ranges apart.
constexpr uint64_t kAreaStart = 2048, kAreaSectors = 8192;
constexpr uint64_t kXpStart = 10240, kXpSectors = 70000;
constexpr uint64_t kKvStart = 81920, kKvSectors = 20480;

// partition(2) counts from 1 and so means the second partition, where the Windows tree is put.
const char kBootIni[] =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
    "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";

// Builds the hex(7) form of a multi-string for a .reg file. Each character becomes its byte and a
// zero byte, which is UTF-16LE for ASCII text only. Each entry ends in a zero unit and one more
// ends the list: {"A"} gives hex(7):41,00,00,00,00,00.
std::string RecoveryMultiString(const std::vector<std::string>& entries) {
    std::string hex = "hex(7):";
    char byte[8];
    auto put = [&](uint8_t b) {
        std::snprintf(byte, sizeof byte, "%02x,", b);
        hex += byte;
    };
    for (const std::string& entry : entries) {
        for (char c : entry) put(uint8_t(c)), put(0);
        put(0), put(0);
    }
    put(0), put(0);
    // Every byte was written with a comma behind it; the last one must go, as a .reg value has no
    // trailing comma. The list terminator guarantees that there is one even for an empty list.
    hex.pop_back();
    return hex;
}

// Splits command output into lines and drops the empty ones, so "a\n\nb" and "a\n\nb\n" both give
// {a, b}. No output gives an empty list.
std::vector<std::string> RecoveryLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A sector device that refuses writes to sector 0.
class NoSectorZeroWrites : public Fdisk::SimpleDisk {
public:
    explicit NoSectorZeroWrites(std::shared_ptr<Fdisk::SimpleDisk> disk) : disk_(std::move(disk)) {}
    uint32_t GetSectorSize() const override { return disk_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return disk_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return disk_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        // Checking the start sector is enough: a range that begins elsewhere cannot reach back to
        // sector 0. Reads of sector 0 still pass, so the code under test sees the loader's record
        // and gets as far as the write.
        if (operation == Fdisk::kIoWrite && sector == 0) return Common::Error(1, 0x7E57, 0x4000C);
        return disk_->Io(operation, sector, buffer, count);
    }

private:
    std::shared_ptr<Fdisk::SimpleDisk> disk_;
};

class ImageHost : public RecoveryLoaderHost {
public:
    // Offers no partition with a GRUB menu, so that part of the host has nothing to work on.
    struct NoMenus : GrubMenuHost {
        std::vector<GrubMenuPartition> Partitions() override { return {}; }
        std::unique_ptr<rio_dir> OpenRoot(uint64_t) override { return nullptr; }
    };

    ImageHost(const std::string& image, std::shared_ptr<Fdisk::SimpleDisk> disk, bool with_kvt)
        : image_(image), machine_({std::move(disk)}), with_kvt_(with_kvt) {
        fake_ = std::make_shared<FakeMachine>();
        fake_->computers.resize(1);
        xp_disk_ = std::make_unique<Fdisk::ImageDisk>();
        // On failure the fake computer is left without disks. Nothing is reported here; it shows
        // in the tests as an installation count that does not match.
        if (!xp_disk_->Open(image, false).IsEmpty()) return;
        FakeDisk fake_disk;
        fake_disk.id = 1;
        fake_disk.biosNumber = 0x80;
        fake_disk.device = xp_disk_.get();
        // The model of the disk is filled in by hand, with types and file systems given directly.
        // It has to agree in positions with the layout that MakeActivatedImage writes.
        const struct {
            uint64_t start, size;
            uint8_t type;
            int fs;
        } parts[] = {{kAreaStart, kAreaSectors, 0x83, qzv::kFsNone},
                     {kXpStart, kXpSectors, 0x0C, qzv::kFsFat32},
                     {kKvStart, kKvSectors, 0xBC, qzv::kFsFat16}};
        for (size_t i = 0; i < 3; ++i) {
            FakePartition p;
            // Ids run from 1 in table order, so the hidden partition has id 3, the value
            // KvtPartitionId returns.
            p.id = i + 1;
            p.start = parts[i].start;
            p.size = parts[i].size;
            p.type = parts[i].type;
            p.fileSystem = parts[i].fs;
            p.numbers[0] = p.numbers[1] = p.numbers[2] = int(i + 1);
            // Of the three, only the Windows partition gets a way to open its root folder.
            if (i == 1) {
                FatVolume* volume = &xp_volume_;
                const std::string path = image;
                // The lambda holds a plain pointer to a member of this host, so the fake machine
                // must not open the partition after the host is gone. The path is copied.
                p.openRoot = [volume, path]() -> std::unique_ptr<rio_dir> {
                    // The volume is mounted at the first request and reused afterwards. Each call
                    // returns a new directory object that the caller owns, while the volume stays
                    // with the host.
                    if (!volume->Root() && !volume->Open(path, kXpStart, kXpSectors)) return nullptr;
                    return std::unique_ptr<rio_dir>(volume->Root()->open_dir(u"."));
                };
            }
            fake_disk.partitions.push_back(p);
        }
        fake_->computers[0].disks.push_back(fake_disk);
    }
    // Closes both volumes before any member is destroyed. Tests that examine the image with
    // mtools, dd or cmp keep the host in an inner block, so that this has run before they read the
    // file.
    ~ImageHost() override {
        kvt_volume_.Close();
        xp_volume_.Close();
    }

    LoaderMachine* Machine() override { return &machine_; }
    // The flag lets a test pretend that there is no hidden partition although the image still
    // contains one: this answer, the root folder and the id all follow it.
    bool HasKvtPlace() override { return with_kvt_; }
    std::unique_ptr<rio_dir> OpenKvtRoot() override {
        if (!with_kvt_) return nullptr;
        // Mounted once and then reused, like the Windows volume. A volume that cannot be opened
        // gives null, the same answer as a missing partition.
        if (!kvt_volume_.Root() && !kvt_volume_.Open(image_, kKvStart, kKvSectors)) return nullptr;
        return std::unique_ptr<rio_dir>(kvt_volume_.Root()->open_dir(u"."));
    }
    uint64_t KvtPartitionId() override { return with_kvt_ ? 3 : 0; }
    uint64_t FindLoaderPartition() override { return 0; }
    // Both restore calls only note the id and claim success; the disk is not touched. They share
    // one list, so a test can see which partition was meant and how often, but not which of the
    // two calls was made.
    bool RestorePartitionBootRecord(uint32_t, uint64_t id) override {
        restored.push_back(id);
        return true;
    }
    bool RestoreLoaderPartitionEntry(uint32_t, uint64_t id) override {
        restored.push_back(id);
        return true;
    }
    GrubMenuHost& GrubMenus() override { return menus_; }
    void ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) override {
        // A null iterator simply means no visits. Every system found is passed on, but only those
        // of the NT family are counted, so a Linux reading of the area partition does not disturb
        // the expected count of 1.
        std::unique_ptr<qzv::os_iterator> it = qzv::create_os_iterator(*MakeComputer(fake_, 0));
        for (; it && it->IsValid(); it->Next()) {
            if (qzv::is_nt_kind(it->GetCurrent().GetKind())) ++installations;
            visit(it->GetCurrent());
        }
    }
    // Only remembers the path, so a test can check that no file of the running system was to be
    // deleted.
    void DeleteRunningSystemFile(const std::u16string& path) override { deleted.push_back(path); }
    // Writes of the Windows volume's driver to these image sectors fail.
    void FailWindowsWrites(uint64_t first, uint64_t count) { xp_volume_.FailWrites(first, count); }
    // The same for the hidden partition's driver.
    void FailKvtWrites(uint64_t first, uint64_t count) { kvt_volume_.FailWrites(first, count); }

    std::vector<uint64_t> restored;
    std::vector<std::u16string> deleted;
    int installations = 0;   // of the NT family

private:
    std::string image_;
    DiskListMachine machine_;
    bool with_kvt_;
    NoMenus menus_;
    std::shared_ptr<FakeMachine> fake_;
    std::unique_ptr<Fdisk::ImageDisk> xp_disk_;
    FatVolume xp_volume_, kvt_volume_;
};

class RecoveryImage : public ::testing::Test {
protected:
    // The activated image is made once per run; each test works on a copy.
    static void SetUpTestSuite() {
        // The test framework runs this for each suite built on the fixture. The derived
        // ManagerOnImage suite therefore builds its own image and fills these static paths anew.
        kernels_ = MakeTempDir();
        ASSERT_EQ(RunShell(ScriptDir() + "/make_kernels.sh " + kernels_ + " >/dev/null"), 0);
        made_ = MakeTempDir();
        // This object is used only as a builder: the framework does not run it, so neither SetUp
        // nor TearDown is called. Its paths must be set by hand, and made_ stays until
        // TearDownTestSuite removes it.
        RecoveryImage maker;
        maker.dir_ = made_;
        maker.image_ = made_ + "/disk.img";
        maker.MakeActivatedImage();
    }
    static void TearDownTestSuite() { RunShell("rm -rf " + kernels_ + " " + made_); }
    // A log hook that is silent unless LOADER_TRACE is set in the environment, in which case the
    // text goes to stderr.
    static void OnText(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
        if (getenv("LOADER_TRACE")) fprintf(stderr, "trace: %s\n", qzv::narrow(text).c_str());
    }
    void SetUp() override {
        Testing::EnsureProductCatalog();
        qzv::reset_name_state();
        Common::SetLogHooks({nullptr, nullptr, &OnText});
        dir_ = MakeTempDir();
        image_ = dir_ + "/disk.img";
        // A failed ASSERT inside a helper leaves only that helper. This check stops the setup if
        // one of the calls above has already failed fatally in this test.
        ASSERT_FALSE(HasFatalFailure());
        // Besides the image come the three snapshots taken while it was made: sector 0 before the
        // activation, sector 0 after it, and the loader's area. The tests compare against these
        // copies and are free to change them.
        Sh("cp " + made_ + "/disk.img " + made_ + "/orig.bin " + made_ + "/activated.bin " + made_ + "/area.before " +
           dir_ + "/");
    }
    // The base class leaves this pure virtual. Without a body here, SetUpTestSuite could not
    // create a RecoveryImage of its own.
    void TestBody() override {}
    void TearDown() override { RunShell("rm -rf " + dir_); }

    // The ASSERT ends only this helper, not its caller: after a failed command the test is marked
    // as failed, but the caller's next commands still run. The first failure printed is thus the
    // one to look at.
    void Sh(const std::string& command) { ASSERT_EQ(RunShell(command), 0) << command; }

    // The image as an activation leaves it; `stray` adds a file of someone
    // else's to the launcher's folder.
    void MakeActivatedImage() {
        const std::string d = dir_;
        // Windows: boot files, a kernel image and a SYSTEM hive with the
        // launcher's registrations among others.
        Sh("mkdir -p " + d + "/xp/WINDOWS/system32/config " + d + "/kv/f11");
        WriteHostFile(d + "/xp/boot.ini", kBootIni);
        WriteHostFile(d + "/xp/ntldr", std::string(4000, 'n') + "OS Loader V5.1" + std::string(200, 'n'));
        // One 32-bit kernel image stands in for both files. As ntdll.dll it is also what the
        // architecture test gets its x86 answer from.
        Sh("cp " + kernels_ + "/ntoskrnl-i686-5.1.exe " + d + "/xp/WINDOWS/system32/ntoskrnl.exe");
        Sh("cp " + kernels_ + "/ntoskrnl-i686-5.1.exe " + d + "/xp/WINDOWS/system32/ntdll.dll");
        // Select\Current = 1 makes ControlSet001 the current set. Each of the two values mixes one
        // launcher entry with others that must survive. The launcher's path is in lower case in
        // BootExecute and in upper case in UnmovableFiles, so its removal has to ignore case.
        const std::string reg =
            "Windows Registry Editor Version 5.00\n\n[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n"
            "[\\ControlSet001\\Control]\n\n[\\ControlSet001\\Control\\Session Manager]\n\"BootExecute\"=" +
            RecoveryMultiString({"autocheck autochk *", "auto_reactivate C:\\lodekit\\btwk.bin",
                            "auto_reactivate D:\\keep.bin"}) +
            "\n\n[\\ControlSet001\\Services]\n\n[\\ControlSet001\\Services\\frzman]\n\"UnmovableFiles\"=" +
            RecoveryMultiString({"C:\\pagefile.keep", "C:\\LODEKIT\\BTWK.BIN"}) + "\n\n";
        WriteHostFile(d + "/system.reg", reg);
        const std::string hive = d + "/xp/WINDOWS/system32/config/SYSTEM";
        // The .reg text can only be merged into an existing hive, so an empty one is made first.
        // Both steps come before make_fat.sh, which packs the finished folder into the volume.
        Sh("python3 " + kRecoverySource + "/tests/config/hive/make_hives.py empty " + hive + " --minor 5");
        Sh("python3 " + kRecoverySource + "/tests/config/hive/hive_oracle.py merge " + hive + " " + d + "/system.reg");
        // The hidden partition: the component record and the launcher's files.
        WriteHostFile(d + "/kv/7E2F0537_E793_4461_B7B6_73A47574E9C1", "record");
        // The launcher owns one file in the root and one folder of files. Their contents are
        // filler, as the tests look at names only.
        WriteHostFile(d + "/kv/f11.sys", std::string(3000, 'l'));
        for (const char* name : {"f11.cfg", "bootmenu.exe", "kernel.dat", "ramdisk.dat", "libc.so", "pv.dat",
                                 "kern_oem.dat"})
            WriteHostFile(d + "/kv/f11/" + name, std::string(700, 'f'));
        // The sizes are passed as half the sector count, that is in KiB: 70000 sectors of 512
        // bytes are 35000 KiB.
        Sh(ScriptDir() + "/make_fat.sh " + d + "/xp.img " + std::to_string(kXpSectors / 2) + " 32 " + d + "/xp");
        Sh(ScriptDir() + "/make_fat.sh " + d + "/kv.img " + std::to_string(kKvSectors / 2) + " 16 " + d + "/kv");
        // The label has to be set while the volume is still a separate file or, as
        // ThePartitionFormEditsTheBootDisksPointer does it, through an offset into the disk image.
        Sh("MTOOLS_SKIP_CHECK=1 mlabel -i " + d + "/kv.img ::'CORVANE KV'");
        // The boot code names the NT loader, as the detection looks for it.
        Sh("printf 'NTLDR      ' | dd of=" + d + "/xp.img bs=1 seek=390 conv=notrunc status=none");
        // One line per partition: start, size, hexadecimal type and, if there is one, the volume
        // image to copy in. The first line reads "2048 8192 da" and names no image, because the
        // loader's area is written later, straight into the disk image.
        WriteHostFile(d + "/layout", std::to_string(kAreaStart) + " " + std::to_string(kAreaSectors) + " da\n" +
                                         std::to_string(kXpStart) + " " + std::to_string(kXpSectors) + " c " + d +
                                         "/xp.img\n" +
                                         std::to_string(kKvStart) + " " + std::to_string(kKvSectors) + " bc " +
                                         d + "/kv.img\n");
        Sh(ScriptDir() + "/make_disk.sh " + image_ + " 52 < " + d + "/layout");
        // Marks the Windows partition active. This must happen before orig.bin is taken, so that
        // the original and the activated sector carry the same partition table.
        Sh("PATH=$PATH:/usr/sbin sfdisk -q --activate " + image_ + " 2 2>/dev/null");
        // The sector before activation, saved by it as "mbr.dat"; then the
        // loader's record and other boot code in sector 0.
        Sh("dd if=" + image_ + " of=" + d + "/orig.bin bs=512 count=1 status=none");
        for (const char* name : {"kernel.dat", "bootmenu.exe", "mouse.com"})
            WriteHostFile(d + "/" + name, std::string(900, 'k'));
        // The names are in the directory form of FAT, eight characters padded with blanks and then
        // three for the extension: "MBR     DAT" is mbr.dat. It receives orig.bin, the sector that
        // the deactivation is to bring back.
        Sh("python3 " + kRecoverySource + "/tests/loader/scripts/make_loader_area.py " + image_ + " --file 'MBR     DAT=" + d +
           "/orig.bin' --file 'KERNEL  DAT=" + d + "/kernel.dat' --file 'BOOTMENUEXE=" + d +
           "/bootmenu.exe' --file 'MOUSE   COM=" + d + "/mouse.com'");
        // Overwrites bytes 0 to 425 only. The loader's 14-byte record at 426 (0x1AA), the disk
        // signature at 440 and the partition table at 446 stay. Random code cannot pass for the
        // original, so a restore that did nothing would be noticed. conv=notrunc keeps the rest of
        // the image.
        Sh("head -c 426 /dev/urandom | dd of=" + image_ + " conv=notrunc status=none");
        // The two snapshots of the activated state come last, after every change to sector 0 and
        // to the area.
        Sh("dd if=" + image_ + " of=" + d + "/activated.bin bs=512 count=1 status=none");
        Sh("dd if=" + image_ + " of=" + d + "/area.before bs=512 skip=" + std::to_string(kAreaStart) + " count=" +
           std::to_string(kAreaSectors) + " status=none");
    }

    // Reads a value from the SYSTEM hive as it now stands in the image, one line for each string
    // of a multi-string. mtools finds the volume by its byte offset, 10240 * 512 = 5242880. The
    // old copy is deleted first, so a failed extraction gives an empty list and not the result of
    // an earlier call.
    std::vector<std::string> Hive(const std::string& key, const std::string& value) {
        RunShell("rm -f " + dir_ + "/SYSTEM.out; MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@" +
                 std::to_string(kXpStart * 512) + " ::/WINDOWS/system32/config/SYSTEM " + dir_ + "/SYSTEM.out");
        return RecoveryLines(Capture("hivexget " + dir_ + "/SYSTEM.out '" + key + "' '" + value + "' 2>/dev/null"));
    }
    // Lists names with their "::/" prefix. Errors are discarded, so a missing folder and an empty
    // one both give an empty list.
    std::vector<std::string> KvtListing(const std::string& folder = "") {
        return RecoveryLines(Capture("MTOOLS_SKIP_CHECK=1 mdir -b -i " + image_ + "@@" + std::to_string(kKvStart * 512) +
                             " ::/" + folder + " 2>/dev/null"));
    }
    // Returns 0 when the files match. The options limit the comparison: "-n 440" takes the first
    // 440 bytes, "-i 440:440" skips that many in both files.
    int Cmp(const std::string& options, const std::string& a, const std::string& b) {
        return RunShell("cmp -s " + options + " " + a + " " + b);
    }

    static std::string kernels_, made_;
    std::string dir_, image_;
};
std::string RecoveryImage::kernels_;
std::string RecoveryImage::made_;

// Collects the message numbers and ignores the texts. The sink keeps a pointer to this object, so
// the object has to outlive the run it is passed to.
struct Reported {
    std::vector<uint32_t> numbers;
    RecoveryErrorSink Sink() {
        return [this](uint32_t number, const std::u16string&) { numbers.push_back(number); };
    }
};

TEST_F(RecoveryImage, DeactivationOnTheActivatedImage) {
    Reported reported;
    std::vector<uint32_t> positions;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        // Makes sure that the loader's files are found on the image; otherwise the run below could
        // take the hidden-partition path and test something else.
        ASSERT_TRUE(HasLoaderFiles(*host.Machine(), 2));
        EXPECT_TRUE(DeactivateRecoveryLoader(0x80000001, [&](ProgressKind, uint32_t percent,
                                                             const std::u16string&) { positions.push_back(percent); },
                                             reported.Sink(), host));
        EXPECT_EQ(host.installations, 1) << "the XP installation is found (the area partition reads as Linux)";
        EXPECT_TRUE(host.restored.empty()) << "the loader form needs no partition restore";
        EXPECT_TRUE(host.deleted.empty()) << "no installation here is the running Windows";
    }
    EXPECT_TRUE(reported.numbers.empty());
    // The values after the two zeros are thirds rounded down: 33, 66 and then 100.
    EXPECT_EQ(positions, (std::vector<uint32_t>{0, 0, 33, 66, 100}));
    // The saved code is back; the rest of sector 0 is as the activation left it.
    const std::string d = dir_;
    // The 440 bytes include the loader's record at 426 to 439, so this also shows that the record
    // is gone.
    EXPECT_EQ(Cmp("-n 440", image_, d + "/orig.bin"), 0);
    RunShell("dd if=" + image_ + " of=" + d + "/after.bin bs=512 count=1 status=none");
    // Compares the remaining 72 bytes: the disk signature, the partition table and the end mark. A
    // restore that copied all 512 saved bytes would undo any change made to the table since the
    // activation.
    EXPECT_EQ(Cmp("-i 440:440", d + "/after.bin", d + "/activated.bin"), 0);
    // The loader's own area stays.
    RunShell("dd if=" + image_ + " of=" + d + "/area.after bs=512 skip=" + std::to_string(kAreaStart) + " count=" +
             std::to_string(kAreaSectors) + " status=none");
    EXPECT_EQ(Cmp("", d + "/area.before", d + "/area.after"), 0);
    // The launcher's registrations are gone, the others kept.
    EXPECT_EQ(Hive("\\ControlSet001\\Control\\Session Manager", "BootExecute"),
              (std::vector<std::string>{"autocheck autochk *", "auto_reactivate D:\\keep.bin"}));
    EXPECT_EQ(Hive("\\ControlSet001\\Services\\frzman", "UnmovableFiles"),
              (std::vector<std::string>{"C:\\pagefile.keep"}));
    // The hidden partition keeps only the component record.
    EXPECT_EQ(KvtListing(), (std::vector<std::string>{"::/7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
    // The partition is cut out into a file of its own for fsck. With -n it repairs nothing and
    // returns 0 only for a consistent volume, which shows that the deletions left no lost clusters
    // or differing FATs.
    EXPECT_EQ(RunShell("dd if=" + image_ + " of=" + d + "/kv.after bs=512 skip=" + std::to_string(kKvStart) +
                       " count=" + std::to_string(kKvSectors) + " status=none && /usr/sbin/fsck.fat -n " + d +
                       "/kv.after >/dev/null"),
              0);
}

// The log hook is a plain function and cannot carry a pointer to the test, so the texts go to this
// shared list. Clear it before use.
std::vector<std::string>& LoggedTexts() {
    static std::vector<std::string> texts;
    return texts;
}
void CollectText(uint32_t, uint32_t, uint32_t, const char16_t* text) { LoggedTexts().push_back(qzv::narrow(text)); }

// The SYSTEM hive's bins cannot be written while the launcher's
// registrations are removed from it.  The deactivation reports its failure
// instead of ending as a success; the hive, marked as in change before its
// cells changed, says so on the disk (its sequence numbers differ): it opens
// for reading only, with its log line, and never for writing as whole.
TEST_F(RecoveryImage, AFailedHiveWriteFailsTheDeactivation) {
    // The hive is located by its signature, searched from the start of the Windows partition,
    // since the test does not know which clusters it was given. This counts on the first match
    // being the hive and on its clusters lying in one piece.
    std::string bytes = Testing::ReadFileBytes<std::string>(image_);
    const size_t regf = bytes.find("regf", kXpStart * 512);
    ASSERT_NE(regf, std::string::npos);
    ASSERT_EQ(regf % 512, 0u);
    // The lambda refers to the variable bytes and not to a copy: once the image is read again
    // below, the same calls show the new contents. The casts to uint8_t keep bytes from 0x80 up
    // from being sign-extended.
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
               uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
    };
    // Equal sequence numbers at offsets 4 and 8 mark a hive that was written completely, the state
    // the test has to start from.
    ASSERT_EQ(le32(regf + 4), le32(regf + 8));
    const uint64_t bins = le32(regf + 0x28);   // the bins behind the 4096-byte base block
    Reported reported;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        // The base block takes 4096 / 512 = 8 sectors, so the refused range starts right behind
        // it. The write that marks the hive as in change must still succeed, or the check of the
        // sequence numbers below would fail.
        host.FailWindowsWrites(regf / 512 + 8, bins / 512);
        EXPECT_FALSE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
        EXPECT_EQ(host.installations, 1);
    }
    EXPECT_EQ(reported.numbers, (std::vector<uint32_t>{kMsgDeactivateFailed}));
    bytes = Testing::ReadFileBytes<std::string>(image_);
    // Only the first number was raised. The second follows after a complete write, which did not
    // happen here.
    EXPECT_EQ(le32(regf + 4), le32(regf + 8) + 1) << "the base block says the hive is in change";

    // Replaces the hooks set in SetUp; the old ones are put back at the end of the test.
    const Common::LogHooks previous = Common::SetLogHooks({nullptr, &CollectText, nullptr});
    LoggedTexts().clear();
    FatVolume xp;
    ASSERT_TRUE(xp.Open(image_, kXpStart, kXpSectors));
    std::unique_ptr<rio_dir> config(xp.Root()->open_dir(u"WINDOWS\\system32\\config"));
    ASSERT_TRUE(config);
    uint64_t root = 0;
    Common::Error error;
    EXPECT_FALSE(Common::open_hive(config.get(), u"SYSTEM", root, false, error)) << "never opened as whole";
    EXPECT_FALSE(error.IsEmpty());
    // The refusal is checked and dropped before the same variable is handed to the second open.
    Common::DropError(error);
    // The log line belongs to the read-only open. Checking here that nothing was logged ties the
    // text found below to that second call.
    EXPECT_TRUE(LoggedTexts().empty());
    std::shared_ptr<Common::hive_provider> hive = Common::open_hive(config.get(), u"SYSTEM", root, true, error);
    ASSERT_TRUE(hive);
    EXPECT_TRUE(hive->read_only());
    EXPECT_TRUE(hive->was_half_written());
    EXPECT_EQ(LoggedTexts(),
              (std::vector<std::string>{"The registry hive was not written completely; it is read as it stands."}));
    // Released from the inside out: the hive was opened from the folder, and the folder belongs to
    // the volume.
    hive.reset();
    config.reset();
    xp.Close();
    Common::SetLogHooks(previous);
}

// The launcher's files are deleted from the hidden partition, but the disk
// refuses the write-back of the second FAT (no change of the volume writes
// there first, so the deletions themselves go through): the removal counts
// only once it is on the disk, so the deactivation fails with 131 and goes
// no further.
TEST_F(RecoveryImage, ARefusedWriteBackOfTheLauncherFilesFailsWith131) {
    // Reads the first sector of the hidden partition, at byte 81920 * 512 = 41943040, to compute
    // where its FATs lie instead of assuming the formatter's choices.
    std::string boot(512, '\0');
    {
        std::ifstream in(image_, std::ios::binary);
        in.seekg(std::streamoff(kKvStart * 512));
        in.read(&boot[0], 512);
    }
    auto le16 = [&](size_t at) { return uint32_t(uint8_t(boot[at])) | uint32_t(uint8_t(boot[at + 1])) << 8; };
    ASSERT_EQ(uint8_t(boot[16]), 2u) << "two FATs";
    // Offset 22 holds the sectors per FAT on FAT16, offset 14 the reserved sectors before the
    // first FAT. With 4 reserved sectors and 80 per FAT, for instance, the second would start at
    // 81920 + 4 + 80 = 82004.
    const uint64_t fatSectors = le16(22);
    const uint64_t secondFat = kKvStart + le16(14) + fatSectors;
    Reported reported;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        // Covers exactly the second FAT. A wider range would also hit the first FAT or the root
        // folder, and the deletions themselves would fail instead of their write-back.
        host.FailKvtWrites(secondFat, fatSectors);
        EXPECT_FALSE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
        EXPECT_EQ(host.installations, 0) << "nothing after the failed removal";
    }
    EXPECT_EQ(reported.numbers, (std::vector<uint32_t>{kMsgKvtFilesRemove}));
}

TEST_F(RecoveryImage, TheInstallationsArchitectureFromItsNtdll) {
    auto disk = std::make_shared<Fdisk::ImageDisk>();
    ASSERT_TRUE(disk->Open(image_, true).IsEmpty());
    ImageHost host(image_, disk, true);
    std::vector<PeMachineKind> kinds;
    host.ForEachInstallation([&](const qzv::os_info& os) {
        // The area partition reads as Linux and is passed to the visitor too, but has no ntdll to
        // examine.
        if (!qzv::is_nt_kind(os.GetKind())) return;
        // Opened with true, the object refuses changes: the removal below has to return the
        // read-only error before it touches the hive.
        WindowsInstallation installation(true);
        kinds.push_back(installation.GetArchitecture(os));
        EXPECT_FALSE(installation.IsRunningSystem(os));
        EXPECT_EQ(installation.RemoveBootExecuteEntry(os, u"auto_reactivate.exe", u"x").Code(),
                  uint32_t(kErrInstallationReadOnly));
    });
    // One element also means that exactly one NT installation was visited; without it the checks
    // inside the visitor could pass by never running.
    EXPECT_EQ(kinds, (std::vector<PeMachineKind>{PeMachineKind::kX86}));
}

TEST_F(RecoveryImage, AStrayFileInTheLauncherFolderFailsWith131) {
    WriteHostFile(dir_ + "/stray.txt", "mine");
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@" + std::to_string(kKvStart * 512) + " " + dir_ +
       "/stray.txt ::/f11/stray.txt");
    Reported reported;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        EXPECT_FALSE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
    }
    EXPECT_EQ(reported.numbers, (std::vector<uint32_t>{kMsgKvtFilesRemove}));
    // The launcher's own files are gone and only the foreign one is left. The folder is not
    // deleted together with contents that the launcher did not put there.
    EXPECT_EQ(KvtListing("f11"), (std::vector<std::string>{"::/f11/stray.txt"}));
    // The boot code was restored before the files step failed; the
    // Windows installation is left for a later run.
    EXPECT_EQ(Cmp("-n 440", image_, dir_ + "/orig.bin"), 0);
    EXPECT_EQ(Hive("\\ControlSet001\\Services\\frzman", "UnmovableFiles"),
              (std::vector<std::string>{"C:\\pagefile.keep", "C:\\LODEKIT\\BTWK.BIN"}));
}

TEST_F(RecoveryImage, AHiddenPartitionWithoutTheLauncherFolderIsNoFailure) {
    // Removes both things the launcher owns there, the folder and the file in the root, and leaves
    // the component record.
    Sh("MTOOLS_SKIP_CHECK=1 mdeltree -i " + image_ + "@@" + std::to_string(kKvStart * 512) + " ::/f11");
    Sh("MTOOLS_SKIP_CHECK=1 mdel -i " + image_ + "@@" + std::to_string(kKvStart * 512) + " ::/f11.sys");
    Reported reported;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        auto root = host.OpenKvtRoot();
        EXPECT_TRUE(RemoveLoaderFilesFromKvt(root.get())) << "every file and folder is simply not there";
        // The folder object is given back before the deactivation opens the root again and changes
        // the volume.
        root.reset();
        EXPECT_TRUE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
    }
    EXPECT_TRUE(reported.numbers.empty());
    EXPECT_EQ(KvtListing(), (std::vector<std::string>{"::/7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
    EXPECT_FALSE(RemoveLoaderFilesFromKvt(nullptr)) << "no root folder";
}

TEST_F(RecoveryImage, AFailedSectorZeroWriteFailsWith128) {
    Reported reported;
    {
        auto image_disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(image_disk->Open(image_, false).IsEmpty());
        // Only the disk used for the boot sector is wrapped. The Windows and hidden volumes could
        // still be written, so their being untouched comes from the run having stopped.
        ImageHost host(image_, std::make_shared<NoSectorZeroWrites>(image_disk), true);
        EXPECT_FALSE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
        EXPECT_EQ(host.installations, 0) << "nothing after the failed restore";
    }
    EXPECT_EQ(reported.numbers, (std::vector<uint32_t>{kMsgBootSectorWrite}));
    RunShell("dd if=" + image_ + " of=" + dir_ + "/after.bin bs=512 count=1 status=none");
    // Compares the whole sector, because a refused write must leave the activated state complete
    // and not half restored.
    EXPECT_EQ(Cmp("", dir_ + "/after.bin", dir_ + "/activated.bin"), 0);
    // The three entries are the component record, f11.sys and the folder f11.
    EXPECT_EQ(KvtListing().size(), 3u) << "the launcher's files stay";
}

TEST_F(RecoveryImage, NoLauncherAndNoHiddenPartitionFailsWith127) {
    // Sector 0 without the loader's record, and no hidden partition.
    Sh("dd if=" + dir_ + "/orig.bin of=" + image_ + " conv=notrunc status=none");
    Reported reported;
    auto disk = std::make_shared<Fdisk::ImageDisk>();
    ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
    // With false the host denies having a hidden partition, although it is still in the image.
    // With no loader record either, there is nothing left to deactivate.
    ImageHost host(image_, disk, false);
    EXPECT_FALSE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
    EXPECT_EQ(reported.numbers, (std::vector<uint32_t>{kMsgKvtNotFound}));
}

TEST_F(RecoveryImage, TheHiddenPartitionFormRestoresItsBootRecord) {
    // The original sector has no loader record, so the run takes the hidden-partition path
    // although the loader's area is still on the disk.
    Sh("dd if=" + dir_ + "/orig.bin of=" + image_ + " conv=notrunc status=none");
    Reported reported;
    {
        auto disk = std::make_shared<Fdisk::ImageDisk>();
        ASSERT_TRUE(disk->Open(image_, false).IsEmpty());
        ImageHost host(image_, disk, true);
        EXPECT_TRUE(DeactivateRecoveryLoader(0x80000001, nullptr, reported.Sink(), host));
        // Id 3 is the hidden partition. A single entry shows that one restore was asked for and
        // that it was not repeated.
        EXPECT_EQ(host.restored, (std::vector<uint64_t>{3}));
    }
    EXPECT_TRUE(reported.numbers.empty());
    EXPECT_EQ(KvtListing(), (std::vector<std::string>{"::/7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
}

// The manager over the engine: the images opened as an emulated computer
// (as the demonstration opens them), the engine found open, the
// hidden-partition operation run in deactivate mode.
class ManagerOnImage : public RecoveryImage {
protected:
    void OpenEmulated() {
        // Without the local computer the engine does not take up the disks of the machine that
        // runs the test; the image is the only disk added.
        DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        ASSERT_TRUE(source->AddImage(image_, false, 512).IsEmpty());
        // The engine receives the address of the source as a number, so the test gives up its
        // ownership here. If AddImage fails, the ASSERT above returns earlier and the unique_ptr
        // still frees the source.
        DaApi::DaApiCommand64(85, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
        DaApi::DaApiRefreshState();
    }
    // The cached file systems rest on the engine's partitions and are released before it closes.
    // Resetting the process state lets a test open the engine again. Call this before reading the
    // image with other tools.
    void CloseEngine() {
        EXPECT_TRUE(qzv::release_cached_partition_file_systems(nullptr).IsEmpty());
        DaApi::DaApiClose();
        DaApi::DaApiResetProcessState();
    }
};

TEST_F(ManagerOnImage, DeactivateRestoresTheCodeAndEmptiesTheHiddenPartition) {
    OpenEmulated();
    std::shared_ptr<BtwkManagement::BtwkManager> manager = BtwkManagement::CreateBtwkManager();
    BtwkManagement::LauncherState state{};
    EXPECT_TRUE(manager->GetState(state).IsEmpty());
    // An inactive state does not keep Deactivate from doing the whole work, as the checks below
    // show.
    EXPECT_EQ(state, BtwkManagement::LauncherState::kInactive) << "no kvt.dat marker in the area";
    const Common::Error error = manager->Deactivate();
    EXPECT_TRUE(error.IsEmpty()) << std::hex << error.Code();
    CloseEngine();
    EXPECT_EQ(Cmp("-n 440", image_, dir_ + "/orig.bin"), 0);
    EXPECT_EQ(KvtListing(), (std::vector<std::string>{"::/7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
    RunShell("dd if=" + image_ + " of=" + dir_ + "/area.after bs=512 skip=" + std::to_string(kAreaStart) + " count=" +
             std::to_string(kAreaSectors) + " status=none");
    EXPECT_EQ(Cmp("", dir_ + "/area.before", dir_ + "/area.after"), 0) << "the loader's folder and container stay";
    // The installation the detection found over the engine lost the
    // launcher's registrations in its offline SYSTEM hive; the others stay.
    EXPECT_EQ(Hive("\\ControlSet001\\Control\\Session Manager", "BootExecute"),
              (std::vector<std::string>{"autocheck autochk *", "auto_reactivate D:\\keep.bin"}));
    EXPECT_EQ(Hive("\\ControlSet001\\Services\\frzman", "UnmovableFiles"),
              (std::vector<std::string>{"C:\\pagefile.keep"}));
    // A value that has nothing to do with the launcher must come through the rewriting of the hive
    // unchanged.
    EXPECT_EQ(Hive("\\Select", "Current"), (std::vector<std::string>{"1"}));
    // The hive was rewritten through the engine's own access to the Windows volume, so that file
    // system is checked as well.
    EXPECT_EQ(RunShell("dd if=" + image_ + " of=" + dir_ + "/xp.after bs=512 skip=" + std::to_string(kXpStart) +
                       " count=" + std::to_string(kXpSectors) + " status=none && /usr/sbin/fsck.fat -n " + dir_ +
                       "/xp.after >/dev/null"),
              0);
}

// The cleanup's two disk steps in their order over one engine.  The
// manager leaves the engine open (it wrote sector 0 directly, restoring the
// boot code and clearing the loader's 14-byte record); the hidden-partition
// deletion opens it again with other flags, which refreshes the state,
// records and commits the deletion, and closes the engine.  The table write
// keeps the boot code as the deactivation left it: bytes 0-439 are those of
// the machine before the launcher came, and the table lost only the hidden
// partition's line.
TEST_F(ManagerOnImage, TheHiddenPartitionDeletionKeepsTheRestoredBootCode) {
    // Keeps the partition table as it was before both steps, for the comparison at the end.
    Sh("cp " + image_ + " " + image_ + ".before");
    OpenEmulated();
    const Common::Error error = BtwkManagement::CreateBtwkManager()->Deactivate();
    ASSERT_TRUE(error.IsEmpty()) << std::hex << error.Code();
    ASSERT_NE(DaApi::Module().open, 0) << "the manager leaves the engine open";
    // Step 2's open: other flags than the engine has, so every computer
    // takes them and the state is refreshed (no local computer here: the
    // disks are the emulated ones).
    const uint32_t deletion_flags = 0x881 | DaApi::kDaOpenNoLocalComputer;
    // The second open only tests the change of flags if they really differ from the current ones.
    ASSERT_NE(DaApi::Context().openFlags, deletion_flags);
    DaApi::DaApiRegisterResizers();
    DaApi::DaApiInit(deletion_flags, 0);
    EXPECT_EQ(DaApi::Context().openFlags, deletion_flags);
    {
        // The reference to the place is held in this block only, so it is released before
        // CloseEngine takes the engine away.
        Processor::AutoRef<DaProcessor::BackupPlace> place = DaProcessor::FindKvtPlace(0);
        ASSERT_TRUE(place.Get());
        DaApi::DaApiCommand64(190, 0);
        ASSERT_TRUE(place->SelectPlacePartition());
        DaApi::DaApiCommand64(164, 1);
        DaApi::DaApiCommand64(16, 0);
        DaApi::DaApiCommand64(190, 1);
        // Carries out the deletion recorded by the commands above. The new table goes into sector
        // 0, which also holds the boot code restored by the manager, so the write must not bring
        // back an older copy of that sector.
        const Common::Error committed = DaApi::run_da_api_boot_restore();
        EXPECT_TRUE(committed.IsEmpty()) << std::hex << committed.Code();
        EXPECT_EQ(DaApi::DaApiQuery(163), 0u);
    }
    CloseEngine();
    EXPECT_EQ(Cmp("-n 440", image_, dir_ + "/orig.bin"), 0) << "boot code and the 14 bytes at 0x1AA as before";
    // The hidden partition's line is gone; the others keep their places
    // (the table writer may give the FAT32 entry its CHS type and the
    // active flag, as it does with any table it writes).
    const std::string starts_before = Capture("/usr/sbin/sfdisk -d " + image_ + ".before | grep -o 'start=.*size= *[0-9]*'");
    const std::string starts_after = Capture("/usr/sbin/sfdisk -d " + image_ + " | grep -o 'start=.*size= *[0-9]*'");
    // Rebuilds the line as sfdisk prints it, with numbers right-aligned to 12 places: 81920 has
    // five digits and gets seven blanks. The match is exact, blanks included.
    const std::string hidden = "start=" + std::string(12 - std::to_string(kKvStart).size(), ' ') +
                               std::to_string(kKvStart) + ", size=" +
                               std::string(12 - std::to_string(kKvSectors).size(), ' ') + std::to_string(kKvSectors);
    std::vector<std::string> expected;
    for (const std::string& line : RecoveryLines(starts_before))
        if (line != hidden) expected.push_back(line);
    // Exactly one line must have been left out. If the text built above did not match sfdisk's
    // format, this check would tell, and not a confusing difference in the next one.
    EXPECT_EQ(expected.size(), RecoveryLines(starts_before).size() - 1) << starts_before;
    EXPECT_EQ(RecoveryLines(starts_after), expected);
}

// A context that keeps every progress record published to it.
class RecordingContext : public ZRB::FakeContext {
public:
    // The texts are empty because these tests look only at the progress published.
    RecordingContext() : ZRB::FakeContext(u"", u"", u"") {}
    Common::Error PublishProgress(const SharedProgressState& state) override {
        // Copies the values out of the state, so the record does not depend on the state object
        // after the call.
        published.push_back({state.Id(), state.Percent(), state.Text()});
        return Common::Error();
    }
    struct Record {
        uint32_t id, percent;
        std::u16string text;
        // Needed for comparing whole vectors of records with EXPECT_EQ.
        bool operator==(const Record& other) const {
            return id == other.id && percent == other.percent && text == other.text;
        }
    };
    std::vector<Record> published;
};
// The context is a member, so the pointer handed out is valid as long as the accessor is. The
// tests declare the accessor before the manager, which is then destroyed first.
struct RecordingAccessor : Core::OperationalContextAccessor {
    Core::OperationalContext* GetContext() override { return &context; }
    RecordingContext context;
};

TEST_F(ManagerOnImage, ASuccessfulRunReportsItsEndToTheContext) {
    OpenEmulated();
    RecordingAccessor accessor;
    BtwkManagement::BtwkManagerImpl manager(accessor);
    EXPECT_TRUE(manager.Deactivate().IsEmpty());
    CloseEngine();
    // The vector must match as a whole: one record and nothing before it, so steps along the way
    // are not published to the context.
    EXPECT_EQ(accessor.context.published, (std::vector<RecordingContext::Record>{{100, 100, u""}}));

    // A failed run reports nothing.
    Sh("cp " + made_ + "/disk.img " + image_);
    WriteHostFile(dir_ + "/stray.txt", "mine");
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@" + std::to_string(kKvStart * 512) + " " + dir_ +
       "/stray.txt ::/f11/stray.txt");
    // The image is replaced while the engine is closed and then opened again, so the second run
    // starts from the activated state.
    OpenEmulated();
    RecordingAccessor failing;
    BtwkManagement::BtwkManagerImpl failing_manager(failing);
    EXPECT_EQ(failing_manager.Deactivate().Code(), uint32_t(BtwkManagement::kErrDeactivate));
    CloseEngine();
    EXPECT_TRUE(failing.context.published.empty());
}

TEST_F(ManagerOnImage, TheEngineHostFindsTheInstallationAndKeepsTheSelection) {
    OpenEmulated();
    constexpr int32_t kSelectById = 74;
    // The engine assigns the ids, so the hidden partition is found by its start sector. If it were
    // not found, hidden would stay 0 and the check of the selection below is meant to stop the
    // test.
    uint64_t hidden = 0;
    for (Engine::Holder* h = Engine::NextDisk(nullptr)->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition() && h->start == kKvStart) hidden = h->GetId();
    DaApi::DaApiCommand64(kSelectById, hidden);
    // Read back from the engine, so that the later comparison uses the value it really holds.
    const uint64_t selected = DaApi::DaApiQuery(kSelectById);
    ASSERT_NE(selected, 0u);
    {
        // The host lives in this block only. The selection is compared after its end and so covers
        // both the walk over the installations and the host's destruction.
        LoaderActivator::EngineRecoveryHost host;
        std::vector<int> kinds;
        std::vector<std::string> roots;
        host.ForEachInstallation([&](const qzv::os_info& os) {
            kinds.push_back(os.GetKind());
            // The spelling of the folder's name depends on how it is stored, so it is folded to
            // lower case before the comparison.
            roots.push_back(qzv::narrow(qzv::fold_ascii(os.GetSystemRoot())));
            WindowsInstallation installation(true);
            EXPECT_EQ(installation.GetArchitecture(os), PeMachineKind::kX86);
            EXPECT_FALSE(installation.IsRunningSystem(os));
        });
        // This must be an ASSERT, as kinds[0] is read next.
        ASSERT_EQ(kinds.size(), 1u);
        EXPECT_TRUE(qzv::is_nt_kind(kinds[0]));
        EXPECT_EQ(roots, (std::vector<std::string>{"windows"}));
    }
    EXPECT_EQ(DaApi::DaApiQuery(kSelectById), selected) << "the caller's selection is back";
    CloseEngine();
}

// The partition form: sector 0 holds no loader record, and the boot disk's
// boot-record pointer leads into the hidden partition.  The restore clears
// it (with the standard boot code); when a partition labelled as the
// launcher's own exists, the pointer then leads to its first sector with
// the launcher's mark.  The partition table stays as it was.
TEST_F(ManagerOnImage, ThePartitionFormEditsTheBootDisksPointer) {
    // The expected pointer for each case: the first sector, the drive number and the mark. All are
    // zero when only the hidden partition exists.
    const struct {
        bool own_partition;
        uint32_t sector;
        uint8_t drive, mark;
    } cases[] = {{false, 0, 0, 0}, {true, uint32_t(kXpStart), 0x80, 0x41}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own_partition ? "with the launcher's partition" : "hidden partition only");
        // Each case starts from a fresh activated image, because the case before has already
        // emptied the hidden partition and cleaned the hive.
        Sh("cp " + made_ + "/disk.img " + image_);
        Sh("dd if=" + dir_ + "/orig.bin of=" + image_ + " conv=notrunc status=none");
        // Writes a valid 14-byte record at 0x1AA: the sector at offset 0, the drive at 8, a
        // checksum at 11 and the length 14 at 12. Sector 81920 + 7 = 81927 is 07 40 01 00 in
        // bytes; with 0x80 and 0x0E the sum is 214, so the checksum is 42 and the total is 0
        // modulo 256.
        Sh("python3 -c \"import struct,sys; f=open(sys.argv[1],'r+b'); r=bytearray(14); "
           "struct.pack_into('<I',r,0," + std::to_string(kKvStart + 7) + "); r[8]=0x80; "
           "struct.pack_into('<H',r,12,14); r[11]=(-sum(r))%256; f.seek(0x1AA); f.write(r)\" " + image_);
        if (c.own_partition)
            Sh("MTOOLS_SKIP_CHECK=1 mlabel -i " + image_ + "@@" + std::to_string(kXpStart * 512) + " ::'CORVANE SVC'");
        // Taken after the preparation and before the engine opens, so any difference later comes
        // from the deactivation.
        const std::string layout_before = Capture("/usr/sbin/sfdisk -d " + image_);
        OpenEmulated();
        const Common::Error error = BtwkManagement::CreateBtwkManager()->Deactivate();
        EXPECT_TRUE(error.IsEmpty()) << std::hex << error.Code();
        CloseEngine();
        EXPECT_EQ(Capture("/usr/sbin/sfdisk -d " + image_), layout_before);
        const std::string record = Capture("dd if=" + image_ + " bs=1 skip=426 count=14 status=none | od -An -tx1");
        char expected_start[64];
        // The sector is little-endian, lowest byte first: 10240 is 0x2800 and gives " 00 28 00
        // 00".
        std::snprintf(expected_start, sizeof expected_start, " %02x %02x %02x %02x", c.sector & 0xFF,
                      (c.sector >> 8) & 0xFF, (c.sector >> 16) & 0xFF, c.sector >> 24);
        // od prints each byte as a blank and two digits, three characters in all. Characters 0 to
        // 11 are therefore bytes 0 to 3, and from character 24 on come bytes 8 and 9, the drive
        // and the mark.
        EXPECT_EQ(record.substr(0, 12), expected_start) << record;
        char expected_drive[32];
        std::snprintf(expected_drive, sizeof expected_drive, " %02x %02x", c.drive, c.mark);
        EXPECT_EQ(record.substr(24, 6), expected_drive) << record;
        // The 14 bytes must sum to 0 modulo 256, and byte 0x1B6, offset 12 of the record, must
        // hold the length 14. This applies to the cleared pointer too: it is a valid record with a
        // zero sector, not 14 zero bytes.
        EXPECT_EQ(Capture("python3 -c \"import sys; d=open(sys.argv[1],'rb').read(512); "
                          "print(sum(d[0x1AA:0x1B8]) % 256, d[0x1B6])\" " + image_),
                  "0 14\n")
            << "a checksummed 14-byte block";
        EXPECT_EQ(KvtListing(), (std::vector<std::string>{"::/7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
        EXPECT_EQ(Hive("\\ControlSet001\\Services\\frzman", "UnmovableFiles"),
                  (std::vector<std::string>{"C:\\pagefile.keep"}));
    }
}

TEST_F(ManagerOnImage, AStrayLauncherFileMakesDeactivateFail) {
    WriteHostFile(dir_ + "/stray.txt", "mine");
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@" + std::to_string(kKvStart * 512) + " " + dir_ +
       "/stray.txt ::/f11/stray.txt");
    OpenEmulated();
    const Common::Error error = BtwkManagement::CreateBtwkManager()->Deactivate();
    // The manager turns the failed step into its one general error code; the message number seen
    // in the host tests is not part of it.
    EXPECT_EQ(error.Code(), uint32_t(BtwkManagement::kErrDeactivate));
    CloseEngine();
    EXPECT_EQ(KvtListing("f11"), (std::vector<std::string>{"::/f11/stray.txt"}));
}

TEST_F(ManagerOnImage, ComponentRecordThroughTheLoaderFunctions) {
    OpenEmulated();
    LoaderActivator::EngineLoaderFunctions functions;
    // The record already exists in the image with other contents, so this call also has to replace
    // an existing file.
    EXPECT_TRUE(functions.WriteVaultComponentFile(3, nullptr, nullptr,
                                                  Processor::String(BtwkManagement::kLauncherComponentId),
                                                  Processor::String(u"id"), Processor::String(u"t1"),
                                                  Processor::String(u"t2")));
    CloseEngine();
    Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + image_ + "@@" + std::to_string(kKvStart * 512) +
       " ::/7E2F0537_E793_4461_B7B6_73A47574E9C1 " + dir_ + "/record.out");
    // The bytes are "id", "t1" and "t2" in UTF-16LE, joined by single line feeds (0a 00). There is
    // no byte order mark and no line feed at the end, which makes 8 units or 16 bytes.
    EXPECT_EQ(Capture("od -An -tx1 " + dir_ + "/record.out | tr -d ' \\n'"), "690064000a00740031000a0074003200");
}

TEST(DynamicCaster, CastsByInterfaceTypeName) {
    BtwkManagement::BtwkManagerImpl manager;
    Common::DynamicCaster* caster = &manager;
    // An interface is asked for by the type name of a pointer to it, not of the class itself.
    EXPECT_EQ(caster->Cast(typeid(Common::DynamicCaster*).name()), static_cast<void*>(caster));
    // The inner static_cast matters: a base class part may lie at another address than the object,
    // and the caster must return the address of the interface asked for.
    EXPECT_EQ(caster->Cast(typeid(BtwkManagement::BtwkManager*).name()),
              static_cast<void*>(static_cast<BtwkManagement::BtwkManager*>(&manager)));
    EXPECT_EQ(caster->Cast("no such interface"), nullptr);
    // Null instead of a name is answered like an unknown interface.
    EXPECT_EQ(caster->Cast(nullptr), nullptr);
    EXPECT_EQ(manager.ComponentCode(), 0xE5u);
    EXPECT_EQ(manager.ComponentName(), "BtwkManager");
}

}  // namespace
