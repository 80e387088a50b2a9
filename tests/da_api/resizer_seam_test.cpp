/*
 * Checks the layer between the command interface's records and the resizers' own. One test sends a
 * filled record to the resizers' form and back, another sends a progress notification through to a
 * recording sink. The last runs merge, resize and layout requests and compares the error codes
 * they return. Those codes depend on which file system kinds have a processor registered, so that
 * test registers one before its first request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "da_api/resizer_seam.h"
#include "resizer/nofs.h"

namespace resizer_seam_tests {

// Every field of the command interface's record survives the trip through
// the resizers' record and back.
TEST(ResizerSeamTest, RecordsConvertFieldByField) {
    DaApi::PartitionParameters in;
    // The numeric values set here all differ, so a conversion that mixes up two fields shows as a
    // mismatch.
    in.sectorSize = 4096;
    in.start = 1001;
    in.length = 1002;
    in.fsKind = 10;
    // Of this error only the code, 0x70019, is compared after the trip.
    in.error = Common::Error(1, 2, 0x70019, "File record corrupted");
    in.warnings = 1003;
    in.fsSize = 1004;
    in.sectorsPerBlock = 8;
    in.blocks = 1005;
    in.blocksFree = 1006;
    in.bootValue = 1007;
    in.optionWord = 1008;
    in.fatValue = 1009;
    in.fatCount = 2;
    in.rootEntries16 = 1010;
    in.rootUsed = 1011;
    in.inode = 1012;
    in.inodes = 1013;
    in.inodeBytes = 1014;
    // Twelve bytes are five UTF-16 units and the terminator, 6 * 2.
    std::memcpy(in.label, u"LABEL", 12);
    for (int i = 0; i < 16; ++i) in.serial[i] = uint8_t(i + 1);
    in.useful = 1015;
    in.blocksBad = 1016;
    in.inodesFree = 1017;
    in.files = 1018;
    in.dirs = 1019;
    in.linksHard = 1020;
    in.linksSym = 1021;
    in.devsBlock = 1022;
    in.devsChar = 1023;
    in.sockets = 1024;
    in.fifos = 1025;
    in.journal = 1026;
    in.safeShrinkSize = 1027;
    resizer::PartitionInfo info;
    Resizer::ToPartitionInfo(in, info);
    // The middle record is checked by field name as well, because two conversions that swap the
    // same pair of fields would cancel out in the round trip.
    EXPECT_EQ(info.conditionFlags, 1003u);
    EXPECT_EQ(info.fsSectors, 1004u);
    EXPECT_EQ(info.reservedSectors, 1007u);
    EXPECT_EQ(info.fsOptions, 1008u);
    EXPECT_EQ(info.fatSize, 1009u);
    EXPECT_EQ(info.totalFileBytes, 1015u);
    EXPECT_EQ(info.minimumSectors, 1027u);
    EXPECT_EQ(info.disk, nullptr);   // no engine disk of number 0
    DaApi::PartitionParameters out;
    Resizer::ToParameters(info, out);
    EXPECT_EQ(out.sectorSize, in.sectorSize);
    EXPECT_EQ(out.start, in.start);
    EXPECT_EQ(out.length, in.length);
    EXPECT_EQ(out.fsKind, in.fsKind);
    EXPECT_EQ(out.error.GetCode(), 0x70019u);
    // Both arrays must list the fields in the same order; the index printed on a failure then
    // tells which field was lost.
    const uint64_t a[] = {out.warnings, out.fsSize, out.sectorsPerBlock, out.blocks, out.blocksFree, out.bootValue,
                          out.optionWord, out.fatValue, out.fatCount, out.rootEntries16, out.rootUsed, out.inode,
                          out.inodes, out.inodeBytes, out.useful, out.blocksBad, out.inodesFree, out.files, out.dirs,
                          out.linksHard, out.linksSym, out.devsBlock, out.devsChar, out.sockets, out.fifos,
                          out.journal, out.safeShrinkSize};
    const uint64_t b[] = {in.warnings, in.fsSize, in.sectorsPerBlock, in.blocks, in.blocksFree, in.bootValue,
                          in.optionWord, in.fatValue, in.fatCount, in.rootEntries16, in.rootUsed, in.inode,
                          in.inodes, in.inodeBytes, in.useful, in.blocksBad, in.inodesFree, in.files, in.dirs,
                          in.linksHard, in.linksSym, in.devsBlock, in.devsChar, in.sockets, in.fifos,
                          in.journal, in.safeShrinkSize};
    for (size_t i = 0; i < sizeof a / sizeof a[0]; ++i) EXPECT_EQ(a[i], b[i]) << i;
    // The whole array is compared, including the units after the terminator.
    EXPECT_EQ(std::memcmp(out.label, in.label, sizeof in.label), 0);
    EXPECT_EQ(std::memcmp(out.serial, in.serial, sizeof in.serial), 0);
}

// The resizers' notification reaches the command interface's sink as eight
// words, the 64-bit values low word first.
TEST(ResizerSeamTest, ProgressNotificationBecomesEightWords) {
    // Overrides only the eight-word form, so turning Notify's arguments into words is left to the
    // base class.
    struct Sink : Resizer::ResizerCallback {
        int32_t Progress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                         int32_t h) override {
            words = {a, b, c, d, e, f, g, h};
            return 0;
        }
        std::vector<int32_t> words;
    } sink;
    resizer::ResizerCallback& asResizer = sink;
    // The first two values pass as single words; 0x0000000200000003 splits into 3, then 2.
    asResizer.Notify(500, 1000, 0x0000000200000003ull, 0x0000000400000005ull, 0x0000000600000007ull);
    EXPECT_EQ(sink.words, (std::vector<int32_t>{500, 1000, 3, 2, 5, 4, 7, 6}));
}

// What reaches the core and what keeps the seam's answers: merges of kinds
// with processors answer "Merge impossible", anything needing a kind
// without one its "not available" code.
TEST(ResizerSeamTest, AnswersByRegisteredKinds) {
    Resizer::RegisterNoFSProcessor();
    DaApi::PartitionParameters raw;
    raw.sectorSize = 512;
    raw.start = 100;
    raw.length = 1000;
    DaApi::PartitionParameters fat = raw;
    fat.fsKind = Resizer::kFsFat32;
    DaApi::PartitionParameters place = raw;
    place.length = 3000;
    // Holds the two source records, the kind put in the request, and the codes expected from merge
    // and resize. In the second row the FAT32 second record changes only the merge answer; in the
    // last, the requested kind alone gives 0x70007 although both records are raw.
    struct Case {
        const DaApi::PartitionParameters* source;
        const DaApi::PartitionParameters* second;
        uint32_t fs;
        uint32_t merge;
        uint32_t resize;
    } cases[] = {
        {&raw, &raw, Resizer::kFsNone, 0x70024, 0x70001},   // no disk behind the raw records
        {&raw, &fat, Resizer::kFsNone, 0x70007, 0x70001},
        {&fat, &raw, Resizer::kFsFat32, 0x70007, 0x70007},
        {&raw, &raw, Resizer::kFsFat32, 0x70007, 0x70007},
    };
    for (const auto& c : cases) {
        Resizer::RunObjects objects;
        objects.target = &place;
        objects.source = c.source;
        objects.second = c.second;
        Resizer::OperationParameters request;
        request.fs = c.fs;
        uint64_t size = 0;
        EXPECT_EQ(Resizer::MergeFileSystems(objects, request, size).GetCode(), c.merge) << c.fs;
        // Starts as true so that the check below proves the call clears it even when it fails.
        bool partly = true;
        EXPECT_EQ(Resizer::ResizeFileSystem(objects, request, partly).GetCode(), c.resize) << c.fs;
        EXPECT_FALSE(partly);
    }
    Resizer::OperationParameters request;
    uint64_t size = 0;
    // With the request's kind left at its default, the size passed in comes back unchanged; it
    // starts at 0, so 777 must have been written by the call.
    EXPECT_TRUE(Resizer::CalculateLayout(request, 777, size).IsEmpty());
    EXPECT_EQ(size, 777u);
    request.fs = Resizer::kFsNtfs;
    // Layout reports a kind without a processor as 0x70008, where merge and resize answer 0x70007.
    EXPECT_EQ(Resizer::CalculateLayout(request, 777, size).GetCode(), 0x70008u);
}

}  // namespace resizer_seam_tests
