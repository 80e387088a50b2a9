// boot.ini edited on a FAT volume made by mkfs.fat and mcopy, read back with
// mtype and mattrib and checked with fsck.fat.
#include <gtest/gtest.h>

#include <string>

#include "image_support.h"
#include "os_inspection/bootini.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// Checks boot.ini edits on an actual FAT image instead of text in memory. Each test gets a fresh
// image from SetUp, opens it as a FatVolume and works on its root folder. The two editing tests
// drop the parser and close the volume first, then let outside tools read the image, so the result
// is judged without the code under test.
const char kBootIni[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(10)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(10)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n";

class BootIniImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        image_ = dir_ + "/fat.img";
        RunShell("mkdir -p " + dir_ + "/root");
        WriteHostFile(dir_ + "/root/boot.ini", kBootIni);
        // The version text sits 3000 bytes into the file, so the loader has to be searched and not
        // just matched at its start. V5.1 is what yields kNumberingNt4 below.
        WriteHostFile(dir_ + "/root/ntldr", std::string(3000, 'x') + "OS Loader V5.1" + std::string(100, 'y'));
        WriteHostFile(dir_ + "/attributes", "boot.ini +r +h +s\n");
        ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + image_ + " 16384 16 " + dir_ + "/root " + dir_ + "/attributes"), 0);
    }
    void TearDown() override { RunShell("rm -rf " + dir_); }

    // Error output is merged in, so a failing tool shows its message in the failed comparison.
    std::string Mtools(const std::string& command) {
        return Capture("MTOOLS_SKIP_CHECK=1 " + command + " -i " + image_ + " ::/boot.ini 2>&1");
    }

    std::string dir_, image_;
};

}  // namespace

TEST_F(BootIniImage, AShorterTextLeavesNoTailAndKeepsTheAttributes) {
    FatVolume volume;
    ASSERT_TRUE(volume.Open(image_));
    auto parser = create_bootini_parser(volume.Root());
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetNumberingConvention(), kNumberingNt4);
    auto it = parser->CreateIterator();
    ASSERT_TRUE(it->IsValid());
    auto entry = it->GetEntry();
    // rdisk(10) becomes rdisk(0): the text gets two characters shorter (the
    // default line follows the entry).
    ASSERT_TRUE(entry->SetOsBiosDisk(0x80));
    // Entry, iterator and parser were made from the volume's root, so they are released before it
    // closes; the tools then read a closed image.
    entry.reset();
    it.reset();
    parser.reset();
    volume.Close();

    // Changing one number rewrites the whole path in lower case, in the default line as well.
    const std::string expected =
        "[boot loader]\r\n"
        "timeout=30\r\n"
        "default=multi(0)disk(0)rdisk(0)partition(1)\\windows\r\n"
        "[operating systems]\r\n"
        "multi(0)disk(0)rdisk(0)partition(1)\\windows=\"Windows XP\" /fastdetect\r\n";
    EXPECT_EQ(Mtools("mtype"), expected);
    const std::string attributes = Mtools("mattrib");
    EXPECT_NE(attributes.find("R"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("H"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("S"), std::string::npos) << attributes;
    // With -n the checker changes nothing, and exit code 0 means it found no errors.
    EXPECT_EQ(RunShell("/usr/sbin/fsck.fat -n " + image_ + " >/dev/null 2>&1"), 0);
}

TEST_F(BootIniImage, SaveAndRestoreOnTheVolumeGivesTheFileBack) {
    FatVolume volume;
    ASSERT_TRUE(volume.Open(image_));
    auto parser = create_bootini_parser(volume.Root());
    ASSERT_TRUE(parser);
    ASSERT_TRUE(parser->SetTimeoutSaved(0));
    parser.reset();
    volume.Close();
    EXPECT_EQ(Mtools("mtype"),
              "[boot loader]\r\ntimeout=0\r\ncorvanetimeout=30\r\n"
              "default=multi(0)disk(0)rdisk(10)partition(1)\\WINDOWS\r\n"
              "[operating systems]\r\n"
              "multi(0)disk(0)rdisk(10)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n");

    ASSERT_TRUE(volume.Open(image_));
    // A new parser has nothing but the file to restore from, which shows that the saved value
    // survives closing the volume.
    parser = create_bootini_parser(volume.Root());
    ASSERT_TRUE(parser->RestoreTimeout());
    parser.reset();
    volume.Close();
    EXPECT_EQ(Mtools("mtype"), kBootIni);
    EXPECT_EQ(RunShell("/usr/sbin/fsck.fat -n " + image_ + " >/dev/null 2>&1"), 0);
}

TEST_F(BootIniImage, NoParserWithoutBootIni) {
    FatVolume volume;
    ASSERT_TRUE(volume.Open(image_));
    // boot.ini stays, so a parser is still made; without ntldr there is no version to read and the
    // convention falls back to kNumberingOther.
    volume.Root()->delete_file(u"ntldr");
    EXPECT_EQ(create_bootini_parser(nullptr), nullptr);
    auto parser = create_bootini_parser(volume.Root());
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetNumberingConvention(), kNumberingOther);
}
