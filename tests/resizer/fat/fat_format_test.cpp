// Formatting through the request driver onto image files: fsck.fat finds
// nothing, minfo and blkid read the layout that was calculated, mtools
// writes files into the new volume and the processor reads them back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "common/convert.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_format_tests {

using resizer_test::Capture;
using resizer_test::Shell;

// Returns the number that follows the first "name: " or "name=" in a tool's output. A missing
// field gives ~0, which matches no expected layout value, so the comparison fails visibly. The
// name goes into the regular expression as it stands, so callers must escape parentheses.
uint64_t Field(const std::string& text, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(name + R"((?:: |=)(\d+))"))) return ~0ull;
    return std::stoull(m[1]);
}

class FatFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v fsck.fat >/dev/null && command -v minfo >/dev/null && command -v mcopy >/dev/null"
                  " && command -v blkid >/dev/null") != 0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "dosfstools or mtools missing";
            GTEST_SKIP() << "dosfstools or mtools missing";
        }
        char pattern[] = "/tmp/wzt-fat-format-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        // This also runs after a skipped or failed SetUp, when no directory was made and dir_ is
        // still empty.
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string dir_;
};

TEST_F(FatFormatTest, EveryKindAsCalculated) {
    struct Case {
        const char* what;
        // 12 covers both FAT12 and FAT16, which differ only by the resulting cluster count; 13 is
        // FAT32.
        uint32_t kind;
        uint64_t sectors;
        uint32_t sectorSize;
        const char16_t* label;
        // Sectors per cluster; 0 leaves the choice to the layout calculation.
        uint32_t blockSize;
        bool mtools;   // mtools takes FAT32 only from 65525 clusters
    };
    // The border case: 4142 sectors less 1 reserved, 32 root and 2 x 12 FAT sectors would leave
    // 4085 one-sector clusters. The layout settles on 4084 instead, so 12-bit entries are expected
    // there. The last case has fewer than 20000 clusters, far below 65525, hence no mtools.
    const Case cases[] = {
        {"FAT12", 12, 4000, 512, u"TWELVE", 0, true},
        {"FAT16", 12, 100000, 512, u"SIXTEEN", 0, true},
        {"FAT16 4096-byte sectors", 12, 20000, 4096, u"", 0, true},
        {"FAT16 at the FAT12 border", 12, 4142, 512, u"BORDER", 1, true},
        {"FAT32", 13, 140000, 512, u"THIRTYTWO", 1, true},
        {"FAT32 4096-byte sectors, small", 13, 20000, 4096, u"SMALL", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir_ + "/f.img";
        // Removing the old image first makes truncate create a file of zeros, so nothing from the
        // previous case can pass for freshly formatted data.
        ASSERT_EQ(Shell("rm -f " + image + " && truncate -s " + std::to_string(c.sectors * c.sectorSize) + " " + image), 0);
        PartitionInfo info;
        {
            // The inner scope ends the disk's life before other programs open the image. info
            // outlives it, so afterwards only its layout numbers may be used, not info.disk.
            Fdisk::ImageDisk disk;
            ASSERT_TRUE(disk.Open(image, false, c.sectorSize).IsEmpty());
            info.disk = &disk;
            info.sectorSize = c.sectorSize;
            info.sectorCount = c.sectors;
            info.kind = c.kind;
            OperationParameters params;
            params.fs = c.kind;
            params.blockSize = c.blockSize;
            // Set for every case, though only the small FAT32 volume depends on it.
            params.allowSmallFat32 = 1;
            params.setVolumeLabel = 1;
            std::u16string label(c.label);
            std::copy(label.begin(), label.end(), params.volumeLabel);
            // Besides writing the volume, this fills info with the calculated layout that the
            // checks below compare against.
            Common::Error error = FormatFileSystem(info, params);
            ASSERT_TRUE(error.IsEmpty()) << Text(error);
        }
        EXPECT_EQ(Shell("fsck.fat -n " + image + " >/dev/null 2>&1"), 0) << Capture("fsck.fat -n " + image + " 2>&1");
        // The FAT width every reader takes from the cluster count.
        const char* width = c.kind == 13 ? " 32 bit entries" : info.blockCount <= 4084 ? " 12 bit entries" : " 16 bit entries";
        std::string verbose = Capture("fsck.fat -n -v " + image + " 2>&1");
        EXPECT_NE(verbose.find(width), std::string::npos) << verbose;
        std::string blkid = Capture("blkid -p -o export " + image);
        std::string label;
        (void)Common::Utf16ToUtf8(label, c.label, std::char_traits<char16_t>::length(c.label));
        // The newlines on both sides demand a whole line, so a longer label that merely starts the
        // same does not match.
        if (!label.empty()) EXPECT_NE(blkid.find("\nLABEL=" + label + "\n"), std::string::npos) << blkid;
        if (!c.mtools) continue;
        std::string minfo = Capture("MTOOLS_SKIP_CHECK=1 minfo -i " + image + " ::");
        EXPECT_EQ(Field(minfo, "cluster size"), info.sectorsPerBlock) << minfo;
        EXPECT_EQ(Field(minfo, R"(reserved \(boot\) sectors)"), info.reservedSectors);
        // A directory entry takes 32 bytes, so a 512-byte sector holds 16 and 32 root sectors give
        // 512 slots. FAT32 keeps its root in a cluster chain and has no such limit.
        if (c.kind == 12)
            EXPECT_EQ(Field(minfo, "max available root directory slots"), info.rootSize * (c.sectorSize / 32));
        EXPECT_EQ(Field(minfo, "fats"), info.fatCount);
        EXPECT_EQ(Field(minfo, c.kind == 13 ? "Big fatlen" : "sectors per fat"), info.fatSize) << minfo;
        // Files go in with mtools and come back through the processor.
        ASSERT_EQ(Shell("head -c 5000 /dev/urandom > " + dir_ + "/x.bin && MTOOLS_SKIP_CHECK=1 mmd -i " + image +
                        " ::/D && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " " + dir_ + "/x.bin ::/D/"),
                  0);
        EXPECT_EQ(Shell("fsck.fat -n " + image + " >/dev/null 2>&1"), 0);
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, true, c.sectorSize).IsEmpty());
        std::unique_ptr<FSProcessor> reader = CreateProcessor(c.kind);
        reader->SetPlacement(&disk, c.sectorSize, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        PartitionInfo back;
        // The processor reports failures by throwing, unlike the request driver, which returns an
        // error. The superblock must be read first because it locates the structures read next.
        try {
            reader->ReadSuperblock();
            reader->ReadControlStructures(0, nullptr);
            reader->GetPartitionInfo(&back);
        } catch (const Error& e) {
            FAIL() << Text(e);
        }
        EXPECT_EQ(back.filesCount, 1u);
        // The root directory counts along with D.
        EXPECT_EQ(back.directoriesCount, 2u);
        // The exact file length, not the space its clusters take: with 512-byte clusters that
        // would be 5120.
        EXPECT_EQ(back.totalFileBytes, 5000u);
        EXPECT_EQ(back.conditionFlags, 0u);
        EXPECT_EQ(back.blockCount, info.blockCount);
    }
}

}  // namespace fat_format_tests
