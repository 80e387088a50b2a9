// The place browser on a real disk image: partitions made by sfdisk and
// mkfs.fat, opened as the command interface's emulated computer, judged by
// mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "file/file_object.h"
#include "operations/place_browser.h"
#include "os_inspection/partition_fs.h"
#include "processor/log.h"
#include "processor/message_format.h"
#include "support/catalog_fixture.h"

#ifndef OPERATIONS_SCRIPT_DIR
#error "OPERATIONS_SCRIPT_DIR names the fixture scripts"
#endif

namespace {

using namespace DaProcessor;

constexpr int32_t kCmdOpenEmulated = 85;
constexpr int32_t kQueryError = 163;

// Runs the command through the shell and returns what it wrote to standard output. If the pipe
// cannot be opened the result is empty.
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // The prefix makes a failed script visible to callers that parse the text: reading a
        // number from "FAILED: ..." fails at the first letter, so SetUp ends with no start sectors
        // and its count check stops the test.
        if (pclose(pipe) != 0) out = "FAILED: " + out;
    }
    return out;
}

// Keeps only the low byte of each UTF-16 unit, which is exact for the ASCII names and labels
// compared here and would garble others. A null pointer gives an empty string.
std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(char(*text));
    return out;
}

// The root's entries by their long names, sorted.
std::vector<std::string> Listing(rio_dir& root) {
    std::vector<std::string> names;
    std::unique_ptr<i_dir::iterator> it(root.iterate_all());
    // The walk ends at the first entry that reports an error or has no name, so a broken directory
    // shows up as a shorter list.
    for (; it && it->ok() && it->name(); it->next()) {
        std::string name = Narrow(it->name());
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own image in its own temporary directory. The engine's state belongs to the
// process, though, so TearDown has to close and reset it before another test opens a different
// image.
class PlaceImage : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Processor::InstallFormats();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/wzt-place-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        image_ = dir_ + "/disk.img";
        // The script prints pairs of partition number and start sector. The numbers become the
        // keys by which the tests name partitions.
        std::istringstream starts(Capture("bash " OPERATIONS_SCRIPT_DIR "/make_kvt_disk.sh " + image_));
        int number = 0;
        uint64_t start = 0;
        while (starts >> number >> start) starts_[number] = start;
        ASSERT_EQ(starts_.size(), 5u);

        DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        ASSERT_TRUE(source->AddImage(image_, false, 512).IsEmpty());
        // The command takes its argument as a 64-bit integer, so the source travels as a raw
        // pointer. After release() the test no longer frees it.
        DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApi::DaApiQuery(kQueryError), 0u);
        DaApi::DaApiRefreshState();
    }
    void TearDown() override {
        // The cached file systems are released while the interface is still open, before the close
        // and the reset take the engine away.
        EXPECT_TRUE(qzv::release_cached_partition_file_systems(nullptr).IsEmpty());
        DaApi::DaApiClose();
        DaApi::DaApiResetProcessState();
        Capture("rm -rf " + dir_);
    }

    // The id of the partition with that number on the image.
    uint32_t IdOf(int number) {
        // Partitions are matched by start sector on the first disk, the single image that was
        // added. 0 means that nothing matched, which is why the test checks the ids it depends on
        // against 0.
        Engine::Disk* d = Engine::NextDisk(nullptr);
        for (Engine::Holder* h = d ? d->holders.First() : nullptr; h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && h->start == starts_[number]) return uint32_t(h->GetId());
        return 0;
    }
    // mtools addresses a file system inside an image by a byte offset after "@@", so the start
    // sector is multiplied by 512: sector 2048 would become 1048576. Error output is dropped,
    // leaving only the listing to parse.
    std::string Mtools(const std::string& command, int number) {
        return Capture("MTOOLS_SKIP_CHECK=1 " + command + " -i " + image_ + "@@" +
                       std::to_string(starts_[number] * 512) + " 2>/dev/null");
    }

    std::string dir_, image_;
    std::map<int, uint64_t> starts_;
};

TEST_F(PlaceImage, FindsTheFirstHiddenPartitionAndReadsItsRootAsMtoolsDoes) {
    const uint32_t hidden = IdOf(2), later = IdOf(6);
    ASSERT_NE(hidden, 0u);
    ASSERT_NE(later, 0u);

    // A selection of the caller's: the first decoy partition.
    DaApi::DaApiCommand64(74, IdOf(1));
    // Taken after the decoy is selected and before any browsing, so the later comparison shows
    // whether the browser put the selection back.
    const uint64_t computer = DaApi::DaApiQuery(48), disk = DaApi::DaApiQuery(61), holder = DaApi::DaApiQuery(73);
    ASSERT_NE(holder, 0u);

    PlaceBrowser browser;
    std::vector<uint32_t> listed;
    std::unique_ptr<Processor::Browser::Iterator> it = browser.CreateIterator();
    for (; it && it->IsValid(); it->Next())
        listed.push_back(Processor::QueryInterfaceAs<BackupPlace>(it->CurrentItem())->GetPartitionId());
    // Order counts as well as content: partition 2 comes before 6, and the decoys 1, 3 and 5 are
    // absent.
    EXPECT_EQ(listed, (std::vector<uint32_t>{hidden, later}));

    Processor::AutoRef<BackupPlace> place = FindKvtPlace();
    ASSERT_TRUE(place);
    EXPECT_EQ(place->GetPartitionId(), hidden);
    Processor::AutoRef<BackupPlace> first = FirstPlace();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetPartitionId(), hidden);
    EXPECT_TRUE(IsKvtPlace(later));
    EXPECT_FALSE(IsKvtPlace(IdOf(1)));   // "corvane kv"
    EXPECT_FALSE(IsKvtPlace(IdOf(3)));   // type 0x0C
    EXPECT_FALSE(IsKvtPlace(IdOf(5)));   // "BACKUP"

    rio_dir* root = place->GetRootDir();
    ASSERT_TRUE(root);
    // mdir -b lists "::/NAME" per entry.
    std::vector<std::string> expected;
    std::istringstream mdir(Mtools("mdir -b", 2));
    for (std::string line; std::getline(mdir, line);)
        if (line.rfind("::/", 0) == 0) expected.push_back(line.substr(3));
    std::sort(expected.begin(), expected.end());
    // Pinning the names literally keeps the next comparison from passing on two empty lists, as it
    // would if mdir had failed and the browser had found nothing.
    EXPECT_EQ(expected, (std::vector<std::string>{".meta", "7E2F0537_E793_4461_B7B6_73A47574E9C1"}));
    EXPECT_EQ(Listing(*root), expected);

    // A clone shares the opened file system.
    Processor::AutoRef<Processor::BrowserItem> clone = place->Clone();
    // The same pointer, not merely an equal listing, shows that the clone did not open the
    // partition a second time.
    EXPECT_EQ(Processor::QueryInterfaceAs<BackupPlace>(clone)->GetRootDir(), root);

    // Looking changed nothing of the caller's selection.
    EXPECT_EQ(DaApi::DaApiQuery(48), computer);
    EXPECT_EQ(DaApi::DaApiQuery(61), disk);
    EXPECT_EQ(DaApi::DaApiQuery(73), holder);

    // Selecting the place does change it, to the hidden partition.
    EXPECT_TRUE(place->SelectPlacePartition());
    EXPECT_EQ(uint32_t(DaApi::DaApiQuery(74)), hidden);
    // The label reaches the interface without FAT's padding blanks.
    Processor::String label;
    DaVolumeLabel(label);
    // A FAT label field holds 11 characters and this label has 10, so one padding blank is stored
    // and must be gone here.
    EXPECT_EQ(Narrow(label.c_str()), "CORVANE KV");
    EXPECT_NE(Mtools("mlabel -s", 2).find("Volume label is CORVANE KV"), std::string::npos);
}

}  // namespace
