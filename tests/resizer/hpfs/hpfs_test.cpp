// The HPFS processor over volumes written by a script from the published
// layout (boot sector, superblock, spare block), checked against blkid -p,
// which reads the same fields on its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/convert.h"
#include "resizer/hpfs/hpfs.h"
#include "resizer/request.h"
#include "../support.h"

using namespace resizer;
using resizer_test::Text;

namespace hpfs_tests {

using resizer_test::Capture;
using resizer_test::Shell;

// The text is taken up to its first NUL, so the field passed in must be terminated; what follows
// the NUL is never looked at.
std::string Utf8(const char16_t* text) {
    std::string out;
    std::u16string wide(text);
    (void)Common::Utf16ToUtf8(out, wide.c_str(), wide.size());
    return out;
}

// Each test gets its own temporary directory and a freshly registered HPFS processor. MakeAll must
// run before Load, which copies an image into memory, so a test never changes the file that blkid
// reads.
class HpfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool fails the test where CI is "true" and skips it elsewhere, so a build
        // server cannot pass by quietly running nothing.
        if (Shell("command -v python3 >/dev/null && command -v blkid >/dev/null") != 0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "python3 or blkid missing";
            GTEST_SKIP() << "python3 or blkid missing";
        }
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/wzt-hpfs-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterHPFSProcessor();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        // TearDown also runs when SetUp stopped early; dir_ is then still empty and there is
        // nothing to remove.
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    // Writes one image of 2000 sectors per argument line (one run of the
    // script); image i is Image(i).
    void MakeAll(const std::vector<std::string>& lines) {
        std::ofstream batch(dir_ + "/batch");
        // No shell reads the batch file, so quotes in an argument line, as in --label 'OS2 BOOT',
        // reach the script as they stand.
        for (size_t i = 0; i < lines.size(); ++i) batch << Image(i) << " 2000 " << lines[i] << "\n";
        // Closing flushes the lines to the file; without it the script could read an incomplete
        // batch.
        batch.close();
        ASSERT_EQ(Shell("python3 " HPFS_SCRIPT " --batch " + dir_ + "/batch"), 0);
    }
    std::string Image(size_t i) const { return dir_ + "/hpfs" + std::to_string(i) + ".img"; }
    std::unique_ptr<Fdisk::MemoryDisk> Load(size_t i) {
        std::ifstream in(Image(i), std::ios::binary);
        auto disk = std::make_unique<Fdisk::MemoryDisk>(2000, 512);
        // The read fills the buffer the constructor has already sized: 2000 sectors of 512 bytes,
        // 1024000 bytes.
        in.read(reinterpret_cast<char*>(disk->Bytes().data()), std::streamsize(disk->Bytes().size()));
        return disk;
    }
    // The result only points to the disk, so the caller must keep the disk alive as long as the
    // PartitionInfo is used.
    PartitionInfo Place(Fdisk::SimpleDisk* disk, uint64_t sectors) {
        PartitionInfo info;
        info.disk = disk;
        info.sectorSize = 512;
        info.sectorCount = sectors;
        info.kind = 11;
        return info;
    }
    std::string dir_;
};

// Kind, length, label, serial and bad sectors as the fields say; label and
// serial equal what blkid -p reads.
TEST_F(HpfsTest, ReportsTheBootSectorAndSuperblock) {
    struct Case {
        const char* args;
        const char* label;
        uint32_t bad;
    };
    // Labels padded with NULs or made only of spaces must come back trimmed. The last row gives
    // the superblock a total of 1500, yet fsSectors is still expected to be 2000.
    const Case cases[] = {
        {"--label DATA --serial 1A2B3C4D", "DATA", 0},
        {"--label-hex 4441544100000000000000 --serial 0000BEEF", "DATA", 0},
        {"--label-hex 2020202020202020202020 --serial 12345678 --bad 7", "", 7},
        {"--label-hex 0000000000000000000000 --serial 87654321 --small-total", "", 0},
        {"--label 'OS2 BOOT' --serial CAFEF00D --super-total 1500", "OS2 BOOT", 0},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.args);
    MakeAll(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.args);
        auto disk = Load(i);
        std::string blkid = Capture("blkid -p -o export " + Image(i));
        std::smatch m;
        // The newlines on both sides make the pattern match a whole line, so a longer key that
        // merely ends in TYPE does not count.
        ASSERT_TRUE(std::regex_search(blkid, m, std::regex(R"(\nTYPE=hpfs\n)"))) << blkid;
        std::string label;
        if (std::regex_search(blkid, m, std::regex(R"(\nLABEL=([^\n]*)\n)")))
            label = std::regex_replace(std::string(m[1]), std::regex(R"(\\(.))"), "$1");
        ASSERT_TRUE(std::regex_search(blkid, m, std::regex(R"(\nUUID=([0-9A-F]{4})-([0-9A-F]{4})\n)"))) << blkid;
        // blkid prints the serial in two halves, so 1A2B-3C4D is joined to 1A2B3C4D before the
        // comparison.
        std::string serial = std::string(m[1]) + std::string(m[2]);

        PartitionInfo info = Place(disk.get(), 2000);
        Common::Error error = QueryFileSystemInfo(info);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
        EXPECT_EQ(info.kind, 11u);
        EXPECT_EQ(info.fsSectors, 2000u);
        EXPECT_EQ(info.sectorsPerBlock, 1u);
        EXPECT_EQ(info.badBlockCount, c.bad);
        EXPECT_EQ(Utf8(info.volumeLabel), c.label);
        EXPECT_EQ(Utf8(info.volumeLabel), label);
        char text[16];
        // The serial is stored low byte first: 1A2B3C4D lies in volumeId as 4D 3C 2B 1A, hence the
        // indexes from 3 down to 0.
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X", info.volumeId[3], info.volumeId[2], info.volumeId[1],
                      info.volumeId[0]);
        EXPECT_EQ(text, serial);
        // The serial takes four of the sixteen bytes; the others must be zero.
        for (int i = 4; i < 16; ++i) EXPECT_EQ(info.volumeId[i], 0);
    }
}

// Inconsistent volumes are no HPFS ("Invalid format"); a volume longer than
// its partition is a damaged one ("Invalid partition size").
TEST_F(HpfsTest, RefusesInconsistentVolumes) {
    struct Case {
        const char* args;
        uint64_t partition;
        uint32_t code;
    };
    // The rows with empty arguments use equal images and differ only in the partition. At 1999
    // sectors the 2000-sector volume is one too long, a size error; at 17 the answer is a format
    // error, although the volume is too long there as well.
    const Case cases[] = {
        {"", 2000, 0},
        {"--super-total 2001", 2000, kErrInvalidFormat},
        {"--super-total 17", 2000, kErrInvalidFormat},
        {"--boot-total 17", 2000, kErrInvalidFormat},
        {"--no-spare", 2000, kErrInvalidFormat},
        {"--band 20 99 79", 2000, kErrInvalidFormat},
        {"", 1999, kErrInvalidPartitionSize},
        {"", 17, kErrInvalidFormat},
    };
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.args);
    MakeAll(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.args) + " in " + std::to_string(c.partition));
        auto disk = Load(i);
        HPFSProcessor p;
        p.SetPlacement(disk.get(), 512, 0, c.partition, nullptr, nullptr, nullptr, nullptr);
        // Zero stands for no exception, as the first row expects. Each handler also checks that
        // the exception's type and its code belong together; an exception of another type fails
        // the test.
        uint32_t code = 0;
        try {
            p.ReadSuperblock();
        } catch (const InvalidFileSystem& e) {
            code = e.GetCode();
            EXPECT_EQ(code, uint32_t(kErrInvalidFormat));
        } catch (const ErrorInSuperblock& e) {
            code = e.GetCode();
            EXPECT_EQ(code, uint32_t(kErrInvalidPartitionSize));
        }
        EXPECT_EQ(code, c.code);
    }
    // Another sector size is no HPFS.
    Fdisk::MemoryDisk big(500, 4096);
    HPFSProcessor p;
    p.SetPlacement(&big, 4096, 0, 500, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(p.ReadSuperblock(), InvalidFileSystem);
}

// Queries that need the control structures fail with "Unsupported
// filesystem" and keep the kind; layouts and the processor's other slots
// refuse.
TEST_F(HpfsTest, NothingBeyondDetection) {
    // One empty argument line still makes one image, with the script's defaults.
    MakeAll({""});
    auto disk = Load(0);
    PartitionInfo full = Place(disk.get(), 2000);
    Common::Error error = QueryFileSystemInfoFull(full);
    EXPECT_EQ(Text(error), "Unsupported filesystem");
    EXPECT_EQ(full.kind, 11u);
    // A second PartitionInfo keeps the first query's results out of this one.
    PartitionInfo locked = Place(disk.get(), 2000);
    error = QueryFileSystemInfoLocked(locked);
    EXPECT_EQ(Text(error), "Unsupported filesystem");
    EXPECT_EQ(locked.kind, 11u);

    PartitionInfo target = Place(disk.get(), 2000);
    OperationParameters params;
    params.fs = 11;
    EXPECT_EQ(Text(CalculateLayout(target, params)), "Format impossible");

    // This processor is given no placement, so the calls must refuse before they need a disk, and
    // Resize before it uses its null argument.
    HPFSProcessor p;
    Bitmap bits;
    EXPECT_THROW(p.GetBitmap(&bits), Error);
    EXPECT_THROW(p.Format(), Error);
    EXPECT_THROW(p.Resize(nullptr), Error);
}

}  // namespace hpfs_tests
