// The engine-backed inspection view and the offline boot restore on sfdisk
// images opened as an emulated computer through the command interface: the
// hidden partition deleted by the command interface's road leaves the boot
// files and hives byte for byte as they were; a deleted logical partition
// renumbers the boot.ini lines that name later ones; the caller's selection
// survives; a disk of 4096-byte sectors is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log_text.h"
#include "da_api/da_api.h"
#include "da_api/operation/da_boot_restore.h"
#include "da_api/state/da_pending.h"
#include "da_api/seams/inspection_seam.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "image_support.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/inspection_state.h"
#include "os_inspection/offline_restore.h"
#include "os_inspection/partition_fs.h"
#include "support/catalog_fixture.h"
#include "support/file_bytes.h"

namespace {

using namespace OsInspectionTest;
using namespace qzv;

constexpr int32_t kCmdOpenEmulated = 85;
constexpr uint64_t kSystemStart = 2048;

std::vector<std::pair<uint32_t, uint32_t>>& Logged() {   // (level, code)
    static std::vector<std::pair<uint32_t, uint32_t>> logged;
    return logged;
}
void OnError(uint32_t level, const Common::Error& error) { Logged().push_back({level, error.GetCode()}); }

std::string ReadHostFile(const std::string& path) { return Testing::ReadFileBytes<std::string>(path); }

uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}
uint32_t Le16(const std::string& bytes, size_t at) { return uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8); }

// The watcher of a commit that runs the offline boot restore over every
// computer (the road's own watcher collects only what the records name).
// Like the road's watcher it takes the snapshot on the layout before the
// pending commands (undone for it, then redone).
struct WholeMachineRestore : DaApi::DaApiBootRestore {
    Common::Error BeforeCommit() override {
        DaApi::DaApiCommand64(154, 0);
        DaApi::DaApiUndoRedo(false, true, 0);
        DaApi::DaApiCommand64(190, 1);
        std::unique_ptr<computers_workspace> workspace = create_live_computers_workspace();
        Common::Error error = restore.BeforeNothing(*workspace);
        DaApi::DaApiUndoRedo(true, true, 0);
        DaApi::DaApiCommand64(190, 1);
        return error;
    }
    Common::Error AfterCommit() override {
        std::unique_ptr<computers_workspace> workspace = create_live_computers_workspace();
        return restore.AfterAll(*workspace);
    }
    boot_restore_impl restore;
};

const char* const kKeptFiles[] = {"boot.ini", "Boot/BCD", "WINDOWS/system32/config/SYSTEM",
                                  "WINDOWS/system32/config/SOFTWARE"};

class EngineRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kernels_ = MakeTempDir();
        ASSERT_EQ(RunShell(ScriptDir() + "/make_kernels.sh " + kernels_ + " >/dev/null"), 0);
    }
    static void TearDownTestSuite() { RunShell("rm -rf " + kernels_); }

    void SetUp() override {
        Testing::EnsureProductCatalog();
        previousHooks_ = Common::SetLogHooks({&OnError, nullptr, nullptr});
        Logged().clear();
        reset_inspection_state();
        connect_os_inspection();
        dir_ = MakeTempDir();
        image_ = dir_ + "/disk.img";
    }
    void TearDown() override {
        EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
        DaApi::DaApiClose();
        DaApi::DaApiResetProcessState();
        ResetInspectionSeam();
        Common::SetLogHooks(previousHooks_);
        RunShell("rm -rf " + dir_);
    }

    void MakeDisk(const std::string& kind = "plain") {
        ASSERT_EQ(RunShell(ScriptDir() + "/make_road_disk.sh " + image_ + " " + kernels_ + " " + kind), 0);
    }
    void OpenComputer(const std::vector<std::string>& images, uint32_t sectorSize = 512,
                      const std::function<void(Engine::ImageEmulationSource&)>& prepare = {}) {
        DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        for (const std::string& image : images) ASSERT_TRUE(source->AddImage(image, false, sectorSize).IsEmpty());
        if (prepare) prepare(*source);
        DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
        DaApi::DaApiRefreshState();
    }
    // The id of the partition starting at `start` on the disk at `position`.
    uint64_t PartitionAt(uint64_t start, int position = 0) {
        Engine::Disk* d = Engine::NextDisk(nullptr);
        for (int i = 0; d && i < position; ++i) d = Engine::NextDisk(d);
        for (Engine::Holder* h = d ? d->holders.First() : nullptr; h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && h->start == start) return h->GetId();
        return 0;
    }
    // The command interface's hidden-partition road, then its commit with
    // the boot-record restore.
    void DeleteByTheRoad(uint64_t partition) {
        DaApi::DaApiCommand64(190, 0);
        DaApi::DaApiCommand64(74, partition);
        ASSERT_EQ(DaApi::DaApiCommand64(164, 1), 1u);
        DaApi::DaApiCommand64(16, 0);
        ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
        DaApi::DaApiCommand64(190, 1);
        ASSERT_TRUE(DaApi::run_da_api_boot_restore().IsEmpty());
        ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
        EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    }

    // The sha256 of a file of the system partition, taken out with mcopy.
    std::string Extract(const std::string& image, const std::string& path) {
        const std::string out = dir_ + "/extract";
        RunShell("rm -f " + out);
        if (RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + "@@" + std::to_string(kSystemStart * 512) + " '::/" +
                     path + "' " + out) != 0)
            return "missing";
        return Capture("sha256sum " + out + " | cut -c1-64");
    }
    std::string Mtype(const std::string& image, const std::string& path) {
        return Capture("MTOOLS_SKIP_CHECK=1 mtype -i " + image + "@@" + std::to_string(kSystemStart * 512) + " '::/" +
                       path + "'");
    }
    // Byte offsets (from 0) where the two images differ, as cmp -l lists them.
    std::vector<uint64_t> Differences(const std::string& a, const std::string& b) {
        std::vector<uint64_t> offsets;
        std::istringstream lines(Capture("cmp -l " + a + " " + b + " || true"));
        uint64_t position = 0;
        std::string rest;
        while (lines >> position) {
            std::getline(lines, rest);
            offsets.push_back(position - 1);
        }
        return offsets;
    }
    // The byte offset of the first cluster of a file of the system partition
    // (from mshowfat and the boot sector).
    uint64_t FirstClusterOffset(const std::string& image, const std::string& path) {
        const std::string boot = ReadHostFile(image).substr(kSystemStart * 512, 512);
        const uint32_t perCluster = uint8_t(boot[13]);
        const uint32_t reserved = Le16(boot, 14), fats = uint8_t(boot[16]), fatSize = Le32(boot, 36);
        const std::string shown = Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + "@@" +
                                          std::to_string(kSystemStart * 512) + " '::/" + path + "'");
        const size_t open = shown.find('<');
        EXPECT_NE(open, std::string::npos) << shown;
        const uint64_t cluster = std::stoull(shown.substr(open + 1));
        const uint64_t sector = kSystemStart + reserved + uint64_t(fats) * fatSize + (cluster - 2) * perCluster;
        return sector * 512;
    }
    // The byte range of the system partition's WINDOWS\bootstat.dat.
    uint64_t BootStatusOffset(const std::string& image) { return FirstClusterOffset(image, "WINDOWS/bootstat.dat"); }

    void DeleteTheHiddenPartition(bool wholeMachine);

    static std::string kernels_;
    std::string dir_, image_;
    Common::LogHooks previousHooks_{};
};
std::string EngineRoad::kernels_;


// The hidden partition deleted by the road, committed once through the
// road's own boot-record restore and once with the restore run over the whole
// machine (which then marks the installation's boot status entry).
void EngineRoad::DeleteTheHiddenPartition(bool wholeMachine) {
    MakeDisk();
    const std::string before = dir_ + "/before.img";
    ASSERT_EQ(RunShell("cp " + image_ + " " + before), 0);
    std::vector<std::string> sums;
    for (const char* path : kKeptFiles) sums.push_back(Extract(image_, path));
    const uint64_t bootStatus = BootStatusOffset(image_);
    // The file's directory entry (its time of change is set by the write).
    const uint64_t bootStatusEntry = ReadHostFile(image_).find("BOOTSTATDAT");
    ASSERT_NE(bootStatusEntry, std::string::npos);

    OpenComputer({image_});
    const uint64_t hidden = PartitionAt(118784);
    ASSERT_NE(hidden, 0u);
    if (wholeMachine) {
        DaApi::DaApiCommand64(190, 0);
        DaApi::DaApiCommand64(74, hidden);
        ASSERT_EQ(DaApi::DaApiCommand64(164, 1), 1u);
        DaApi::DaApiCommand64(16, 0);
        DaApi::DaApiCommand64(190, 1);
        WholeMachineRestore watcher;
        ASSERT_TRUE(DaApi::DaApiCommit(&watcher).IsEmpty());
        ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
        EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    } else {
        DeleteByTheRoad(hidden);
    }
    DaApi::DaApiClose();

    for (size_t i = 0; i < sums.size(); ++i) {
        EXPECT_EQ(sums[i].size(), 65u) << kKeptFiles[i];   // the sum and its line end
        EXPECT_EQ(Extract(image_, kKeptFiles[i]), sums[i]) << kKeptFiles[i];
    }
    // Only the partition table and the boot status entry changed.
    const std::vector<uint64_t> changed = Differences(before, image_);
    EXPECT_FALSE(changed.empty());
    bool statusWritten = false;
    for (uint64_t offset : changed) {
        const bool table = offset >= 446 && offset < 510;
        const bool status = offset == bootStatus + 10 || offset == bootStatus + 11;
        const bool entry = offset >= bootStatusEntry && offset < bootStatusEntry + 32;
        statusWritten = statusWritten || status;
        EXPECT_TRUE(table || status || entry) << "byte " << offset << " changed";
    }
    if (wholeMachine) EXPECT_TRUE(statusWritten) << "the installation's boot status entry was not marked";
    EXPECT_EQ(Capture("sfdisk -d " + image_ + " | grep -c 'type='"), "3\n");
    EXPECT_EQ(RunShell("dd if=" + image_ + " of=" + dir_ + "/sys.img bs=512 skip=2048 count=70000 status=none && "
                       "/usr/sbin/fsck.fat -n " + dir_ + "/sys.img >/dev/null"),
              0);
}

TEST_F(EngineRoad, DeletingTheHiddenPartitionByTheRoadKeepsBootFilesAndHives) { DeleteTheHiddenPartition(false); }
TEST_F(EngineRoad, RestoreOverTheWholeMachineKeepsBootFilesAndHives) { DeleteTheHiddenPartition(true); }

// The first of three logical partitions deleted: the boot.ini lines that
// name the later two follow them to their new numbers (a rewritten line
// carries the entry's path as the parser keeps it, in lower case); options,
// the other lines, the attributes, the boot store and the hives stay.
TEST_F(EngineRoad, DeletingTheFirstLogicalRenumbersLaterBootIniLines) {
    MakeDisk("logicals");
    const std::string attributes =
        Capture("MTOOLS_SKIP_CHECK=1 mattrib -i " + image_ + "@@" + std::to_string(kSystemStart * 512) + " ::/boot.ini");
    EXPECT_NE(attributes.find("SHR"), std::string::npos) << attributes;
    std::vector<std::string> sums;
    for (const char* path : kKeptFiles) sums.push_back(Extract(image_, path));
    OpenComputer({image_});
    const uint64_t first = PartitionAt(75776);
    ASSERT_NE(first, 0u);
    DaApi::DaApiCommand64(190, 0);
    DaApi::DaApiCommand64(74, first);
    DaApi::DaApiCommand64(16, 0);
    DaApi::DaApiCommand64(190, 1);
    WholeMachineRestore watcher;
    ASSERT_TRUE(DaApi::DaApiCommit(&watcher).IsEmpty());
    ASSERT_EQ(DaApi::DaApiQuery(163), 0u);
    EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    DaApi::DaApiClose();

    EXPECT_EQ(Mtype(image_, "boot.ini"),
              "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
              "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows XP\" /fastdetect\r\n"
              "multi(0)disk(0)rdisk(0)partition(2)\\linux=\"Linux loader\" /noexecute=optin\r\n"
              "multi(0)disk(0)rdisk(0)partition(3)\\kv=\"Backup\" /fastdetect /sos\r\n");
    EXPECT_EQ(attributes, Capture("MTOOLS_SKIP_CHECK=1 mattrib -i " + image_ + "@@" +
                                  std::to_string(kSystemStart * 512) + " ::/boot.ini"));
    for (size_t i = 1; i < sums.size(); ++i) EXPECT_EQ(Extract(image_, kKeptFiles[i]), sums[i]) << kKeptFiles[i];
    EXPECT_EQ(RunShell("dd if=" + image_ + " of=" + dir_ + "/sys.img bs=512 skip=2048 count=70000 status=none && "
                       "/usr/sbin/fsck.fat -n " + dir_ + "/sys.img >/dev/null"),
              0);
}

// The disk refuses the write of the repaired boot.ini: the commit fails with
// the write error (the restore reads what the volume's dismount reports)
// rather than succeeding over the old lines still on the disk.
TEST_F(EngineRoad, ARefusedBootIniWriteFailsTheCommit) {
    MakeDisk("logicals");
    const std::string before = Mtype(image_, "boot.ini");
    const uint64_t bootIni = FirstClusterOffset(image_, "boot.ini") / 512;
    constexpr uint32_t kWrite = 3;
    OpenComputer({image_}, 512, [&](Engine::ImageEmulationSource& source) { source.FailIo(1, kWrite, bootIni, 1); });
    const uint64_t first = PartitionAt(75776);
    ASSERT_NE(first, 0u);
    DaApi::DaApiCommand64(190, 0);
    DaApi::DaApiCommand64(74, first);
    DaApi::DaApiCommand64(16, 0);
    DaApi::DaApiCommand64(190, 1);
    WholeMachineRestore watcher;
    EXPECT_EQ(DaApi::DaApiCommit(&watcher).GetCode(), Common::kErrorWriteFailed);
    Common::DropError(release_cached_partition_file_systems(nullptr));   // the sector still refuses
    DaApi::DaApiClose();
    EXPECT_EQ(Mtype(image_, "boot.ini"), before);
    EXPECT_EQ(Capture("sfdisk -d " + image_ + " | grep -c 'type='"), "4\n") << "the table write itself went through";
}

// The caller's selection comes back exactly although the queries between
// saving and restoring it ended on another disk.
TEST_F(EngineRoad, SelectionSurvivesQueriesEndingOnAnotherDisk) {
    const std::string second = dir_ + "/second.img";
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + image_ + " FIRST 2048 32768"), 0);
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + second + " SECOND 2048 32768"), 0);
    OpenComputer({image_, second});
    const uint64_t onSecond = PartitionAt(2048, 1);
    ASSERT_NE(onSecond, 0u);
    DaApi::DaApiCommand64(74, onSecond);
    DaApi::DaApiCommand64(182, 3);
    DaApi::DaApiCommand64(185, 1);
    const uint64_t disk = DaApi::DaApiQuery(61), computer = DaApi::DaApiQuery(48);

    std::unique_ptr<computers_workspace> workspace = create_live_computers_workspace();
    workspace->SaveSelection();
    // Every disk walked; the walk ends on the first disk's partition (at the
    // same start sector as the saved one).
    std::unique_ptr<computer_iterator> computers = workspace->CreateComputerIterator();
    ASSERT_TRUE(computers->IsValid());
    std::unique_ptr<disk_iterator> disks = computers->Get()->CreateDiskIterator();
    int seen = 0;
    for (; disks->IsValid(); disks->Next(), ++seen) EXPECT_EQ(disks->Get()->GetSectorCount(), 40960u);
    EXPECT_EQ(seen, 2);
    std::unique_ptr<partition_info> onFirst = da1_creator().CreatePartitionInfo(PartitionAt(2048, 0));
    EXPECT_EQ(onFirst->GetStart(), 2048u);
    EXPECT_EQ(onFirst->GetNumber(2), 1);
    ASSERT_NE(DaApi::DaApiQuery(61), disk);
    workspace->RestoreSelection();

    EXPECT_EQ(DaApi::DaApiQuery(74), onSecond);
    EXPECT_EQ(DaApi::DaApiQuery(61), disk);
    EXPECT_EQ(DaApi::DaApiQuery(48), computer);
    EXPECT_EQ(DaApi::DaApiQuery(182), 3u);
    EXPECT_EQ(DaApi::DaApiQuery(185), 1u);
    EXPECT_EQ(DaApi::DaApiQuery(190), 1u);
}

// A disk that does not count in 512-byte sectors: the restore passes it by,
// the refusal is logged once, the image stays as it was.
TEST_F(EngineRoad, DiskOfOtherSectorSizeIsSkippedAndUnchanged) {
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + image_ + " BIG 256 2048 4096"), 0);
    const std::string before = ReadHostFile(image_);
    OpenComputer({image_}, 4096);
    const uint64_t partition = PartitionAt(256);
    ASSERT_NE(partition, 0u);
    DaApi::DaApiCommand64(190, 0);
    DaApi::DaApiCommand64(74, partition);
    DaApi::DaApiCommand64(100, 0x0C);
    DaApi::DaApiCommand64(190, 1);
    Logged().clear();
    WholeMachineRestore watcher;
    ASSERT_TRUE(DaApi::DaApiCommit(&watcher).IsEmpty());
    EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    DaApi::DaApiClose();
    size_t refusals = 0;
    for (const auto& entry : Logged())
        if (entry.second == kErrorSectorSizeUnsupported) ++refusals;
    EXPECT_EQ(refusals, 1u);
    // Only the table entry was written.
    const std::string after = ReadHostFile(image_);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_NE(after[446 + 4], before[446 + 4]);
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != before[i]) EXPECT_TRUE(i >= 446 && i < 462) << "byte " << i << " changed";
}

// A range of a sector interface refuses what reaches past its end.
TEST_F(EngineRoad, SimpleDiskRangeRefusesPastItsEnd) {
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + image_ + " RANGE 2048 32768"), 0);
    OpenComputer({image_});
    std::unique_ptr<partition_info> partition = da1_creator().CreatePartitionInfo(PartitionAt(2048));
    std::unique_ptr<disk_info> disk = partition->GetDisk();
    std::unique_ptr<Fdisk::SimpleDisk> whole = disk->CreateSimpleDisk();
    ASSERT_TRUE(whole);
    simple_disk range(whole.get(), 100, 2048);
    std::vector<uint8_t> buffer(2 * 512);
    EXPECT_FALSE(range.Io(kRead, 99, buffer.data(), 2).IsEmpty());
    EXPECT_TRUE(range.Io(kRead, 99, buffer.data(), 1).IsEmpty());
    EXPECT_TRUE(range.Io(kRead, 0, buffer.data(), 1).IsEmpty());
    EXPECT_EQ(buffer[510], 0x55);
    EXPECT_EQ(buffer[511], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer[43]), 5), "RANGE");
}

}  // namespace
