// Partition file-system access over disk images made by sfdisk and mkfs.fat,
// opened as an emulated computer through the command interface and checked
// against mtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log_text.h"
#include "da_api/da_api.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/emulated.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "engine/locks.h"
#include "fsdriver/probe.h"
#include "image_support.h"
#include "os_inspection/partition_fs.h"
#include "support/catalog_fixture.h"

namespace {

using namespace OsInspectionTest;
using namespace qzv;

constexpr int32_t kCmdOpenEmulated = 85;
constexpr int32_t kQueryError = 163;

struct LoggedError {
    uint32_t level;
    uint32_t code;
    std::string text;
};

std::vector<LoggedError>& Logged() {
    static std::vector<LoggedError> logged;
    return logged;
}

void OnError(uint32_t level, const Common::Error& error) {
    std::string text;
    for (char16_t c : error.GetText()) text.push_back(char(c));
    Logged().push_back({level, error.GetCode(), text});
}

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(char(*text));
    return out;
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string Label(rio_dir& root) {
    char16_t label[64] = {};
    root.volume_label(label, 64);
    return Trim(Narrow(label));
}

// The root's entries as `mdir -b` names them: folders end in '/'.
std::vector<std::string> Listing(rio_dir& root) {
    std::vector<std::string> names;
    std::unique_ptr<i_dir::iterator> it(root.iterate_all());
    for (; it && it->ok() && it->name(); it->next()) {
        std::string name = Narrow(it->name());
        if (name == "." || name == "..") continue;
        if (it->kind() == 128) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PartitionFsImage : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        previousHooks_ = Common::SetLogHooks({&OnError, nullptr, nullptr});
        Logged().clear();
        dir_ = MakeTempDir();
        image_ = dir_ + "/disk.img";
    }
    void TearDown() override {
        EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
        DaApi::DaApiClose();
        DaApi::DaApiResetProcessState();
        Common::SetLogHooks(previousHooks_);
        RunShell("rm -rf " + dir_);
    }

    void MakeImage(const std::string& label, uint64_t start, uint64_t sectors, uint32_t sectorSize = 512) {
        ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + image_ + " " + label + " " +
                           std::to_string(start) + " " + std::to_string(sectors) + " " + std::to_string(sectorSize)),
                  0);
    }

    // The images as the disks of an emulated computer (command 85).
    void OpenComputer(const std::vector<std::string>& images, uint32_t sectorSize = 512) {
        DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        for (const std::string& image : images) ASSERT_TRUE(source->AddImage(image, false, sectorSize).IsEmpty());
        source_ = source.get();
        DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApi::DaApiQuery(kQueryError), 0u);
        DaApi::DaApiRefreshState();
    }
    void OpenComputer(uint32_t sectorSize = 512) { OpenComputer({image_}, sectorSize); }

    // The id of the partition starting at `start` on the disk at `position`
    // (from 0); 0 when none.
    uint64_t PartitionAt(uint64_t start, int position = 0) {
        Engine::Disk* d = Engine::NextDisk(nullptr);
        for (int i = 0; d && i < position; ++i) d = Engine::NextDisk(d);
        for (Engine::Holder* h = d ? d->holders.First() : nullptr; h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && h->start == start) return h->GetId();
        return 0;
    }

    std::string Mtools(const std::string& command, uint64_t start, const std::string& image = "") {
        return Capture("MTOOLS_SKIP_CHECK=1 " + command + " -i " + (image.empty() ? image_ : image) + "@@" +
                       std::to_string(start * 512) + " 2>/dev/null");
    }
    // fsck.fat -n's verdict on the partition at `start` of `sectors`.
    int CheckFat(uint64_t start, uint64_t sectors) {
        return RunShell("dd if=" + image_ + " of=" + dir_ + "/part.img bs=512 skip=" + std::to_string(start) +
                        " count=" + std::to_string(sectors) + " status=none && /usr/sbin/fsck.fat -n " + dir_ +
                        "/part.img >/dev/null");
    }

    std::string dir_, image_;
    Engine::ImageEmulationSource* source_ = nullptr;
    Common::LogHooks previousHooks_{};
};

TEST_F(PartitionFsImage, FatInModeTwoReadsAsMtoolsDoes) {
    MakeImage("FIRST", 2048, 32768);
    OpenComputer();
    const uint64_t id = PartitionAt(2048);
    ASSERT_NE(id, 0u);

    std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeSystemViewOrDevice));
    ASSERT_TRUE(root);
    // mlabel -s prints " Volume label is FIRST".
    const std::string mlabel = Trim(Mtools("mlabel -s", 2048) + "");
    EXPECT_EQ("Volume label is " + Label(*root), mlabel.substr(mlabel.find('V')));
    std::vector<std::string> expected;
    for (size_t at = 0, end; (end = Mtools("mdir -b", 2048).find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = Mtools("mdir -b", 2048).substr(at, end - at);
        if (line.rfind("::/", 0) == 0) expected.push_back(line.substr(3));
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(Listing(*root), expected);
    EXPECT_EQ(cached_partition_file_system_count(), 1u);

    // The same partition and mode share the driver; another mode mounts anew.
    std::unique_ptr<rio_dir> again(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeSystemViewOrDevice));
    ASSERT_TRUE(again);
    EXPECT_EQ(cached_partition_file_system_count(), 1u);
    std::unique_ptr<rio_dir> driversOnly(open_partition_file_system(FsDriver::kFileSystemProbe, id, kFsModeDriversOnly));
    ASSERT_TRUE(driversOnly);
    EXPECT_EQ(Label(*driversOnly), "FIRST");
    EXPECT_EQ(cached_partition_file_system_count(), 2u);

    // The whole id names the partition: an id that only agrees in its low
    // half is unknown and leaves the cache alone.
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFatVolumeOpener, id | (uint64_t(1) << 32),
                                            kFsModeSystemViewOrDevice));
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFatVolumeOpener, 0, kFsModeSystemViewOrDevice));
    EXPECT_EQ(cached_partition_file_system_count(), 2u);
}

TEST_F(PartitionFsImage, ReplacedFatReadsItsNewLabelAfterTheRescan) {
    MakeImage("FIRST", 2048, 32768);
    OpenComputer();
    const uint64_t id = PartitionAt(2048);
    ASSERT_NE(id, 0u);
    {
        std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeSystemViewOrDevice));
        ASSERT_TRUE(root);
        EXPECT_EQ(Label(*root), "FIRST");
    }
    // Outside the engine the partition is deleted and a new FAT made in its
    // place with another label; the engine rescans.
    MakeImage("SECOND", 2048, 30000);
    ASSERT_EQ(Trim(Mtools("mlabel -s", 2048)).substr(Trim(Mtools("mlabel -s", 2048)).find('V')),
              "Volume label is SECOND");
    source_->SignalChange();
    DaApi::DaApiRefreshState();
    EXPECT_EQ(cached_partition_file_system_count(), 0u);
    const uint64_t newId = PartitionAt(2048);
    ASSERT_NE(newId, 0u);
    std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFatVolumeOpener, newId, kFsModeSystemViewOrDevice));
    ASSERT_TRUE(root);
    EXPECT_EQ(Label(*root), "SECOND");
    root.reset();
    EXPECT_EQ(CheckFat(2048, 30000), 0);
}

TEST_F(PartitionFsImage, ReleaseOfADiskFlushesItsDriversAndStopsHandingThemOut) {
    MakeImage("FIRST", 2048, 32768);
    const std::string second = dir_ + "/second.img";
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + second + " OTHER 4096 32768"), 0);
    OpenComputer({image_, second});
    const uint64_t id = PartitionAt(2048, 0);
    const uint64_t otherId = PartitionAt(4096, 1);
    ASSERT_NE(id, 0u);
    ASSERT_NE(otherId, 0u);
    std::unique_ptr<rio_dir> held(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    ASSERT_TRUE(held);
    std::unique_ptr<rio_dir> other(open_partition_file_system(FsDriver::kFatVolumeOpener, otherId, kFsModeDriversOnly));
    ASSERT_TRUE(other);
    EXPECT_EQ(Label(*other), "OTHER");
    EXPECT_EQ(cached_partition_file_system_count(), 2u);
    // A file written through the cached driver reaches the image on release.
    std::unique_ptr<rio_file> file(held->create_file(u"NEW.TXT", false, nullptr));
    ASSERT_TRUE(file) << std::hex << held->take_error().GetCode();
    uint32_t written = 0;
    file->write("fresh", 5, &written);
    ASSERT_TRUE(file->ok());
    Engine::Disk* first = Engine::NextDisk(nullptr);
    EXPECT_TRUE(release_cached_partition_file_systems(first).IsEmpty());
    EXPECT_EQ(cached_partition_file_system_count(), 1u);
    EXPECT_EQ(Mtools("mtype ::/NEW.TXT", 2048), "fresh");
    EXPECT_EQ(CheckFat(2048, 32768), 0);
    file.reset();
    // The directory still held reads on; the next open mounts anew.
    EXPECT_EQ(Label(*held), "FIRST");
    std::unique_ptr<rio_dir> fresh(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(cached_partition_file_system_count(), 2u);
    // The other disk's driver is still the one handed out.
    std::unique_ptr<rio_dir> otherAgain(open_partition_file_system(FsDriver::kFatVolumeOpener, otherId, kFsModeDriversOnly));
    ASSERT_TRUE(otherAgain);
    EXPECT_EQ(cached_partition_file_system_count(), 2u);
}

// The disk refuses the write-back of a file written through a cached
// driver: the release still drops the driver, and answers the failure
// instead of letting the file pass for written.
TEST_F(PartitionFsImage, ReleaseAnswersAWriteBackTheDiskRefused) {
    MakeImage("FIRST", 2048, 32768);
    OpenComputer();
    const uint64_t id = PartitionAt(2048);
    ASSERT_NE(id, 0u);
    std::unique_ptr<rio_dir> held(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    ASSERT_TRUE(held);
    std::unique_ptr<rio_file> file(held->create_file(u"NEW.TXT", false, nullptr));
    ASSERT_TRUE(file);
    uint32_t written = 0;
    file->write("fresh", 5, &written);
    ASSERT_TRUE(file->ok());
    file.reset();
    constexpr uint32_t kWrite = 3;
    source_->FailIo(1, kWrite, 2048, 32768);
    EXPECT_EQ(release_cached_partition_file_systems(nullptr).GetCode(), Common::kErrorWriteFailed);
    EXPECT_EQ(cached_partition_file_system_count(), 0u);
    held.reset();
    EXPECT_EQ(Mtools("mdir -b ::/NEW.TXT", 2048), "");
}

TEST_F(PartitionFsImage, VolumeOfThePartitionIsMountedThroughItsHandler) {
    MakeImage("FIRST", 2048, 32768);
    OpenComputer();
    Engine::Disk* disk = Engine::NextDisk(nullptr);
    Engine::Holder* partition = nullptr;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition()) partition = h;
    ASSERT_NE(partition, nullptr);
    // The volume the engine keeps for a partition it made: written freely.
    // It stands for a volume the raw-disk library holds open, whose lock
    // the platform may refuse.
    struct PlatformVolume : Engine::EmulatedVolHandler {
        using Engine::EmulatedVolHandler::EmulatedVolHandler;
        uint64_t GetVolumeHandle() const override { return 1; }
    };
    auto* handler = new PlatformVolume(static_cast<Engine::EmulatedComputer*>(disk->GetComputer()));
    ASSERT_TRUE(handler->VolCreate(disk, partition->start, partition->length, 0).IsEmpty());
    partition->AttachVolume(handler);
    const uint64_t id = partition->GetId();

    // A volume the engine writes is opened as mode 1 asks, whatever the mode.
    std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeSystemViewOrDevice));
    ASSERT_TRUE(root);
    EXPECT_EQ(Label(*root), "FIRST");
    std::unique_ptr<rio_dir> same(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    ASSERT_TRUE(same);
    EXPECT_EQ(cached_partition_file_system_count(), 1u);
    std::unique_ptr<rio_file> file(root->create_file(u"VOL.TXT", false, nullptr));
    ASSERT_TRUE(file);
    uint32_t written = 0;
    file->write("volume", 6, &written);
    file.reset();
    EXPECT_TRUE(release_cached_partition_file_systems(disk).IsEmpty());
    EXPECT_EQ(Mtools("mtype ::/VOL.TXT", 2048), "volume");

    // A volume the engine does not hold must be locked first: this one's
    // platform refuses, so nothing is opened.
    handler->mode = 0;
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeSystemView));
    EXPECT_EQ(cached_partition_file_system_count(), 0u);
    handler->mode = Engine::kAccessWriteNoAsk;
}

TEST_F(PartitionFsImage, DiskOfFourKibibyteSectorsIsRefusedAndLoggedOnce) {
    MakeImage("FIRST", 256, 4096, 4096);
    const std::string before = Capture("sha256sum < " + image_);
    OpenComputer(4096);
    const uint64_t id = PartitionAt(256);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFileSystemProbe, id, kFsModeSystemViewOrDevice));
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    EXPECT_EQ(cached_partition_file_system_count(), 0u);
    std::vector<LoggedError> refusals;
    for (const LoggedError& e : Logged())
        if (e.code == 0x600003) refusals.push_back(e);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].level, 4u);
    EXPECT_EQ(refusals[0].text, "Sector size 4096 of disk 128 is not supported");
    DaApi::DaApiClose();
    EXPECT_EQ(Capture("sha256sum < " + image_), before);
}

// The FAT-only opener reads the hidden partition's root by name: a FAT
// volume of 4096-byte sectors on such a disk opens, while the probe, whose
// users count in 512-byte sectors, is still refused.
TEST_F(PartitionFsImage, FatOpenerReadsAVolumeOfFourKibibyteSectors) {
    MakeImage("FIRST", 256, 4096, 4096);
    ASSERT_EQ(RunShell("rm -f " + dir_ + "/fourk.vol && /usr/sbin/mkfs.fat -C -F 16 -S 4096 -s 1 -n FOURK " + dir_ +
                       "/fourk.vol 16384 >/dev/null && dd if=" + dir_ + "/fourk.vol of=" + image_ +
                       " bs=4096 seek=256 conv=notrunc status=none"),
              0);
    const std::string before = Capture("sha256sum < " + image_);
    OpenComputer(4096);
    const uint64_t id = PartitionAt(256);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(open_partition_file_system(FsDriver::kFileSystemProbe, id, kFsModeDriversOnly));
    std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFatVolumeOpener, id, kFsModeDriversOnly));
    ASSERT_TRUE(root);
    EXPECT_EQ(Label(*root), "FOURK");
    root.reset();
    EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    DaApi::DaApiClose();
    EXPECT_EQ(Capture("sha256sum < " + image_), before);
}

}  // namespace
