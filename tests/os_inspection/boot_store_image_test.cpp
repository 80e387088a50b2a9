// The boot store on a FAT volume made by mkfs.fat and mcopy, edited through
// the FAT driver, taken out with mcopy and read by hivexregedit; the volume
// checked with fsck.fat.
#include <gtest/gtest.h>

#include <string>

#include "image_support.h"
#include "os_inspection/vista_boot_store.h"

using namespace qzv;
using namespace OsInspectionTest;

namespace {

// make_bcd.py writes the store, make_fat.sh puts it in the image, and the driver edits it there.
// The results are then read by outside tools, so that a mistake shared by the driver's reading and
// writing would still show.
TEST(BootStoreImage, EditsReachTheHiveOnTheVolume) {
    const std::string dir = MakeTempDir();
    const std::string image = dir + "/fat.img";
    ASSERT_EQ(RunShell("mkdir -p '" + dir + "/root' && python3 '" + ScriptDir() + "/make_bcd.py' '" + dir +
                       "/root' store"),
              0);
    ASSERT_EQ(RunShell(ScriptDir() + "/make_fat.sh " + image + " 16384 16 " + dir + "/root"), 0);
    {
        FatVolume volume;
        ASSERT_TRUE(volume.Open(image));
        auto parser = create_vista_boot_parser(volume.Root(), false);
        ASSERT_TRUE(parser);
        auto standard = parser->GetDefaultEntry();
        ASSERT_TRUE(standard);
        EXPECT_EQ(standard->GetDescription(), u"Windows 7");
        EXPECT_TRUE(standard->SetOsDiskSignature(0xA1B2C3D4));
        EXPECT_TRUE(parser->SetTimeoutSaved(3));
        // Entry and parser were made over the volume, so they are released before it closes; the
        // tools below open the image afterwards.
        standard.reset();
        parser.reset();
        volume.Close();
    }
    EXPECT_EQ(RunShell("fsck.fat -n '" + image + "' >/dev/null"), 0);
    ASSERT_EQ(RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' ::/Boot/BCD '" + dir + "/BCD.out'"), 0);
    const std::string lines =
        Capture("python3 '" + ScriptDir() + "/../../config/hive/hive_oracle.py' export '" + dir + "/BCD.out'");
    const std::string manager = "Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\25000004";
    EXPECT_NE(lines.find("V " + manager + "\tElement\t3\t0300000000000000\n"), std::string::npos) << lines;
    // SetTimeoutSaved kept the old timeout here: 1e is 30, as eight bytes with the low one first.
    EXPECT_NE(lines.find("V " + manager + "\tCorvaneElement\t3\t1e00000000000000\n"), std::string::npos) << lines;
    const std::string device = "V Objects\\{11111111-1111-1111-1111-111111111111}\\Elements\\21000001\tElement\t3\t";
    const size_t at = lines.find(device);
    ASSERT_NE(at, std::string::npos) << lines;
    // The hex digits between the last tab of the wanted line and its end.
    const std::string record = lines.substr(at + device.size(), lines.find('\n', at) - at - device.size());
    EXPECT_EQ(record.size(), 176u);            // cut to the 88 bytes of the record
    // Two digits a byte: digit 112 is byte 56, where the disk signature 0xA1B2C3D4 lies low byte
    // first.
    EXPECT_EQ(record.substr(112, 8), "d4c3b2a1");
    RunShell("rm -rf '" + dir + "'");
}

}  // namespace
