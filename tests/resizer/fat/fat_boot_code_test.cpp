// The boot code of FAT volumes: every kind's boot sector, put into a volume
// mkfs.fat made, is recognised when the volume opens and written again by a
// copy (its loader name kept, FAT32's continuation sectors in place); the
// loader-name patch; a boot-sector copy file converted with the FAT type;
// and the copied volumes started by qemu's BIOS, whose boot file says so on
// the serial port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_boot_code_tests {

using resizer_test::Capture;
using resizer_test::Shell;

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A FAT type as mkfs.fat makes it and the processor kind that reads it.
struct FatType {
    const char* name;
    int mkfsType;
    uint32_t kind;
    uint64_t sectors;
};
const FatType kFat12 = {"FAT12", 12, 12, 4000};
const FatType kFat16 = {"FAT16", 16, 12, 20000};
const FatType kFat32 = {"FAT32", 32, 13, 70000};

uint32_t CodeOffset(uint32_t kind) { return kind == 13 ? 90 : 62; }

// The file each kind loads (kinds 6 to 8 as the name in the sector says).
const char* BootFileOf(uint32_t bootKind) {
    static const char* const names[] = {"", "IO.SYS", "CMLDR", "NTLDR", "BOOTMGR", "PTSDOS.SYS",
                                        "LODEKIT.SYS", "MYLOADR.BIN", "LODEKIT.SYS"};
    return names[bootKind];
}

// The 8.3 name kinds 6 to 8 get in the tests (kind 7 another one).
const char* LoaderNameOf(uint32_t bootKind) { return bootKind == 7 ? "MYLOADR BIN" : "LODEKIT SYS"; }

class FatBootCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null"
                  " && command -v nasm >/dev/null") != 0) {
            if (InCi()) FAIL() << "dosfstools, mtools or nasm missing";
            GTEST_SKIP() << "dosfstools, mtools or nasm missing";
        }
        char pattern[] = "/tmp/wzt-fat-boot-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // A volume of one-sector clusters with a few files.
    std::string Make(const std::string& name, const FatType& type) {
        std::string image = Path(name);
        EXPECT_EQ(Shell("rm -f " + image + " && mkfs.fat -C -i 12345678 -F " + std::to_string(type.mkfsType) +
                        " -s 1 " + image + " " + std::to_string(type.sectors / 2) + " >/dev/null" +
                        " && head -c 3000 /dev/urandom > " + Path("pad.bin") +
                        " && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + Path("pad.bin") + " ::/PAD.BIN"),
                  0);
        return image;
    }

    // The boot sector a FAT processor of `kind` writes for `bootKind`, with
    // the loader name of the tests for kinds 6 to 8.
    std::vector<uint8_t> Expected(uint32_t kind, uint32_t bootKind) {
        std::unique_ptr<FSProcessor> p = CreateProcessor(kind);
        std::vector<uint8_t> sector(512);
        static_cast<FATProcessor*>(p.get())->WriteBootCode(sector.data(), bootKind);
        if (uint32_t at = LoaderNameOffset(bootKind)) std::memcpy(sector.data() + at, LoaderNameOf(bootKind), 11);
        return sector;
    }

    // Puts the boot code of `bootKind` into sector 0 (jump, OEM name and
    // code; the parameter block stays) and, on FAT32, the continuation
    // sectors into reserved sectors 2 and 12, as the processor writes them.
    void Stamp(const std::string& image, uint32_t kind, uint32_t bootKind) {
        std::vector<uint8_t> code = Expected(kind, bootKind), sector = ReadSector(image, 0);
        std::memcpy(sector.data(), code.data(), 11);
        std::memcpy(sector.data() + CodeOffset(kind), code.data() + CodeOffset(kind), 510 - CodeOffset(kind));
        WriteSector(image, 0, sector);
        if (kind != 13) return;
        const uint8_t* first = FatBootContinuation(1);
        const uint8_t* twelve = FatBootContinuation(bootKind == 4 ? 4 : 3);
        WriteSector(image, 2, std::vector<uint8_t>(first, first + 512));
        WriteSector(image, 12, std::vector<uint8_t>(twelve, twelve + 512));
    }

    std::vector<uint8_t> ReadSector(const std::string& image, uint64_t n) {
        std::vector<uint8_t> sector(512);
        Fdisk::ImageDisk disk;
        EXPECT_TRUE(disk.Open(image, true, 512).IsEmpty());
        EXPECT_TRUE(disk.Read(n, sector.data(), 1).IsEmpty());
        return sector;
    }
    void WriteSector(const std::string& image, uint64_t n, const std::vector<uint8_t>& sector) {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        ASSERT_TRUE(disk.Write(n, sector.data(), 1).IsEmpty());
    }

    // Opens a volume: its boot-code kind and loader name.
    void Open(const std::string& image, uint64_t start, uint64_t sectors, uint32_t kind, uint32_t* bootKind,
              std::string* loader) {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, true, 512).IsEmpty());
        std::unique_ptr<FSProcessor> p = CreateProcessor(kind);
        p->SetPlacement(&disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
        try {
            p->ReadSuperblock();
        } catch (const Error& e) {
            FAIL() << Text(e);
        }
        auto* fat = static_cast<FATProcessor*>(p.get());
        *bootKind = fat->BootCodeKind();
        loader->assign(reinterpret_cast<const char*>(fat->LoaderName()), 11);
    }

    // Copies a whole-image volume onto a new place of `length` sectors at
    // `start` of `target` (made when missing) as a volume of `targetKind`.
    void Copy(const std::string& source, const FatType& type, const std::string& target, uint64_t start,
              uint64_t length, uint32_t targetKind, uint32_t clusterSectors = 1) {
        if (Shell("test -f " + target) != 0)
            ASSERT_EQ(Shell("truncate -s " + std::to_string((start + length) * 512) + " " + target), 0);
        Fdisk::ImageDisk from, to;
        ASSERT_TRUE(from.Open(source, false, 512).IsEmpty());
        ASSERT_TRUE(to.Open(target, false, 512).IsEmpty());
        PartitionInfo in, out;
        in.disk = &from;
        in.sectorSize = 512;
        in.sectorCount = type.sectors;
        in.kind = type.kind;
        in.candidateKinds = (1u << 12) | (1u << 13);
        out = in;
        out.disk = &to;
        out.startSector = start;
        out.sectorCount = length;
        out.kind = targetKind;
        OperationParameters params;
        params.fs = targetKind;
        params.blockSize = clusterSectors;
        params.allowSmallFat32 = 1;
        uint8_t partly = 0;
        Common::Error error = ResizeFileSystem(out, in, params, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
    }

    std::string dir_;
};

// Each kind's sector is recognised in a volume mkfs.fat made, and a copy
// that changes the FAT type (which writes a new boot area instead of taking
// the source's reserved sectors along) writes the new type's sector of the
// same kind: its jump, OEM name and code, the loader name of kinds 6 to 8
// at its place, and on FAT32 kind 1's continuation at 2 and 8 and kind 4's
// or else kind 3's at 12.  The copy reopens with the kind and fsck.fat
// finds nothing.
TEST_F(FatBootCodeTest, KindsKeptThroughATypeChange) {
    const FatType fat16Target = {"FAT16", 16, 12, 60000};
    const struct {
        const FatType& from;
        const FatType& to;
    } conversions[] = {{kFat12, kFat32}, {kFat16, kFat32}, {kFat32, fat16Target}, {kFat32, kFat12}};
    for (const auto& conversion : conversions) {
        const FatType& to = conversion.to;
        std::string source = Make("s.img", conversion.from);
        for (uint32_t bootKind = 1; bootKind <= 8; ++bootKind) {
            SCOPED_TRACE(std::string(conversion.from.name) + " to " + to.name + ", kind " + std::to_string(bootKind));
            Stamp(source, conversion.from.kind, bootKind);
            uint32_t found = 0;
            std::string loader;
            Open(source, 0, conversion.from.sectors, conversion.from.kind, &found, &loader);
            EXPECT_EQ(found, bootKind);
            if (LoaderNameOffset(bootKind)) EXPECT_EQ(loader, LoaderNameOf(bootKind));

            std::string copy = Path("c.img");
            ASSERT_EQ(Shell("rm -f " + copy), 0);
            Copy(source, conversion.from, copy, 0, to.sectors, to.kind);
            const uint32_t code = CodeOffset(to.kind);
            std::vector<uint8_t> expected = Expected(to.kind, bootKind), written = ReadSector(copy, 0);
            EXPECT_EQ(std::memcmp(written.data(), expected.data(), 11), 0);
            EXPECT_EQ(std::memcmp(written.data() + code, expected.data() + code, 510 - code), 0);
            std::string text(written.begin(), written.end());
            if (bootKind == 2) EXPECT_NE(text.find("CMLDR      "), std::string::npos);
            EXPECT_EQ(text.find("NTLDR"), bootKind == 3 ? text.find("NTLDR      ") : std::string::npos);
            if (to.kind == 13) {
                const std::vector<uint8_t> first(FatBootContinuation(1), FatBootContinuation(1) + 512);
                const uint8_t* twelve = FatBootContinuation(bootKind == 4 ? 4 : 3);
                EXPECT_EQ(ReadSector(copy, 2), first);
                EXPECT_EQ(ReadSector(copy, 8), first);
                EXPECT_EQ(ReadSector(copy, 12), std::vector<uint8_t>(twelve, twelve + 512));
                EXPECT_EQ(ReadSector(copy, 6), written);
            }
            Open(copy, 0, to.sectors, to.kind, &found, &loader);
            EXPECT_EQ(found, bootKind);
            if (LoaderNameOffset(bootKind)) EXPECT_EQ(loader, LoaderNameOf(bootKind));
            fat_test_tools::ExpectFsckClean(copy);
        }
    }
}

// A plain format knows no boot file: the default sector (a jump to 428, the
// loader's OEM name, the "Non-system disk" program with the loader's name
// at 477), which reopens as kind 0; FAT32 still gets its continuation
// sectors.
TEST_F(FatBootCodeTest, PlainFormatWritesTheDefaultSector) {
    for (const FatType& type : {kFat16, kFat32}) {
        SCOPED_TRACE(type.name);
        std::string image = Path("f.img");
        ASSERT_EQ(Shell("rm -f " + image + " && truncate -s " + std::to_string(type.sectors * 512) + " " + image), 0);
        {
            Fdisk::ImageDisk disk;
            ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
            PartitionInfo info;
            info.disk = &disk;
            info.sectorSize = 512;
            info.sectorCount = type.sectors;
            info.kind = type.kind;
            OperationParameters params;
            params.fs = type.kind;
            params.blockSize = 1;
            Common::Error error = FormatFileSystem(info, params);
            ASSERT_TRUE(error.IsEmpty()) << Text(error);
        }
        std::vector<uint8_t> boot = ReadSector(image, 0);
        const uint8_t head[] = {0xE9, 0xA9, 0x01, 'L', 'O', 'D', 'E', 'K', 'I', 'T', '0'};
        EXPECT_EQ(std::memcmp(boot.data(), head, sizeof head), 0);
        const char* message = "\rNon-system disk, press any key...\a";
        EXPECT_EQ(std::memcmp(boot.data() + 441, message, std::strlen(message)), 0);
        EXPECT_EQ(std::memcmp(boot.data() + 477, "LODEKIT SYS", 11), 0);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        uint32_t found = 9;
        std::string loader;
        Open(image, 0, type.sectors, type.kind, &found, &loader);
        EXPECT_EQ(found, 0u);
        if (type.kind == 13) {
            const uint8_t* first = FatBootContinuation(1);
            const uint8_t* twelve = FatBootContinuation(3);
            EXPECT_EQ(ReadSector(image, 2), std::vector<uint8_t>(first, first + 512));
            EXPECT_EQ(ReadSector(image, 8), std::vector<uint8_t>(first, first + 512));
            EXPECT_EQ(ReadSector(image, 12), std::vector<uint8_t>(twelve, twelve + 512));
        }
        fat_test_tools::ExpectFsckClean(image);
    }
}

// The loader-name patch changes every "NTLDR" of the record and nothing
// else, up to one that ends the record.
TEST(FatBootCodeNames, LoaderNamePatch) {
    const std::vector<std::vector<size_t>> cases = {{}, {100}, {3, 300, 507}, {200, 205}};
    for (const auto& places : cases) {
        std::vector<uint8_t> record(512), expected;
        for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
        for (size_t at : places) std::memcpy(record.data() + at, "NTLDR", 5);
        expected = record;
        for (size_t at : places) std::memcpy(expected.data() + at, "CMLDR", 5);
        PatchLoaderName(record.data());
        EXPECT_EQ(record, expected);
    }
}

// Kinds outside 1 to 8 have no boot code: an internal error that names the
// FAT type.
TEST(FatBootCodeNames, UnknownKindRefused) {
    ResetProcessorFactoriesForTesting();
    RegisterFATProcessors();
    for (uint32_t kind : {12u, 13u}) {
        std::unique_ptr<FSProcessor> p = CreateProcessor(kind);
        for (uint32_t bootKind : {0u, 9u}) {
            std::vector<uint8_t> sector(512, 0x11);
            try {
                static_cast<FATProcessor*>(p.get())->WriteBootCode(sector.data(), bootKind);
                ADD_FAILURE() << "kind " << bootKind << " written";
            } catch (const Error& e) {
                EXPECT_EQ(e.GetCode(), 0x70001u);
                EXPECT_EQ(Text(e), kind == 13 ? "Internal error: unknown OS for FAT32" : "Internal error: unknown OS for FAT16");
            }
            EXPECT_EQ(sector, std::vector<uint8_t>(512, 0x11));
        }
    }
    ResetProcessorFactoriesForTesting();
}

// A copy of the boot sector kept in the root directory as BOOTSECT.DOS
// follows a change of FAT type: the new type's boot code of the same kind,
// the loader name kept, the new parameter block.
TEST_F(FatBootCodeTest, BootSectorCopyFollowsTheFatType) {
    struct Case {
        const FatType& from;
        uint32_t toKind;
        uint64_t toSectors;
        uint32_t bootKind;
    };
    const Case cases[] = {{kFat16, 13, 70000, 7}, {kFat32, 12, 60000, 6}, {kFat16, 13, 70000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from.name) + " kind " + std::to_string(c.bootKind));
        std::string source = Make("s.img", c.from);
        Stamp(source, c.from.kind, c.bootKind);
        std::vector<uint8_t> sector = ReadSector(source, 0);
        const uint32_t at = LoaderNameOffset(c.bootKind);
        if (at) {
            std::memcpy(sector.data() + at, "OTHERLDRSYS", 11);
            WriteSector(source, 0, sector);
        }
        ASSERT_EQ(Shell("dd if=" + source + " of=" + Path("bootsect.dos") + " bs=512 count=1 status=none && " +
                        "MTOOLS_SKIP_CHECK=1 mcopy -i " + source + " " + Path("bootsect.dos") + " ::/BOOTSECT.DOS"),
                  0);
        std::string copy = Path("c.img");
        ASSERT_EQ(Shell("rm -f " + copy), 0);
        Copy(source, c.from, copy, 0, c.toSectors, c.toKind);
        fat_test_tools::ExpectFsckClean(copy);
        ASSERT_EQ(Shell("rm -f " + Path("out.dos") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + copy + " ::/BOOTSECT.DOS " +
                        Path("out.dos")),
                  0);
        std::string file = Capture("cat " + Path("out.dos"));
        ASSERT_EQ(file.size(), 512u);
        std::vector<uint8_t> converted(file.begin(), file.end()), boot = ReadSector(copy, 0);
        std::vector<uint8_t> expected = Expected(c.toKind, c.bootKind);
        if (at) std::memcpy(expected.data() + at, "OTHERLDRSYS", 11);
        const uint32_t code = CodeOffset(c.toKind);
        EXPECT_EQ(std::memcmp(converted.data(), expected.data(), 11), 0);
        EXPECT_EQ(std::memcmp(converted.data() + code, expected.data() + code, 512 - code), 0);
        EXPECT_EQ(std::memcmp(converted.data() + 11, boot.data() + 11, code - 11), 0);   // hidden sectors 0 both
        uint32_t found = 0;
        std::string loader;
        Open(copy, 0, c.toSectors, c.toKind, &found, &loader);
        EXPECT_EQ(found, c.bootKind);
        if (at) EXPECT_EQ(loader, "OTHERLDRSYS");
    }
}

// qemu's BIOS starts copies of volumes carrying each kind's boot code: the
// boot file (a small program that writes a line on the serial port behind
// 1400 bytes of filler, then stops the emulator through its debug-exit
// port) is found and followed along its chain.  Whole-disk volumes of each
// FAT type and kind, volumes whose FAT type the copy changed, and volumes
// in an MBR partition (the hidden sectors counted) behind the loader's
// generic MBR.  The emulator's own exit ends each run; the timeout only
// guards against a boot that hangs.
TEST_F(FatBootCodeTest, QemuBootsEveryKind) {
    if (Shell("command -v qemu-system-x86_64 >/dev/null && command -v sfdisk >/dev/null") != 0) {
        if (InCi()) FAIL() << "qemu-system-x86_64 or sfdisk missing";
        GTEST_SKIP() << "qemu-system-x86_64 or sfdisk missing";
    }
    for (uint32_t bootKind = 1; bootKind <= 8; ++bootKind) {
        std::string name = BootFileOf(bootKind);
        ASSERT_EQ(Shell(std::string("nasm -f bin -DNAME='\"") + name + "\"' -DENTRY=" + (bootKind == 1 ? "0x200" : "0") +
                        " -o " + Path("boot" + std::to_string(bootKind)) + " " FAT_BOOT_MARKER),
                  0);
    }
    ASSERT_EQ(Shell("nasm -f bin -o " + Path("mbr.bin") + " " GENERIC_MBR_SOURCE), 0);
    struct Case {
        const FatType* from;
        uint32_t toKind;
        uint32_t bootKind;
        uint64_t start;   // 0: the volume is the disk; else its MBR partition
        uint32_t clusterSectors;
    };
    std::vector<Case> cases;
    for (const FatType* type : {&kFat12, &kFat16, &kFat32})
        for (uint32_t bootKind = 1; bootKind <= 8; ++bootKind) cases.push_back({type, type->kind, bootKind, 0, 1});
    cases.push_back({&kFat16, 13, 3, 0, 1});
    cases.push_back({&kFat32, 12, 4, 0, 1});
    cases.push_back({&kFat32, 13, 1, 2048, 1});
    cases.push_back({&kFat16, 12, 6, 2048, 1});
    cases.push_back({&kFat12, 12, 8, 63, 1});
    // Clusters of several sectors (the boot file then in one or two).
    cases.push_back({&kFat16, 13, 5, 0, 8});
    cases.push_back({&kFat32, 12, 7, 0, 4});
    for (const Case& c : cases) {
        const std::string what = std::string(c.from->name) + " to kind " + std::to_string(c.toKind) + ", boot kind " +
                                 std::to_string(c.bootKind) + ", at " + std::to_string(c.start) +
                                 ", clusters of " + std::to_string(c.clusterSectors);
        SCOPED_TRACE(what);
        std::string source = Make("s.img", *c.from);
        // The boot file behind a gap, so that its chain is broken.
        ASSERT_EQ(Shell("cd " + dir_ + " && head -c 700 /dev/urandom > gap.bin && MTOOLS_SKIP_CHECK=1 mcopy -i s.img gap.bin ::/GAP1" +
                        " && MTOOLS_SKIP_CHECK=1 mcopy -i s.img gap.bin ::/GAP2 && MTOOLS_SKIP_CHECK=1 mdel -i s.img ::/GAP1" +
                        " && MTOOLS_SKIP_CHECK=1 mcopy -i s.img boot" + std::to_string(c.bootKind) + " ::/" +
                        BootFileOf(c.bootKind)),
                  0);
        Stamp(source, c.from->kind, c.bootKind);
        if (c.bootKind == 7) {
            std::vector<uint8_t> sector = ReadSector(source, 0);
            std::memcpy(sector.data() + 477, LoaderNameOf(7), 11);
            WriteSector(source, 0, sector);
        }
        std::string disk = Path("d.img");
        const uint64_t length = c.toKind == 13 ? 70000 : c.from->sectors;
        ASSERT_EQ(Shell("rm -f " + disk), 0);
        if (c.start) {
            ASSERT_EQ(Shell("truncate -s " + std::to_string((c.start + length) * 512) + " " + disk +
                            " && dd if=" + Path("mbr.bin") + " of=" + disk + " bs=440 count=1 conv=notrunc status=none" +
                            " && echo 'start=" + std::to_string(c.start) + ", size=" + std::to_string(length) +
                            ", type=" + (c.toKind == 13 ? "c" : "6") + ", bootable' | sfdisk -q " + disk + " >/dev/null"),
                      0);
        }
        Copy(source, *c.from, disk, c.start, length, c.toKind, c.clusterSectors);
        // The boot file writes on the second serial port, kept in a file of
        // its own: the BIOS's console on the first may break into a line.
        const std::string line = Path("marker.txt");
        ASSERT_EQ(Shell("rm -f " + line), 0);
        std::string run = Capture("timeout 120 qemu-system-x86_64 -nographic -accel tcg -m 32 -net none -no-reboot"
                                  " -drive file=" + disk + ",format=raw,if=ide -serial mon:stdio -serial file:" + line +
                                  " -device isa-debug-exit,iobase=0xf4,iosize=0x04 < /dev/null 2>&1; r=$?; echo; echo rc=$r");
        const std::string marker = std::string("FAT BOOT MARKER ") + BootFileOf(c.bootKind) + "\r\n";
        const std::string written = Capture("cat " + line);
        EXPECT_EQ(written, marker) << run;
        EXPECT_NE(run.find("\nrc=1\n"), std::string::npos) << run;   // the debug exit, code 0
    }
}

}  // namespace fat_boot_code_tests
