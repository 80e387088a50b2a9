// The engine object describers over a recording command interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/message_catalog.h"
#include "operations/object_describers.h"
#include "processor/message_format.h"
#include "recording_port.h"
#include "support/catalog_fixture.h"

namespace {

using namespace OperationsTest;
using namespace DaProcessor;

// Cuts each UTF-16 unit down to one char, so it only suits expected texts in plain ASCII. A wider
// unit loses its high byte: U+0141 would come out as 'A' and could match by mistake.
std::string NarrowDescribed(const Processor::String& text) {
    std::string out;
    for (char16_t c : text.ToU16()) out.push_back(char(c));
    return out;
}

// A text answer travels through the port as a number holding its address. The text must therefore
// outlive the query; the callers here pass string literals, which live as long as the program.
uint64_t Address(const char16_t* text) { return uint64_t(reinterpret_cast<uintptr_t>(text)); }

class DescriberTest : public ::testing::Test {
protected:
    // The catalog and the formats come first because the describers build their texts from them.
    // The holder with id 77 is the partition that the describe-by-id test selects later.
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Processor::InstallFormats();
        FakeHolder h;
        h.id = 77;
        port_.holders.push_back(h);
    }
    // Declared before scope_, which holds a reference to it: members are built in this order and
    // destroyed in reverse, so the port is still alive when the scope ends.
    RecordingPort port_;
    ScopedDaPort scope_{port_};
};

// The ide letter fits 2 * channel + device counted from 'a': channel 0, device 1 gives b, and
// channel 1, device 0 gives c. A second controller or a scsi bus gives '?' for the letter.
// Partition numbers 0 and 0xFFFF leave the text empty, yet the call still returns true.
TEST_F(DescriberTest, SystemNamesFollowTheDeviceIdentity) {
    struct Case {
        const char* name;
        uint64_t number;
        uint64_t bus, controller, channel, device;
        const char16_t* deviceName;
        std::string expected;
    } cases[] = {
        {"ide primary slave", 3, 2, 0, 0, 1, u"", "hdb3"},
        {"atapi secondary master", 5, 3, 0, 1, 0, u"", "hdc5"},
        {"second controller", 3, 2, 1, 0, 0, u"", "hd?3"},
        {"scsi", 3, 7, 0, 0, 0, u"", "sd?3"},
        {"own device name", 2, 2, 0, 0, 1, u"sdb", "sdb2"},
        {"no number", 0, 2, 0, 0, 1, u"", ""},
        {"numberless", 0xFFFF, 2, 0, 0, 1, u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole map is replaced for each case, so no answer of the case before can leak into
        // the next.
        port_.answers = {{313, c.number}, {239, c.bus}, {240, c.controller}, {241, c.channel},
                         {242, c.device}, {257, Address(c.deviceName)}};
        Processor::String text;
        EXPECT_TRUE(DaDescribeObject(text, kDescribeSystemName, 0));
        EXPECT_EQ(NarrowDescribed(text), c.expected);
    }
    // A computer that names its devices itself.
    port_.answers = {{313, 1}, {151, 3}, {345, Address(u"/dev/sda1")}};
    // The text starts non-empty to show that DaDescribeObject appends to what is there. This is
    // why the other tests clear the text between calls.
    Processor::String text(u"> ");
    EXPECT_TRUE(DaDescribeObject(text, kDescribeSystemName, 0));
    EXPECT_EQ(NarrowDescribed(text), "> /dev/sda1");
    Processor::String unknown;
    EXPECT_FALSE(DaDescribeObject(unknown, 7, 0));
    EXPECT_TRUE(unknown.IsEmpty());
}

TEST_F(DescriberTest, DiskAndNumberAndNamesByLetterOrNumbers) {
    port_.answers = {{313, 4}, {237, 1}, {63, 0x81}};
    Processor::String text;
    EXPECT_TRUE(DaDescribeObject(text, kDescribeDiskAndNumber, 0));
    EXPECT_EQ(NarrowDescribed(text), "d(1)p(4)");
    // Without a disk number the disk part becomes '?', while the partition number is still
    // written.
    port_.answers[237] = 0;
    text.Clear();
    EXPECT_TRUE(DaDescribeObject(text, kDescribeDiskAndNumber, 0));
    EXPECT_EQ(NarrowDescribed(text), "d(?)p(4)");

    // With an id: a session around, the partition selected by id.
    port_.answers = {{313, 2}, {64, 1}, {77, 'D'}};
    // The log is emptied so that the indices checked below count from the start of this one call.
    port_.calls.clear();
    // The old content must disappear: DaDescribePartition replaces the text, unlike
    // DaDescribeObject, which appends.
    text = Processor::String(u"old");
    EXPECT_TRUE(DaDescribePartition(text, 77));
    EXPECT_EQ(NarrowDescribed(text), "D:");
    // Stops the test before the fixed indices below could read past a shorter log.
    ASSERT_GE(port_.calls.size(), 11u);
    EXPECT_EQ(port_.calls[0], "C88 187");
    EXPECT_EQ(port_.calls[9], "C74 77");
    EXPECT_EQ(port_.calls.back(), "C87 187");
    EXPECT_EQ(port_.OpenSessions(), 0u);

    // '*' is no drive letter, so the name falls back to two numbers: query 64 still answers 1 and
    // query 313 still answers 2, giving "1-2".
    port_.answers[77] = '*';
    EXPECT_TRUE(DaDescribePartition(text, 0));
    EXPECT_EQ(NarrowDescribed(text), "1-2");
    text.Clear();
    EXPECT_TRUE(DaDescribeObject(text, kDescribeName, 0));
    EXPECT_EQ(NarrowDescribed(text), "1-2");

    // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII, so both ends of the range are
    // checked from inside and outside. Lower case is not folded but answers 0.
    for (uint64_t value : {uint64_t('A'), uint64_t('Z'), uint64_t('a'), uint64_t('@'), uint64_t('['), uint64_t(0)}) {
        port_.answers[77] = value;
        EXPECT_EQ(DaDriveLetter(0), value >= 'A' && value <= 'Z' ? char16_t(value) : 0) << value;
    }
}

// The same text is reused without clearing, so each call has to replace it. The hex number is
// written without padding: 0x07 becomes 0x7.
TEST_F(DescriberTest, TypeTextsAndFileSystemNames) {
    Processor::String text;
    EXPECT_EQ(NarrowDescribed(DaFormatPartitionType(text, 0x07)), "0x7 (NTFS, HPFS)");
    EXPECT_EQ(NarrowDescribed(DaFormatPartitionType(text, 0xBC)), "0xBC (Corvane Keepvault)");
    EXPECT_EQ(NarrowDescribed(DaFormatPartitionType(text, 0x0C)), "0xC (FAT32 LBA)");
    DaPartitionTypeName(text, 0xF3);
    const std::string unknown = NarrowDescribed(Processor::String(Common::MessageText(3427)));
    EXPECT_EQ(unknown, "Unknown");
    EXPECT_EQ(NarrowDescribed(text), unknown);
    EXPECT_EQ(NarrowDescribed(DaFormatPartitionType(text, 0xF3)), "0xF3 (Unknown)");

    // The width decides only between the two rows with code 12: 12 gives FAT12 and 16 gives FAT16.
    // Codes without a name, also those inside the range such as 7 and 14, give "Unknown".
    struct Case {
        uint32_t code, width;
        const char* name;
    } cases[] = {{0, 16, "None"},  {1, 16, "Reiser4"}, {2, 16, "ReiserFS"}, {3, 16, "JFS"},   {4, 16, "Ext4"},
                 {5, 16, "Ext3"},  {6, 16, "Ext2"},    {9, 16, "XFS"},      {10, 16, "NTFS"}, {11, 16, "HPFS"},
                 {12, 12, "FAT12"}, {12, 16, "FAT16"}, {13, 16, "FAT32"},   {15, 16, "Linux Swap"},
                 {7, 16, "Unknown"}, {14, 16, "Unknown"}, {99, 16, "Unknown"}};
    for (const Case& c : cases)
        EXPECT_EQ(NarrowDescribed(Processor::String(DaProcessor::DaFileSystemName(c.code, c.width))), c.name) << c.code;
}

}  // namespace
