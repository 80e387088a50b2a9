// File selection on FAT volumes made by mkfs.fat and filled by mtools: a
// callback chooses files and directories (each answer once), the chosen
// first clusters come back as mshowfat lists them, and the selection then
// restricts a copy to another image and the final fix-up of a whole-image
// copy; fsck.fat -n finds nothing and mcopy takes out exactly the chosen
// files with their bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/convert.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"
#include "resizer/plain_snapshot.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;
using resizer_test::Text;

namespace fat_select_tests {

std::string Narrow(const char16_t* text) {
    std::string out;
    if (text) (void)Common::Utf16ToUtf8(out, text, std::char_traits<char16_t>::length(text));
    return out;
}

// Answers by path from a table (kTakeFile for a path not in it) and notes
// what it was shown.
class TableCallback : public FileCallback {
public:
    struct Seen {
        std::string name, shortName;
        uint64_t size = 0, allocated = 0, position = 0;
        uint32_t kind = 0, attributes = 0, value = 0;
        bool hidden = false;
        int64_t written = 0;
    };
    explicit TableCallback(std::map<std::string, uint32_t> answers) : answers_(std::move(answers)) {}
    uint32_t ChooseFile(BackupFileInfo* file) override {
        const std::string path = Narrow(file->GetPath());
        Seen& seen = asked[path];
        seen.name = Narrow(file->name());
        seen.shortName = Narrow(file->short_name());
        seen.size = file->size();
        seen.allocated = file->allocated_size();
        seen.position = file->file_index();
        seen.kind = file->kind();
        seen.attributes = file->attributes();
        seen.hidden = file->is_hidden();
        seen.written = file->write_time();
        seen.value = file->GetCallbackValue();
        auto it = answers_.find(path);
        return it == answers_.end() ? kTakeFile : it->second;
    }
    std::map<std::string, Seen> asked;

private:
    std::map<std::string, uint32_t> answers_;
};

class FatSelectTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null"
                  " && command -v mshowfat >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "dosfstools or mtools missing";
            GTEST_SKIP() << "dosfstools or mtools missing";
        }
        char pattern[] = "/tmp/wzt-fat-select-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
        // Every answer on a directory and on a file; times on even seconds
        // so that the entries keep them exactly.
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/Sub t/All/Inner t/Look t/Look2 t/Pick t/Shallow && cd t"
                        " && head -c 3000 /dev/urandom > keep.bin && head -c 5000 /dev/urandom > DROP.BIN"
                        " && head -c 70 /dev/urandom > 'A long name.txt' && : > empty.txt"
                        " && head -c 2100 /dev/urandom > Sub/take.dat && head -c 900 /dev/urandom > Sub/leave.dat"
                        " && head -c 9000 /dev/urandom > All/Inner/deep.bin && head -c 10 /dev/urandom > All/a"
                        " && head -c 600 /dev/urandom > Look/none.bin && head -c 4100 /dev/urandom > Pick/one.bin"
                        " && head -c 1500 /dev/urandom > Shallow/s.bin && : > Look2/e.txt"
                        " && touch -d '2021-06-15 10:20:30' keep.bin"),
                  0);
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }

    std::string MakeVolume(const std::string& options, uint64_t kib) {
        std::string image = dir_ + "/v.img";
        EXPECT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && rm -f " + image + " && mkfs.fat -C -i 12345678 " + options + " " +
                        image + " " + std::to_string(kib) + " >/dev/null && (cd " + dir_ + "/t && mcopy -s -m -i " +
                        image + " * ::/) && mattrib -i " + image + " +h ::/DROP.BIN"),
                  0);
        return image;
    }

    // The answers of the cases below and what they leave.
    static std::map<std::string, uint32_t> Answers() {
        return {
            {"/DROP.BIN", kLeaveOut},        {"/Sub", kTakeAndAsk},   {"/Sub/leave.dat", kLeaveOut},
            {"/All", kTakeAll},              {"/Look", kLookInside},  {"/Look/none.bin", kLeaveOut},
            {"/Pick", kLookInside},          {"/Shallow", kTakeFile}, {"/Look2", kLookInside},
        };
    }
    // The files a selection by Answers() keeps, and the directories.
    static std::string KeptFiles() {
        return "./A long name.txt\n./All/Inner/deep.bin\n./All/a\n./Look2/e.txt\n./Pick/one.bin\n./Sub/take.dat\n"
               "./empty.txt\n"
               "./keep.bin\n";
    }
    static std::set<std::string> KeptObjects() {
        return {"/A long name.txt", "/All", "/All/Inner", "/All/Inner/deep.bin", "/All/a", "/Look2", "/Pick",
                "/Pick/one.bin", "/Shallow", "/Sub", "/Sub/take.dat", "/keep.bin"};
    }

    // The md5 list of the files mcopy takes out of an image, and of the
    // same names in the source tree.
    std::string Taken(const std::string& image) {
        std::string out = dir_ + "/out";
        return Capture("export MTOOLS_SKIP_CHECK=1; rm -rf " + out + " && mkdir " + out + " && mcopy -s -n -m -i " +
                       image + " ::/* " + out + "/ 2>&1 && cd " + out +
                       " && find . -type f | LC_ALL=C sort | xargs -d '\\n' md5sum");
    }
    std::string SourceSums() {
        std::istringstream names(KeptFiles());
        std::string list, name;
        while (std::getline(names, name)) list += name + "\n";
        return Capture("cd " + dir_ + "/t && printf '%s' '" + list + "' | LC_ALL=C sort | xargs -d '\\n' md5sum");
    }
    void ExpectClean(const std::string& image) { fat_test_tools::ExpectFsckClean(image); }

    static PartitionInfo Region(Fdisk::SimpleDisk* disk, uint64_t sectors) {
        PartitionInfo info;
        info.disk = disk;
        info.sectorSize = 512;
        info.sectorCount = sectors;
        info.candidateKinds = (1u << 12) | (1u << 13);
        return info;
    }

    // Runs the callback over the image through a snapshot; the chosen
    // first clusters come back.
    Common::Error Select(const std::string& image, FileCallback* callback, Bitmap* chosen, Bitmap* used = nullptr) {
        Fdisk::ImageDisk disk;
        EXPECT_TRUE(disk.Open(image, true, 512).IsEmpty());
        resizer_test::PlainSnapshot snapshot(&disk);
        PartitionInfo source = Region(&snapshot, snapshot.GetLastSector() + 1);
        ResizeRequest request;
        request.flags = kReqDetect | kReqRead | kReqFileCallback;
        request.source = &source;
        request.fileCallback = callback;
        request.fileCallbackValue = 0x5EED;
        request.filterOrBlocks = chosen;
        request.bitmap = used;
        return RunRequest(request);
    }

    std::string dir_;
};

struct Kind {
    const char* what;
    const char* options;
    uint64_t kib;
};

const Kind kKinds[] = {
    {"FAT12, 2-sector clusters", "-F 12 -s 2", 2000},
    {"FAT16, 4-sector clusters", "-F 16 -s 4", 20000},
    {"FAT32, 1-sector clusters", "-F 32 -s 1", 40000},
};

// Each answer once: the callback sees what lies under a directory it chose
// to look into and nothing under one taken whole or taken alone; the
// chosen first clusters are exactly those of the kept objects in mshowfat,
// and the used clusters handed out are exactly their chains'.
// The selection then rules a copy onto another image.
TEST_F(FatSelectTest, ChosenFilesAloneReachTheCopy) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        const std::string image = MakeVolume(k.options, k.kib);
        const auto chains = fat_test_tools::MtoolsChains(image);
        TableCallback callback(Answers());
        Bitmap chosen, used;
        Common::Error error = Select(image, &callback, &chosen, &used);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);

        std::set<std::string> asked;
        for (const auto& [path, seen] : callback.asked) asked.insert(path);
        const std::set<std::string> expectedAsked = {
            "/A long name.txt", "/All", "/DROP.BIN", "/Look", "/Look/none.bin", "/Look2", "/Look2/e.txt", "/Pick",
            "/Pick/one.bin",
            "/Shallow", "/Sub", "/Sub/leave.dat", "/Sub/take.dat", "/empty.txt", "/keep.bin"};
        EXPECT_EQ(asked, expectedAsked);

        std::set<uint32_t> expectedBits, bits, expectedUsed, usedBits;
        for (const std::string& path : KeptObjects()) {
            // mdir names the long-named file by its long name.
            auto it = chains.find(path);
            ASSERT_NE(it, chains.end()) << path;
            ASSERT_FALSE(it->second.empty()) << path;
            expectedBits.insert(it->second[0]);
            expectedUsed.insert(it->second.begin(), it->second.end());
        }
        // A FAT32 root directory is a chain like the others.
        const std::vector<uint32_t> root = fat_test_tools::MtoolsRootChain(image);
        if (!root.empty()) expectedBits.insert(root[0]);
        expectedUsed.insert(root.begin(), root.end());
        for (uint32_t b = 0; b < chosen.Bits(); ++b)
            if (chosen.Test(b)) bits.insert(b);
        EXPECT_EQ(bits, expectedBits);
        // The used clusters handed out are the chosen chains' alone.
        for (uint32_t b = 0; b < used.Bits(); ++b)
            if (used.Test(b)) usedBits.insert(b);
        EXPECT_EQ(usedBits, expectedUsed);

        // The copy: only the chosen files, each with its bytes.
        const std::string target = dir_ + "/o.img";
        ASSERT_EQ(Shell("rm -f " + target + " && truncate -s " + std::to_string(k.kib * 1024) + " " + target), 0);
        {
            Fdisk::ImageDisk disk, other;
            ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
            ASSERT_TRUE(other.Open(target, false, 512).IsEmpty());
            PartitionInfo source = Region(&disk, k.kib * 2);
            PartitionInfo destination = Region(&other, k.kib * 2);
            OperationParameters params;
            params.fs = std::string(k.options).find("32") != std::string::npos ? 13 : 12;
            ResizeRequest request;
            request.flags = 0x518 | kReqFileFilter;
            request.params = &params;
            request.source = &source;
            request.destination = &destination;
            request.filterOrBlocks = &chosen;
            error = RunRequest(request);
            ASSERT_TRUE(error.IsEmpty()) << Text(error);
        }
        ExpectClean(target);
        EXPECT_EQ(Taken(target), SourceSums());
        // The empty directory taken alone stays; the one looked into whose
        // only file, an empty one, was chosen stays with it.
        const std::string listing = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + target + " ::");
        EXPECT_NE(listing.find("::/Shallow/"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("::/Look/"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("Shallow/s.bin"), std::string::npos) << listing;
        EXPECT_NE(listing.find("::/Look2/e.txt"), std::string::npos) << listing;
    }
}

// The whole image copied as it is, then the final fix-up with the
// selection: the entries left out are deleted and their clusters freed.
TEST_F(FatSelectTest, FinalFixUpDeletesWhatWasLeftOut) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        const std::string image = MakeVolume(k.options, k.kib);
        TableCallback callback(Answers());
        Bitmap chosen;
        Common::Error error = Select(image, &callback, &chosen);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
        const std::string copy = dir_ + "/c.img";
        ASSERT_EQ(Shell("cp " + image + " " + copy), 0);
        {
            Fdisk::ImageDisk disk;
            ASSERT_TRUE(disk.Open(copy, false, 512).IsEmpty());
            PartitionInfo record = Region(&disk, k.kib * 2);
            OperationParameters params;
            params.doNotFixGeometry = 1;
            ResizeRequest request;
            request.flags = kReqDetect | kReqFinalize | kReqFileFilter;
            request.params = &params;
            request.source = &record;
            request.filterOrBlocks = &chosen;
            error = RunRequest(request);
            ASSERT_TRUE(error.IsEmpty()) << Text(error);
        }
        ExpectClean(copy);
        EXPECT_EQ(Taken(copy), SourceSums());
    }
}

// Block maps under a selection: the map holds the chosen chains' first
// clusters alone, and a second save over it finds exactly the clusters of
// the chosen files and of the chosen directories it read unchanged (as
// mshowfat lists them).
TEST_F(FatSelectTest, BlockMapsKeepTheChosen) {
    const std::string image = MakeVolume("-F 16 -s 2", 20000);
    const auto chains = fat_test_tools::MtoolsChains(image);
    Bitmap map, unchanged;
    SectorBuffer digests;
    auto save = [&]() {
        Fdisk::ImageDisk disk;
        EXPECT_TRUE(disk.Open(image, true, 512).IsEmpty());
        resizer_test::PlainSnapshot snapshot(&disk);
        PartitionInfo source = Region(&snapshot, snapshot.GetLastSector() + 1);
        TableCallback callback(Answers());
        Bitmap chosen;
        ResizeRequest request;
        request.flags = kReqDetect | kReqRead | kReqFileCallback | kReqBlockMaps;
        request.source = &source;
        request.fileCallback = &callback;
        request.filterOrBlocks = &chosen;
        request.blockMap = &map;
        request.blockMapBuffer = &digests;
        request.unchangedMap = &unchanged;
        Common::Error error = RunRequest(request);
        EXPECT_TRUE(error.IsEmpty()) << Text(error);
    };
    auto bitsOf = [](const Bitmap& bits) {
        std::set<uint32_t> out;
        for (uint32_t b = 0; b < bits.Bits(); ++b)
            if (bits.Test(b)) out.insert(b);
        return out;
    };
    std::set<uint32_t> firsts, all;
    for (const std::string& path : KeptObjects()) {
        // A directory taken without its contents is not read, so it has no
        // record: a save always takes it again.
        if (path == "/Shallow") continue;
        auto it = chains.find(path);
        ASSERT_NE(it, chains.end()) << path;
        firsts.insert(it->second[0]);
        all.insert(it->second.begin(), it->second.end());
    }
    save();
    EXPECT_EQ(bitsOf(map), firsts);
    EXPECT_TRUE(bitsOf(unchanged).empty());
    save();
    EXPECT_EQ(bitsOf(map), firsts);
    EXPECT_EQ(bitsOf(unchanged), all);
}

// What the callback is shown of an entry: long and short names, the
// path, size, the clusters it takes, kind, attributes, the write time and
// the entry's place; a lower-case 8.3 name comes out lower-case.  An
// answer above the known ones cancels.
TEST_F(FatSelectTest, CallbackSeesTheEntry) {
    const std::string image = MakeVolume("-F 16 -s 4", 20000);
    TableCallback callback({{"/All", kTakeAndAsk}, {"/All/Inner", kTakeAndAsk}});
    Bitmap chosen;
    Common::Error error = Select(image, &callback, &chosen);
    ASSERT_TRUE(error.IsEmpty()) << Text(error);

    const TableCallback::Seen& named = callback.asked["/A long name.txt"];
    EXPECT_EQ(named.name, "A long name.txt");
    EXPECT_EQ(named.shortName, "ALONGN~1.TXT");
    EXPECT_EQ(named.size, 70u);
    EXPECT_EQ(named.allocated, 2048u);
    EXPECT_EQ(named.kind, 0u);
    EXPECT_EQ(named.value, 0x5EEDu);

    const TableCallback::Seen& keep = callback.asked["/keep.bin"];
    EXPECT_EQ(keep.name, "keep.bin");
    EXPECT_EQ(keep.shortName, "");
    EXPECT_EQ(keep.size, 3000u);
    EXPECT_EQ(keep.allocated, 4096u);
    const std::string mtime = Capture("date -d '2021-06-15 10:20:30' +%s");
    EXPECT_EQ(keep.written, int64_t(std::stoll(mtime)) * 1000);

    const TableCallback::Seen& drop = callback.asked["/DROP.BIN"];
    EXPECT_TRUE(drop.hidden);
    EXPECT_EQ(drop.attributes & 0x02, 0x02u);
    EXPECT_EQ(callback.asked["/Sub"].kind, 128u);
    EXPECT_EQ(callback.asked["/All/Inner/deep.bin"].size, 9000u);
    // The entry's byte position: the fixed root follows the FATs.
    const std::string found = Capture("od -A d -t c -w32 " + image + " | grep -m1 'D   R   O   P' | cut -d' ' -f1");
    EXPECT_EQ(drop.position, uint64_t(std::stoull(found)));

    TableCallback cancelling({{"/Sub", 5}});
    Bitmap none;
    error = Select(image, &cancelling, &none);
    EXPECT_EQ(error.GetCode(), uint32_t(kErrCancelled)) << Text(error);
}

}  // namespace fat_select_tests
