// The boot area of the volumes the NTFS format writes, booted in qemu: a
// loader file "NTLDR" put by ntfscp (a program that writes a marker line on
// the second serial port) must be found through the root directory's index
// and started.  Whole-disk volumes and volumes in an MBR partition behind the
// loader's generic MBR (the hidden sectors counted), one-sector, 4 KiB and
// 64 KiB clusters, a root whose index has grown into several blocks, and a
// loader in fragments whose marker lies in a later one.  The emulator's own
// exit ends each run; the timeout only guards against a boot that hangs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;
using resizer_test::Text;

namespace ntfs_boot_tests {

bool InCi() { return std::getenv("CI") && std::string(std::getenv("CI")) == "true"; }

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
    std::string dir_;
};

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
        PartitionInfo info;
        info.disk = &memory;
        info.sectorSize = 512;
        info.startSector = c.start;
        info.sectorCount = c.sectors;
        info.kind = NTFSProcessor::kKind;
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.blockSize = c.blockSize;
        Common::Error error = FormatFileSystem(info, params);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
        const std::string volume = Path("v.img");
        {
            std::ofstream out(volume, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(memory.Bytes().data() + c.start * 512),
                      std::streamsize(c.sectors * 512));
        }
        // Files around the loader's name, then the loader.
        std::string fill = "cd " + dir_ + " && echo data > small.txt";
        for (uint32_t i = 0; i < c.rootFiles; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%c%03u.txt", i % 2 ? 'z' : 'a', i);
            fill += std::string(" && ntfscp -f v.img small.txt ") + name + " >/dev/null";
        }
        ASSERT_EQ(Shell(fill), 0);
        const std::string marker = "nasm -f bin -DNAME='\"NTLDR\"' -DENTRY=0 -DTEXT='\"NTFS BOOT MARKER \"' -DFILL=" +
                                   std::to_string(c.fill) + " -o " + Path("ntldr") + " " BOOT_MARKER_SOURCE;
        ASSERT_EQ(Shell(marker), 0);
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
        const std::string line = Path("marker.txt");
        ASSERT_EQ(Shell("rm -f " + line), 0);
        const std::string run =
            Capture("timeout 120 qemu-system-x86_64 -nographic -accel tcg -m 32 -net none -no-reboot -drive file=" +
                    disk + ",format=raw,if=ide -serial mon:stdio -serial file:" + line +
                    " -device isa-debug-exit,iobase=0xf4,iosize=0x04 < /dev/null 2>&1; r=$?; echo; echo rc=$r");
        EXPECT_EQ(Capture("cat " + line), "NTFS BOOT MARKER NTLDR\r\n") << run;
        EXPECT_NE(run.find("\nrc=1\n"), std::string::npos) << run;   // the debug exit, code 0
    }
}

// Without a loader file the boot sector says so and waits.
TEST_F(NtfsBootTest, QemuReportsAMissingLoader) {
    Fdisk::MemoryDisk memory(65536, 512);
    PartitionInfo info;
    info.disk = &memory;
    info.sectorSize = 512;
    info.sectorCount = 65536;
    info.kind = NTFSProcessor::kKind;
    OperationParameters params;
    params.fs = NTFSProcessor::kKind;
    ASSERT_TRUE(FormatFileSystem(info, params).IsEmpty());
    const std::string disk = Path("d.img");
    {
        std::ofstream out(disk, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(memory.Bytes().data()), std::streamsize(memory.Bytes().size()));
    }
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

}  // namespace ntfs_boot_tests
