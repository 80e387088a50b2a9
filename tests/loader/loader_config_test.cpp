// The generated loader configuration text, the in-memory file and the
// component record's bytes.
#include <gtest/gtest.h>

#include "loader/activator_errors.h"
#include "loader/component_record.h"
#include "loader/loader_config.h"
#include "support/error_expect.h"

namespace {

using LoaderActivator::LoaderConfigurationText;
using LoaderActivator::StoredRecord;

// The first number of each file entry picks its line: 4 gives INITRD with /S and 3 gives KERNEL
// with "quiet". Kinds 8 and 14 add no line here, although kind 8 gives WRITEMBR in the next test,
// where Finish gets other arguments.
TEST(LoaderConfig, ExampleOfAnActivation) {
    LoaderConfigurationText text;
    text.Reset();
    text.AddMessageLine("Starting");
    text.AddSystemBootLine(false, std::nullopt);
    text.Finish({{4, "ramdisk.dat", ""}, {3, "kernel.dat", ""}, {8, "orig_mbr.dat", ""}, {14, "file0001.dat", ""}},
                0x90003, false);
    EXPECT_EQ(text.Text(),
              "[28-3-28]\r\nECHO Starting\r\nVGA VESA\r\nMBRCRCS ON\r\nINITRD ramdisk.dat /S\r\n"
              "KERNEL kernel.dat quiet\r\nRESTART\r\n[BOOTMGR]\r\nAUTOMATIC ON\r\nQUIET ON\r\nBOOTMENU OFF\r\n"
              "EMERGENCY OFF\r\n");
}

TEST(LoaderConfig, LinesByKindParametersAndSystemBoot) {
    LoaderConfigurationText plain;
    plain.Reset();
    // With no files and no flags, Finish still writes RESTART and the whole [BOOTMGR] section.
    plain.Finish({}, 0, false);
    EXPECT_EQ(plain.Text(), "[28-3-28]\r\nRESTART\r\n[BOOTMGR]\r\nAUTOMATIC OFF\r\nQUIET OFF\r\nBOOTMENU OFF\r\n"
                            "EMERGENCY OFF\r\n");
    LoaderConfigurationText text;
    text.Reset();
    // BIOS number 0x81 is the second hard disk, so the line counts from one: 0x81 - 0x80 + 1 = 2,
    // then partition 2, giving "SYSBOOT 2-2".
    text.AddSystemBootLine(false, LoaderActivator::SystemBootPartition{true, 0x81, 2});
    text.Finish({{3, "kernel.dat", "vga=791"}, {8, "orig_mbr.dat", ""}, {5, "tool.com", "/x"}}, 0xC, true);
    EXPECT_EQ(text.Text(), "[28-3-28]\r\nSYSBOOT 2-2\r\nKERNEL kernel.dat quiet vga=791\r\nWRITEMBR orig_mbr.dat\r\n"
                           "RUN tool.com /x\r\n[BOOTMGR]\r\nAUTOMATIC OFF\r\nQUIET OFF\r\nBOOTMENU ON\r\n"
                           "EMERGENCY ON\r\n");
    LoaderConfigurationText active;
    active.Reset();
    active.AddSystemBootLine(true, std::nullopt);
    // The text is read here without Finish, so it holds just the lines added so far.
    EXPECT_EQ(active.Text(), "[28-3-28]\r\nSYSBOOT /ACTIVE\r\n");
    // A partition needs both the disk flag and a BIOS number. Here 0x80 does not help while the
    // flag is false; below, the flag does not help while the number is 0. Each has its own error
    // code.
    EXPECT_EQ(Testing::CodeOf([] {
                  LoaderConfigurationText t;
                  t.AddSystemBootLine(false, LoaderActivator::SystemBootPartition{false, 0x80, 1});
              }),
              LoaderActivator::kErrPartitionWithoutDisk);
    EXPECT_EQ(Testing::CodeOf([] {
                  LoaderConfigurationText t;
                  t.AddSystemBootLine(false, LoaderActivator::SystemBootPartition{true, 0, 1});
              }),
              LoaderActivator::kErrDiskWithoutBiosNumber);
}

TEST(LoaderConfig, StrFile) {
    const char bytes[] = "abcdef";
    // The length 6 leaves out the terminator. Reads continue from the last position and stop at
    // the end: 4 bytes, then 2 of the 10 asked for.
    LoaderActivator::StrFileImpl view(bytes, 6);
    char out[10] = {};
    uint32_t done = 0;
    view.read(out, 4, &done);
    EXPECT_EQ(done, 4u);
    view.read(out + 4, 10, &done);
    EXPECT_EQ(done, 2u);
    EXPECT_STREQ(out, "abcdef");
    EXPECT_EQ(view.size(), 6u);
    view.rewind();
    view.read(out, 1, &done);
    EXPECT_EQ(done, 1u);
    // Built from a size alone, the file reads as zeros. The buffer starts as ones, so the zeros
    // must come from the read.
    LoaderActivator::StrFileImpl zeros(3);
    char z[3] = {1, 1, 1};
    zeros.read(z, 3, &done);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(z[0] | z[1] | z[2], 0);
    // A null pointer with length 0 is a valid empty file: the read delivers nothing.
    LoaderActivator::StrFileImpl empty(nullptr, 0);
    empty.read(z, 3, &done);
    EXPECT_EQ(done, 0u);
    uint32_t request = make_control_tag('G', 'S', 'E', 'C');
    view.control(&request);
    EXPECT_EQ(view.last_error().Code(), Common::kErrorNotSupported);
}

// The fields are UTF-16LE joined by a line feed, so three one-letter fields take 5 units, or 10
// bytes. An empty first field empties the whole record, while empty later fields keep their
// separators: 2 + 2 + 2 = 6 bytes. The lengths are explicit because the text contains zero bytes.
TEST(ComponentRecord, Bytes) {
    EXPECT_EQ(BtwkManagement::ComponentRecordBytes(u"a", u"b", u"c"), std::string("a\0\n\0b\0\n\0c\0", 10));
    EXPECT_EQ(BtwkManagement::ComponentRecordBytes(u"", u"b", u"c"), "");
    EXPECT_EQ(BtwkManagement::ComponentRecordBytes(u"\u0141", u"", u""), std::string("\x41\x01\n\0\n\0", 6));
}

}  // namespace
