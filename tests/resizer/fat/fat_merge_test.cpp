// The entries a merge writes: the folder's name cleaned, its short form,
// its entry made unique in a root directory that mkfs.fat and mmd made
// (then judged by fsck.fat -n and listed by mdir), numeric tails and long
// names padded as the format wants, and the "." and ".." entries of a
// former root directory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "common/convert.h"
#include "fdisk/simple_disk.h"
#include "resizer/fat/fat_merge.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"
#include "resizer/nofs/nofs.h"
#include "resizer/support.h"
#include "support/file_bytes.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;

namespace fat_merge_tests {

std::u16string Wide(const std::string& text) {
    std::u16string out;
    (void)Common::Utf8ToUtf16(out, text.c_str(), text.size());
    return out;
}

bool ToolsPresent() {
    return Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mmd >/dev/null &&"
                 " command -v mcopy >/dev/null") == 0;
}

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A directory of its own under /tmp, removed with everything in it.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/wzt-fat-merge-XXXXXX";
        if (const char* made = mkdtemp(pattern)) dir = made;
    }
    ~ScratchDir() {
        if (!dir.empty()) (void)Shell("rm -rf " + dir);
    }
    std::string dir;
};

std::string Narrow(const char16_t* text) {
    std::string out;
    (void)Common::Utf16ToUtf8(out, text, std::char_traits<char16_t>::length(text));
    return out;
}

TEST(FatMergeNames, FolderNameIsCleaned) {
    const struct {
        const char* requested;
        const char* cleaned;
    } cases[] = {
        {"a:b", "a_b"}, {"  ..", "_"}, {"x. .", "x"}, {"a*b?c|d\"e<f>g\\h/i", "a_b_c_d_e_f_g_h_i"},
        {" lead", " lead"},
    };
    for (const auto& c : cases) {
        char16_t out[kFolderNameUnits];
        CleanFolderName(Wide(c.requested).c_str(), out);
        EXPECT_EQ(Narrow(out), c.cleaned) << c.requested;
    }
    char16_t out[kFolderNameUnits];
    CleanFolderName(nullptr, out);
    EXPECT_EQ(out[0], 0);
    const std::u16string longName(300, u'n');
    CleanFolderName(longName.c_str(), out);
    EXPECT_EQ(std::char_traits<char16_t>::length(out), 255u);
}

TEST(FatMergeNames, ShortNames) {
    const struct {
        const char* name;
        const char* shortName;
        bool exact, needsLong;
    } cases[] = {
        {"DATA.TXT", "DATA    TXT", true, false},
        {"a_b", "A_B        ", true, true},
        {"Folder name", "FOLDERNA   ", false, true},
        {".profile", "PROFILE    ", false, true},
        {"a+b.c;dx", "A_B     C_D", false, true},
        {"..", "_          ", false, true},
        {"BACKUP.TAR.GZ", "BACKUPTAGZ ", false, true},
    };
    for (const auto& c : cases) {
        FatShortName s = MakeShortName(Wide(c.name).c_str());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.name), 11), c.shortName) << c.name;
        EXPECT_EQ(s.exact, c.exact) << c.name;
        EXPECT_EQ(s.needsLongName, c.needsLong) << c.name;
    }
}

// Directory data of `n` entries holding 8.3 directories by name.
std::vector<uint8_t> Directory(const std::vector<std::string>& names, uint32_t n) {
    std::vector<uint8_t> data(size_t(n) * 32, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(&data[i * 32], names[i].data(), 11);
        data[i * 32 + 11] = 0x10;
    }
    return data;
}

// A clash with FOLDER~1 takes FOLDER~2; the tenth tail cuts the base to
// five characters; a 30-character name takes three long-name entries
// padded with one 0 and eight 0xFFFF units; 26 characters take two
// without a terminating 0; no room for the entries is an error.
TEST(FatMergeEntries, TailsAndLongNames) {
    FAT16Processor stamp;
    {
        auto data = Directory({"FOLDER~1   "}, 16);
        char16_t name[kFolderNameUnits] = {};
        std::u16string folder = u"Folder name";
        std::memcpy(name, folder.data(), folder.size() * 2);
        AddFolderEntry(stamp, name, 77, data.data(), 16);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[2 * 32]), 11), "FOLDER~2   ");
        EXPECT_EQ(data[1 * 32], 0x41);   // one long-name entry, the last
        EXPECT_EQ(data[1 * 32 + 13], LongNameChecksum(&data[2 * 32]));
        EXPECT_EQ(GetLe16(&data[2 * 32 + 26]), 77u);
        EXPECT_EQ(GetLongNameEntryCount(&data[32], 15), 1u);
    }
    {
        std::vector<std::string> taken;
        for (int k = 1; k <= 9; ++k) taken.push_back("LONGFO~" + std::to_string(k) + "   ");
        auto data = Directory(taken, 32);
        char16_t name[kFolderNameUnits] = {};
        std::u16string folder = u"longfolder";
        std::memcpy(name, folder.data(), folder.size() * 2);
        AddFolderEntry(stamp, name, 5, data.data(), 32);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[10 * 32]), 11), "LONGF~10   ");
    }
    for (size_t length : {30u, 26u}) {
        auto data = Directory({}, 8);
        char16_t name[kFolderNameUnits] = {};
        for (size_t i = 0; i < length; ++i) name[i] = char16_t(u'a' + i % 26);
        AddFolderEntry(stamp, name, 9, data.data(), 8);
        const uint32_t longEntries = length == 30 ? 3 : 2;
        EXPECT_EQ(data[0], 0x40 | longEntries) << length;
        EXPECT_EQ(GetLongNameEntryCount(data.data(), 8), longEntries) << length;
        // The last entry's units after the name: a 0 and then 0xFFFF.
        const uint8_t* last = data.data();
        if (length == 30) {
            EXPECT_EQ(GetLe16(last + 9), 0u);         // unit 4 of the third entry: 26 + 4 = 30
            EXPECT_EQ(GetLe16(last + 14), 0xFFFFu);
            EXPECT_EQ(GetLe16(last + 30), 0xFFFFu);
        } else {
            EXPECT_EQ(GetLe16(last + 30), uint16_t(u'a' + 25 % 26));
        }
    }
    {
        auto data = Directory({"A          ", "B          ", "C          "}, 4);
        char16_t name[kFolderNameUnits] = {};
        std::u16string folder = u"lower";
        std::memcpy(name, folder.data(), folder.size() * 2);
        try {
            AddFolderEntry(stamp, name, 5, data.data(), 4);
            ADD_FAILURE() << "no room was found";
        } catch (const Error& e) {
            EXPECT_EQ(resizer_test::Text(e), "Internal error: no space in root directory");
        }
    }
}

TEST(FatMergeEntries, DotEntriesGoInFront) {
    FAT16Processor stamp;
    auto data = Directory({"ONE        ", "TWO        "}, 4);
    AddDotEntries(stamp, 1234, data.data(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[0]), 11), ".          ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[32]), 11), "..         ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[64]), 11), "ONE        ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[96]), 11), "TWO        ");
    EXPECT_EQ(GetLe16(&data[26]), 1234u);
    EXPECT_EQ(GetLe16(&data[32 + 26]), 0u);
    EXPECT_EQ(data[11] & 0x10, 0x10);
    try {
        AddDotEntries(stamp, 1, data.data(), 4);
        ADD_FAILURE() << "no room was found";
    } catch (const Error& e) {
        EXPECT_EQ(resizer_test::Text(e), "Internal error: no space in merged directory");
    }
}

// In a root directory that holds "Data" and "data (2)", the folder data
// comes in as "data (3)" over the cluster of a directory whose entry was
// deleted: fsck.fat -n finds nothing, mdir lists the folder by its new
// long name with the deleted directory's file inside.
TEST(FatMergeEntries, UniqueFolderInARealRoot) {
    if (!ToolsPresent()) {
        if (InCi()) FAIL() << "dosfstools or mtools missing";
        GTEST_SKIP() << "dosfstools or mtools missing";
    }
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string dir = scratch.dir, image = dir + "/v.img";
    ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && cd " + dir + " && mkfs.fat -C -F 16 -s 1 " + image +
                    " 8192 >/dev/null && mmd -i " + image + " ::/Data '::/data (2)' ::/TARGET"
                    " && echo inside > in.txt && mcopy -i " + image + " in.txt ::/TARGET/IN.TXT"),
              0);
    std::vector<uint8_t> bytes = Testing::ReadFileBytes(image);
    const uint8_t* boot = bytes.data();
    const size_t root = (size_t(GetLe16(boot + 14)) + size_t(boot[16]) * GetLe16(boot + 22)) * 512;
    const uint32_t entries = GetLe16(boot + 17);
    uint8_t* data = bytes.data() + root;
    uint32_t cluster = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        if (std::memcmp(data + i * 32, "TARGET     ", 11) != 0) continue;
        cluster = GetLe16(data + i * 32 + 26);
        data[i * 32] = 0xE5;
    }
    ASSERT_NE(cluster, 0u);
    FAT16Processor stamp;
    char16_t name[kFolderNameUnits];
    CleanFolderName(u"data", name);
    AddFolderEntry(stamp, name, cluster, data, entries);
    EXPECT_EQ(Narrow(name), "data (3)");
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fat_test_tools::ExpectFsckClean(image);
    const std::string listing = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " ::");
    EXPECT_NE(listing.find("::/data (3)/IN.TXT"), std::string::npos) << listing;
    EXPECT_NE(listing.find("::/data (2)/"), std::string::npos) << listing;
}


// The merge processors over two volumes that mkfs.fat and mcopy made: what
// a merge refuses, the operations a merge source does not have, the
// hand-out before it started, the volume of larger clusters wrapped into
// the smaller units of the other (8 and 4 sectors into 8), the second's
// fixed root numbered after its blocks, and the used clusters the merged
// volume needs (the folder's entries in the first's root, "." and ".." in
// the second's).
TEST(FatMergeProcessors, RefusalsUnitsAndNumbering) {
    if (!ToolsPresent()) {
        if (InCi()) FAIL() << "dosfstools or mtools missing";
        GTEST_SKIP() << "dosfstools or mtools missing";
    }
    const ScratchDir scratch;
    ASSERT_FALSE(scratch.dir.empty());
    const std::string dir = scratch.dir;
    ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && cd " + dir +
                    " && head -c 50000 /dev/urandom > f.bin && mkdir -p t/SUB && cp f.bin t/SUB/G.BIN"
                    " && mkfs.fat -C -F 16 -s 8 a.img 20000 >/dev/null && mcopy -i a.img f.bin ::/F.BIN"
                    " && mkdir r && for i in $(seq 1 50); do echo $i > \"r/a rather long file name $i.txt\"; done"
                    " && mkfs.fat -C -F 16 -s 4 b.img 20000 >/dev/null && mcopy -s -i b.img t/SUB r/* ::/"
                    " && mkfs.fat -C -F 12 -S 4096 c.img 20000 >/dev/null"),
              0);
    Fdisk::ImageDisk a, b, c;
    ASSERT_TRUE(a.Open(dir + "/a.img", true, 512).IsEmpty());
    ASSERT_TRUE(b.Open(dir + "/b.img", true, 512).IsEmpty());
    ASSERT_TRUE(c.Open(dir + "/c.img", true, 4096).IsEmpty());
    auto open = [](Fdisk::SimpleDisk& disk, uint32_t sectorSize) {
        auto p = std::make_unique<FAT16Processor>();
        p->SetPlacement(&disk, sectorSize, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
        p->ReadSuperblock();
        p->ReadControlStructures(0, nullptr);
        return p;
    };
    auto codeOf = [](auto&& run) -> std::pair<uint32_t, std::string> {
        try {
            run();
        } catch (const Common::Error& e) {
            std::string text;
            const std::u16string wide = e.GetText();
            (void)Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
            return {e.GetCode(), text};
        }
        return {0, ""};
    };
    std::unique_ptr<FAT16Processor> first = open(a, 512), second = open(b, 512), other = open(c, 4096);
    ASSERT_EQ(first->SectorsPerCluster(), 8u);
    ASSERT_EQ(second->SectorsPerCluster(), 4u);

    // Refused: a second of another kind, or of another sector size; the
    // caller keeps both.
    NoFSProcessor raw;
    EXPECT_EQ(codeOf([&] { first->Merge(&raw, u"x"); }), std::make_pair(0x70024u, std::string("Merge impossible")));
    EXPECT_EQ(codeOf([&] { first->Merge(other.get(), u"x"); }), std::make_pair(0x70024u, std::string("Merge impossible")));

    const uint32_t firstEntries = first->RootEntries(), secondEntries = second->RootEntries();
    uint32_t firstCounts[8], secondCounts[8];
    std::memcpy(firstCounts, first->clustersPerSize, sizeof firstCounts);
    std::memcpy(secondCounts, second->clustersPerSize, sizeof secondCounts);
    FATProcessor* secondVolume = second.get();
    std::unique_ptr<FSProcessor> merged(first->Merge(second.get(), u"a:b"));
    first.release();
    second.release();
    auto* merge = dynamic_cast<FATMergeProcessor*>(merged.get());
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(Narrow(merge->FolderName()), "a_b");
    EXPECT_EQ(merge->GetKind(), 12u);
    EXPECT_EQ(merge->sectorsPerBlock, 4u);
    // "a_b" with " (k)" room: (3 + 3 + digits + 25) / 13 entries more.
    const uint32_t digits = uint32_t(std::to_string(firstEntries).size());
    const uint32_t growth = (3 + 3 + digits + 25) / 13;
    EXPECT_EQ(merge->GetFATProcessor()->RootEntries(), firstEntries + growth);
    EXPECT_EQ(secondVolume->RootEntries(), secondEntries + 1);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(merge->clustersPerSize[i], firstCounts[i] + secondCounts[i] +
                                                 RootClustersAt(firstEntries + growth, 512, i) -
                                                 RootClustersAt(firstEntries, 512, i) +
                                                 RootClustersAt(secondEntries + 1, 512, i) -
                                                 RootClustersAt(secondEntries, 512, i))
            << i;
    EXPECT_EQ(secondVolume->LabelBytes()[0], ' ');

    // What a merge source does not do.
    const std::string dummy = "Internal error: FATSourceProcessorEx::";
    const std::pair<const char*, std::function<void()>> dummies[] = {
        {"ReadSuperblock", [&] { merge->ReadSuperblock(); }},
        {"ReadControlStructures", [&] { merge->ReadControlStructures(0, nullptr); }},
        {"CalculateParameters", [&] { merge->CalculateParameters(nullptr, nullptr); }},
        {"Resize", [&] { merge->Resize(nullptr); }},
        {"Format", [&] { merge->Format(); }},
        {"GetBitmap", [&] { merge->GetBitmap(nullptr); }},
    };
    for (const auto& d : dummies)
        EXPECT_EQ(codeOf(d.second), std::make_pair(0x70001u, dummy + d.first + " is dummy")) << d.first;
    uint32_t list[64], position = 0;
    EXPECT_EQ(codeOf([&] { merge->GetBlocks(nullptr, list, 64, &position); }).second,
              "Internal error: coping not started during merge");
    EXPECT_EQ(codeOf([&] { merge->GetNextCopySector(); }).second, "Internal error: source sector is undefined");

    // Into 8-sector clusters: units of 4 sectors, the first's clusters of 8
    // handed out through an adapter of factor 2, the second's grouped.
    FAT16Processor destination;
    destination.sectorSize = 512;
    destination.sectorsPerBlock = 8;
    merge->SetDestination(&destination);
    merge->PrepareChains();
    EXPECT_EQ(merge->SplitFactor(), 2u);
    auto* adapter = dynamic_cast<FATAdapterProcessor*>(merge->First());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->Factor(), 2u);
    EXPECT_EQ(dynamic_cast<FATSecondProcessor*>(merge->Second()), merge->Second());
    EXPECT_EQ(secondVolume->GroupFactor(), 2u);
    EXPECT_EQ(merge->BlockOffset(), std::max(1u, adapter->GetBlockCount()));
    EXPECT_EQ(codeOf([&] { adapter->ReadBlocks(nullptr, list, 3, 0, nullptr, 0); }).second,
              "Internal error: invalid count in FATAdapterProcessor::ReadBlocks");
    // The second's fixed root (fifty long names: two destination clusters):
    // numbered after its blocks, one index per destination cluster after
    // the second's indexes, chained in order.
    FATSourceProcessor* wrapper = merge->Second();
    const uint32_t rootBlock = wrapper->GetRootBlock();
    EXPECT_EQ(rootBlock, secondVolume->GetBlockCount());
    const uint32_t rootUnits = secondVolume->GetRootBlockCount();
    ASSERT_GE(rootUnits, 4u);
    EXPECT_EQ(wrapper->GetFirstBlockIndex(rootBlock), secondVolume->destinationBlocks);
    EXPECT_EQ(wrapper->GetFirstBlockIndex(rootBlock + 2), secondVolume->destinationBlocks + 1);
    EXPECT_EQ(wrapper->GetBlockByIndex(secondVolume->destinationBlocks + 1), rootBlock + 2);
    EXPECT_EQ(wrapper->GetNextBlock(rootBlock), rootBlock + 2);
    EXPECT_EQ(wrapper->GetNextBlock(rootBlock + rootUnits - 2), kNoBlock);
    EXPECT_EQ(wrapper->destinationBlocks, secondVolume->destinationBlocks + rootUnits / 2);
    // The merge's numbering: the second's blocks after the offset, its
    // indexes after the first's.
    EXPECT_EQ(merge->GetFirstBlockIndex(merge->BlockOffset() + rootBlock),
              adapter->destinationBlocks + secondVolume->destinationBlocks);
    EXPECT_EQ(merge->GetBlockByIndex(adapter->destinationBlocks + secondVolume->destinationBlocks),
              merge->BlockOffset() + rootBlock);
    EXPECT_EQ(merge->destinationBlocks, adapter->destinationBlocks + wrapper->destinationBlocks);
}

}  // namespace fat_merge_tests
