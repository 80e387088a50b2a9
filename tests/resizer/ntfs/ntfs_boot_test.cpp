// The boot area of the volumes the NTFS format writes, booted in qemu: a
// loader file "NTLDR" put by ntfscp (a program that writes a marker line on
// the second serial port) must be found through the root directory's index
// and started.  Whole-disk volumes and volumes in an MBR partition behind the
// loader's generic MBR (the hidden sectors counted), one-sector, 4 KiB and
// 64 KiB clusters, a root whose index has grown into several blocks, and a
// loader in fragments whose marker lies in a later one.  The emulator's own
// exit ends each run; the timeout only guards against a boot that hangs.
// Volumes resized into larger clusters get the loader back in their boot
// clusters and boot the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs_boot_image_A.h"
#include "resizer/ntfs_boot_image_B.h"
#include "resizer/request.h"
#include "resizer/support.h"
#include "support/file_bytes.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;
using resizer_test::Text;

namespace ntfs_boot_tests {

bool InCi() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

// Formats an NTFS volume of `sectors` sectors from `start` on `disk`
// (sectors of 512 bytes; clusters of `blockSize` sectors, 0: the default).
// The format's error text, "" on success.
std::string FormatVolume(Fdisk::MemoryDisk& disk, uint64_t start, uint64_t sectors, uint32_t blockSize) {
    PartitionInfo info;
    info.disk = &disk;
    info.sectorSize = 512;
    info.startSector = start;
    info.sectorCount = sectors;
    info.kind = NTFSProcessor::kKind;
    OperationParameters params;
    params.fs = NTFSProcessor::kKind;
    params.blockSize = blockSize;
    return Text(FormatFileSystem(info, params));
}

class NtfsBootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("PATH=$PATH:/usr/sbin:/sbin; command -v qemu-system-x86_64 >/dev/null && command -v sfdisk "
                  ">/dev/null && command -v ntfscp >/dev/null && command -v ntfstruncate >/dev/null && "
                  "command -v nasm >/dev/null && command -v istat >/dev/null") != 0) {
            if (InCi()) FAIL() << "qemu-system-x86_64, sfdisk, ntfs-3g, sleuthkit or nasm missing";
            GTEST_SKIP() << "qemu-system-x86_64, sfdisk, ntfs-3g, sleuthkit or nasm missing";
        }
        char pattern[] = "/tmp/wzt-ntfs-boot-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterNTFSProcessor();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // Boots `disk` with the loader's marker line going to the second serial
    // port: the line it printed, and the emulator's output and exit code.
    std::string BootMarker(const std::string& disk, std::string* run) const {
        const std::string line = Path("marker.txt");
        if (Shell("rm -f " + line) != 0) return "";
        *run = Capture("timeout 120 qemu-system-x86_64 -nographic -accel tcg -m 32 -net none -no-reboot -drive file=" +
                       disk + ",format=raw,if=ide -serial mon:stdio -serial file:" + line +
                       " -device isa-debug-exit,iobase=0xf4,iosize=0x04 < /dev/null 2>&1; r=$?; echo; echo rc=$r");
        return Capture("cat " + line);
    }
    // The loader file: a program printing the marker line.
    void MakeLoader(uint32_t fill) const {
        ASSERT_EQ(Shell("nasm -f bin -DNAME='\"NTLDR\"' -DENTRY=0 -DTEXT='\"NTFS BOOT MARKER \"' -DFILL=" +
                        std::to_string(fill) + " -o " + Path("ntldr") + " " BOOT_MARKER_SOURCE),
                  0);
    }
    std::string dir_;
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    return Testing::ReadFileBytes(path);
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

TEST_F(NtfsBootTest, QemuStartsTheLoaderFile) {
    ASSERT_EQ(Shell("nasm -f bin -o " + Path("mbr.bin") + " " GENERIC_MBR_SOURCE), 0);
    struct Case {
        const char* what;
        uint64_t start;   // 0: the volume is the disk; else its MBR partition
        uint64_t sectors;
        uint32_t blockSize;
        uint32_t rootFiles;   // files put before the loader, around its name
        uint32_t fill;        // filler in front of the marker line
        bool fragmented;
    };
    const Case cases[] = {
        {"whole disk, 512-byte clusters", 0, 131072, 0, 0, 1400, false},
        {"partition at 2048, 4 KiB clusters, a root of several blocks", 2048, 131072, 8, 240, 1400, false},
        {"partition at 63, 64 KiB clusters", 63, 262144, 128, 20, 1400, false},
        {"whole disk, the loader in fragments", 0, 131072, 1, 30, 60000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The volume, formatted where it lies on the disk.
        Fdisk::MemoryDisk memory(c.start + c.sectors, 512);
        ASSERT_EQ(FormatVolume(memory, c.start, c.sectors, c.blockSize), "");
        const std::string volume = Path("v.img");
        WriteFile(volume, memory.Bytes().data() + c.start * 512, c.sectors * 512);
        // Files around the loader's name, then the loader.
        std::string fill = "cd " + dir_ + " && echo data > small.txt";
        for (uint32_t i = 0; i < c.rootFiles; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%c%03u.txt", i % 2 ? 'z' : 'a', i);
            fill += std::string(" && ntfscp -f v.img small.txt ") + name + " >/dev/null";
        }
        ASSERT_EQ(Shell(fill), 0);
        MakeLoader(c.fill);
        if (c.fragmented) {
            // A small first version, a file behind it, then the loader grown
            // past it: its clusters come in two runs at least.
            ASSERT_EQ(Shell("cd " + dir_ + " && head -c 3000 ntldr > head.bin && head -c 3000 /dev/zero > " +
                            "between.bin && ntfscp -f v.img head.bin NTLDR >/dev/null && ntfscp -f v.img " +
                            "between.bin between >/dev/null && ntfstruncate v.img $(ntfsls -i v.img | " +
                            "awk '$2 == \"NTLDR\" {print $1}') 70000 >/dev/null 2>&1"),
                      0);
        }
        ASSERT_EQ(Shell("cd " + dir_ + " && ntfscp -f v.img ntldr NTLDR >/dev/null"), 0);
        if (c.fragmented) {
            // istat's cluster list of the loader's data has a gap.
            const std::string gaps = Capture(
                "cd " + dir_ + " && istat v.img $(ntfsls -i v.img | awk '$2 == \"NTLDR\" {print $1}') | awk " +
                "'/^Type: \\$DATA/ {d = 1; next} /^Type:/ {d = 0} d {for (i = 1; i <= NF; ++i) " +
                "{if (n++ && $i != p + 1) g++; p = $i}} END {print g + 0}'");
            EXPECT_GE(std::atoi(gaps.c_str()), 1) << gaps;
        }
        // The disk: the generic MBR and one partition, or the volume alone.
        const std::string disk = Path("d.img");
        if (c.start) {
            ASSERT_EQ(Shell("rm -f " + disk + " && truncate -s " + std::to_string((c.start + c.sectors) * 512) + " " +
                            disk + " && dd if=" + Path("mbr.bin") + " of=" + disk +
                            " bs=440 count=1 conv=notrunc status=none && echo 'start=" + std::to_string(c.start) +
                            ", size=" + std::to_string(c.sectors) + ", type=7, bootable' | sfdisk -q " + disk +
                            " >/dev/null && dd if=" + volume + " of=" + disk + " bs=512 seek=" +
                            std::to_string(c.start) + " conv=notrunc status=none"),
                      0);
        } else {
            ASSERT_EQ(Shell("cp " + volume + " " + disk), 0);
        }
        std::string run;
        EXPECT_EQ(BootMarker(disk, &run), "NTFS BOOT MARKER NTLDR\r\n") << run;
        EXPECT_NE(run.find("\nrc=1\n"), std::string::npos) << run;   // the debug exit, code 0
    }
}

// Without a loader file the boot sector says so and waits.
TEST_F(NtfsBootTest, QemuReportsAMissingLoader) {
    Fdisk::MemoryDisk memory(65536, 512);
    ASSERT_EQ(FormatVolume(memory, 0, 65536, 0), "");
    const std::string disk = Path("d.img");
    WriteFile(disk, memory.Bytes().data(), memory.Bytes().size());
    // The BIOS mirrors its console on the first serial port; the boot code
    // then waits for ever, so the emulator is stopped once the last line
    // has come (or after two minutes).
    const std::string log = Path("console.txt");
    const std::string run = Capture(
        "qemu-system-x86_64 -nographic -accel tcg -m 32 -net none -no-reboot -drive file=" + disk +
        ",format=raw,if=ide -serial mon:stdio < /dev/null > " + log + " 2>&1 & q=$!; for i in $(seq 1200); do " +
        "grep -aq 'Ctrl+Alt+Del to restart' " + log + " && break; sleep 0.1; done; kill $q; wait $q 2>/dev/null; cat " + log);
    EXPECT_NE(run.find("NTLDR is missing"), std::string::npos) << run;
    EXPECT_NE(run.find("Press Ctrl+Alt+Del to restart"), std::string::npos) << run;
}

// Resized into larger clusters, so that the root's index blocks become
// smaller than a cluster, a volume whose boot area one of our two loader
// builds wrote gets that build back: its boot clusters hold the image
// outside the parameter block and zeros after it, and it boots.  The code
// behind the second sector's tag is spoilt first (as an earlier build of
// ours would differ), so only a boot area put back equals the image and
// boots.  Other boot code, and a resize after which the index blocks still
// fill a cluster or more, keep the boot clusters as they were.  Copies into
// a second image and one resize in place.
TEST_F(NtfsBootTest, LargerClustersGetTheLoaderBack) {
    if (Shell("PATH=$PATH:/usr/sbin:/sbin; command -v mkntfs >/dev/null") != 0) {
        if (InCi()) FAIL() << "mkntfs missing";
        GTEST_SKIP() << "mkntfs missing";
    }
    enum class Maker { Ours, OursImageA, Mkntfs };
    enum class Expect { ImageB, ImageA, Unchanged };
    struct Case {
        const char* what;
        Maker maker;
        uint64_t sectors;
        uint32_t from, to;   // sectors per cluster before and after
        bool inPlace;
        Expect expect;
        bool keepStart = true;   // in place: false lets the resize move the start onto the new grid
    };
    const Case cases[] = {
        {"ours, 512-byte clusters into 8 KiB ones", Maker::Ours, 131072, 1, 16, false, Expect::ImageB},
        {"ours, 4 KiB clusters into 64 KiB ones, in place", Maker::Ours, 262144, 8, 128, true, Expect::ImageB},
        {"ours, 4 KiB clusters into 64 KiB ones, in place, the start free to move", Maker::Ours, 262144, 8, 128, true,
         Expect::ImageB, false},
        {"the 4037-byte build, 4 KiB clusters into 16 KiB ones", Maker::OursImageA, 131072, 8, 32, false,
         Expect::ImageA},
        {"ours, 512-byte clusters into 2 KiB ones (index blocks still a cluster or more)", Maker::Ours, 131072, 1, 4,
         false, Expect::Unchanged},
        {"mkntfs, 512-byte clusters into 8 KiB ones", Maker::Mkntfs, 131072, 1, 16, false, Expect::Unchanged},
    };
    constexpr size_t kBootBytes = 8192, kBlockFirst = 11, kBlockEnd = 84;
    MakeLoader(1400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string volume = Path("v.img");
        if (c.maker == Maker::Mkntfs) {
            ASSERT_EQ(Shell("rm -f " + volume + " && truncate -s " + std::to_string(c.sectors * 512) + " " + volume +
                            " && PATH=$PATH:/usr/sbin:/sbin mkntfs -F -Q -q -s 512 -c " + std::to_string(c.from * 512) +
                            " -p 0 -H 0 -S 0 " + volume + " >/dev/null 2>&1"),
                      0);
        } else {
            Fdisk::MemoryDisk memory(c.sectors, 512);
            ASSERT_EQ(FormatVolume(memory, 0, c.sectors, c.from), "");
            uint8_t* boot = memory.Bytes().data();
            ASSERT_EQ(std::memcmp(boot + 512, kNtfsBootImageB + 512, 16), 0);
            if (c.maker == Maker::OursImageA) {
                std::memcpy(boot, kNtfsBootImageA, kBlockFirst);
                std::memcpy(boot + kBlockEnd, kNtfsBootImageA + kBlockEnd, sizeof kNtfsBootImageA - kBlockEnd);
            }
            // Spoilt behind the tag, up to the end of the longer build.
            std::memset(boot + 512 + 16, 0xF4, sizeof kNtfsBootImageA - 512 - 16);
            WriteFile(volume, boot, memory.Bytes().size());
        }
        ASSERT_EQ(Shell("cd " + dir_ + " && ntfscp -f v.img ntldr NTLDR >/dev/null"), 0);
        const std::vector<uint8_t> before = ReadFile(volume);
        ASSERT_EQ(before.size(), c.sectors * 512);

        Fdisk::MemoryDisk sourceDisk(c.sectors, 512), secondDisk(c.inPlace ? 1 : c.sectors, 512);
        std::copy(before.begin(), before.end(), sourceDisk.Bytes().begin());
        Fdisk::MemoryDisk& targetDisk = c.inPlace ? sourceDisk : secondDisk;
        PartitionInfo source;
        source.disk = &sourceDisk;
        source.sectorSize = 512;
        source.sectorCount = c.sectors;
        source.kind = NTFSProcessor::kKind;
        ASSERT_EQ(Text(QueryFileSystemInfo(source)), "");
        PartitionInfo target = source;
        target.disk = &targetDisk;
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.blockSize = c.to;
        params.disableFitting = c.inPlace && c.keepStart ? 1 : 0;
        uint8_t partly = 0;
        ASSERT_EQ(Text(ResizeFileSystem(target, source, params, &partly)), "");
        ASSERT_TRUE(c.keepStart ? target.startSector == 0 : target.startSector < c.sectors / 2);
        const uint8_t* after = targetDisk.Bytes().data() + target.startSector * 512;
        ASSERT_EQ(after[13], c.to);   // sectors per cluster

        // The boot clusters outside the parameter block.
        const size_t clusterBytes = size_t(c.to) * 512;
        const size_t bootEnd = (kBootBytes + clusterBytes - 1) / clusterBytes * clusterBytes;
        const uint8_t* image = c.expect == Expect::ImageA ? kNtfsBootImageA : kNtfsBootImageB;
        const size_t imageBytes = c.expect == Expect::ImageA ? sizeof kNtfsBootImageA : sizeof kNtfsBootImageB;
        size_t differing = 0, first = 0;
        for (size_t at = 0; at < bootEnd; ++at) {
            if (at >= kBlockFirst && at < kBlockEnd) continue;
            const uint8_t expected = c.expect == Expect::Unchanged ? (at < kBootBytes ? before[at] : 0)
                                     : at < imageBytes              ? image[at]
                                                                    : 0;
            if (after[at] != expected && !differing++) first = at;
        }
        EXPECT_EQ(differing, 0u) << "first at byte " << first;
        // A volume that moved off the disk's first sector is not booted whole-disk.
        if (c.expect == Expect::Unchanged || target.startSector != 0) continue;

        // The resized volume boots.
        const std::string disk = Path("d.img");
        WriteFile(disk, after, c.sectors * 512);
        std::string run;
        EXPECT_EQ(BootMarker(disk, &run), "NTFS BOOT MARKER NTLDR\r\n") << run;
        EXPECT_NE(run.find("\nrc=1\n"), std::string::npos) << run;
    }
}

}  // namespace ntfs_boot_tests
