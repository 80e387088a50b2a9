// The engine-backed disk and computer objects on sfdisk/mkfs.fat images
// opened as an emulated computer: a disk's boot-record pointer set from
// another disk's BIOS number (read back from the MBR and checked by sfdisk),
// the placement of a file's volume (against sfdisk and mshowfat), and the
// dynamic-disk group of a computer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_state.h"
#include "engine/boot_code.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "file/posix_dir.h"
#include "fsdriver/probe.h"
#include "image_support.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/inspection_state.h"
#include "os_inspection/names.h"
#include "os_inspection/partition_fs.h"
#include "support/catalog_fixture.h"

namespace {

using namespace OsInspectionTest;
using namespace qzv;

constexpr int32_t kObjectsOpenEmulated = 85;
constexpr int32_t kCodeDisk = 61;
constexpr int32_t kCodeComputer = 48;
constexpr int32_t kCodeError = 163;
constexpr int32_t kCmdBiosOverrideInForce = 156;
constexpr int32_t kCmdBiosOverrideHasNumber = 157;

// One 512-byte sector of an image file.
std::string ReadSector(const std::string& path, uint64_t sector) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(512, '\0');
    in.seekg(std::streamoff(sector * 512));
    in.read(&bytes[0], std::streamsize(bytes.size()));
    EXPECT_TRUE(in.good()) << path << " sector " << sector;
    return bytes;
}

// Byte offsets (from 0) where two files differ, as cmp -l lists them.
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

uint32_t Le32At(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(bytes[at + i]);
    return value;
}
uint32_t Le16At(const std::string& bytes, size_t at) { return uint8_t(bytes[at]) | (uint8_t(bytes[at + 1]) << 8); }

// Start and size of partition `n` (from 1) as `sfdisk -d` lists them.
std::pair<uint64_t, uint64_t> SfdiskRange(const std::string& image, int n) {
    std::istringstream lines(Capture("sfdisk -d " + image));
    const std::string wanted = image + std::to_string(n) + " :";
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(wanted, 0) != 0) continue;
        const size_t start = line.find("start=");
        const size_t size = line.find("size=");
        return {std::stoull(line.substr(start + 6)), std::stoull(line.substr(size + 5))};
    }
    ADD_FAILURE() << "no partition " << n << " in " << image;
    return {0, 0};
}

class EngineObjects : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        reset_inspection_state();
        connect_os_inspection();
        dir_ = MakeTempDir();
        first_ = dir_ + "/first.img";
        second_ = dir_ + "/second.img";
        ASSERT_EQ(RunShell(ScriptDir() + "/make_two_volumes.sh " + first_), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
        DaApi::DaApiClose();
        DaApi::DaApiResetProcessState();
        ResetInspectionSeam();
        RunShell("rm -rf " + dir_);
    }

    void OpenComputer(const std::vector<std::string>& images) {
        DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        for (const std::string& image : images) ASSERT_TRUE(source->AddImage(image, false).IsEmpty());
        DaApi::DaApiCommand64(kObjectsOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
        ASSERT_EQ(DaApi::DaApiQuery(kCodeError), 0u);
        DaApi::DaApiRefreshState();
    }
    // The engine disk of the image at `position` (in the order added).
    Engine::Disk* DiskAt(int position) {
        Engine::Disk* d = Engine::NextDisk(nullptr);
        for (int i = 0; d && i < position; ++i) d = Engine::NextDisk(d);
        return d;
    }
    std::unique_ptr<disk_info> DiskInfoAt(int position) {
        Engine::Disk* d = DiskAt(position);
        return d ? da1_creator().CreateDiskInfo(uint64_t(uint32_t(d->GetNumber()))) : nullptr;
    }
    uint64_t PartitionAt(uint64_t start, int position = 0) {
        Engine::Disk* d = DiskAt(position);
        for (Engine::Holder* h = d ? d->holders.First() : nullptr; h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && h->start == start) return h->GetId();
        return 0;
    }
    std::unique_ptr<computer_info> Computer() {
        DaApi::DaApiCommand64(kCodeDisk, uint64_t(uint32_t(DiskAt(0)->GetNumber())));
        return da1_creator().CreateComputerInfo(DaApi::DaApiQuery(kCodeComputer));
    }

    // What the inspection mounted of volume `number` (from 1) of the first
    // disk: its root, its file (HELLO.TXT, DATA.BIN) and on the second the
    // folder DOCS, with the range sfdisk gives for the partition.
    struct MountedVolume {
        uint64_t start = 0, size = 0, id = 0;
        const char16_t* fileName = nullptr;
        std::unique_ptr<rio_dir> root;
        std::unique_ptr<i_file> file;
        std::unique_ptr<i_dir> folder;
        std::vector<file_object*> Objects() const {
            std::vector<file_object*> objects{file.get(), root.get()};
            if (folder) objects.push_back(folder.get());
            return objects;
        }
    };
    void Mount(int number, MountedVolume& out) {
        std::tie(out.start, out.size) = SfdiskRange(first_, number);
        out.id = PartitionAt(out.start);
        ASSERT_NE(out.id, 0u) << number;
        out.root.reset(open_partition_file_system(FsDriver::kFileSystemProbe, out.id, kFsModeDriversOnly));
        ASSERT_TRUE(out.root) << number;
        out.fileName = number == 1 ? u"HELLO.TXT" : u"DATA.BIN";
        out.file.reset(out.root->open_file(out.fileName, true));
        ASSERT_TRUE(out.file) << number;
        if (number == 2) {
            out.folder.reset(out.root->open_dir(u"DOCS"));
            ASSERT_TRUE(out.folder) << number;
        }
    }

    std::string dir_, first_, second_;
};

// ---- the boot-record pointer ---------------------------------------------------------

struct PointerCase {
    const char* name;
    int source;          // position of the disk whose BIOS number is taken
    uint32_t value;
    uint32_t mode;
    bool sourceHidden;   // the source's BIOS number taken away by the override
    uint32_t expectedError;
    uint8_t expectedDrive;
};

class EngineObjectsPointer : public EngineObjects, public ::testing::WithParamInterface<PointerCase> {};

// The MBR of the first disk gets the 14-byte block (sector, four saved
// types, drive, two bytes, checksum, size 14) and the standard boot code;
// the table sfdisk reads is the same and nothing else of the image changes.
TEST_P(EngineObjectsPointer, ApplyBiosNumber) {
    const PointerCase& c = GetParam();
    ASSERT_EQ(RunShell(ScriptDir() + "/make_partitioned_fat.sh " + second_ + " OTHER 2048 32768"), 0);
    const std::string table = Capture("sfdisk -d " + first_ + " | grep -v '^device:'");
    const std::string before = dir_ + "/before.img";
    ASSERT_EQ(RunShell("cp " + first_ + " " + before), 0);
    OpenComputer({first_, second_});
    if (c.sourceHidden) {
        DaApi::DaApiCommand64(kCodeDisk, uint64_t(uint32_t(DiskAt(c.source)->GetNumber())));
        DaApi::DaApiCommand64(kCmdBiosOverrideHasNumber, 0);
        DaApi::DaApiCommand64(kCmdBiosOverrideInForce, 1);
    }
    std::unique_ptr<disk_info> target = DiskInfoAt(0);
    std::unique_ptr<disk_info> source = DiskInfoAt(c.source);
    ASSERT_TRUE(target && source);
    const Common::Error error = target->ApplyBiosNumber(*source, c.value, c.mode);
    EXPECT_EQ(error.GetCode(), c.expectedError) << c.name;
    auto* plain = static_cast<Engine::PlainDisk*>(DiskAt(0));
    if (c.expectedError == 0) {
        // The engine keeps the pointer whether or not it was written.
        EXPECT_TRUE(plain->infoPresent);
        EXPECT_EQ(plain->bootInfo.sector, c.value);
        EXPECT_EQ(plain->bootInfo.drive, c.expectedDrive);
    }
    DaApi::DaApiClose();

    const std::vector<uint64_t> changed = Differences(before, first_);
    if (c.expectedError != 0 || c.mode == kBiosNumberRecordOnly) {
        EXPECT_TRUE(changed.empty()) << c.name << ": the image changed";
        return;
    }
    EXPECT_EQ(Capture("sfdisk -d " + first_ + " | grep -v '^device:'"), table) << c.name;
    EXPECT_FALSE(changed.empty()) << c.name;
    for (uint64_t offset : changed) EXPECT_LT(offset, 440u) << c.name << ": byte " << offset << " changed";
    const std::string after = ReadSector(first_, 0);
    EXPECT_EQ(std::memcmp(after.data(), Engine::StandardBootCode(), Engine::kStandardBootCodeSize), 0) << c.name;
    EXPECT_EQ(Le32At(after, 426), c.value) << c.name;
    for (size_t i = 430; i < 434; ++i) EXPECT_EQ(uint8_t(after[i]), 0) << c.name << " saved type " << i;
    EXPECT_EQ(uint8_t(after[434]), c.expectedDrive) << c.name;
    EXPECT_EQ(Le16At(after, 438), 14u) << c.name;
    uint8_t sum = 0;
    for (size_t i = 426; i < 440; ++i) sum = uint8_t(sum + uint8_t(after[i]));
    EXPECT_EQ(sum, 0) << c.name;

    // The engine reads the pointer back from the written MBR.
    OpenComputer({first_, second_});
    auto* reread = static_cast<Engine::PlainDisk*>(DiskAt(0));
    EXPECT_TRUE(reread->infoPresent) << c.name;
    EXPECT_EQ(reread->bootInfo.sector, c.value) << c.name;
    EXPECT_EQ(reread->bootInfo.drive, c.expectedDrive) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineObjectsPointer,
    ::testing::Values(PointerCase{"own BIOS number, written", 0, 32768, kBiosNumberWriteNow, false, 0, 0x80},
                      PointerCase{"second disk's BIOS number, written", 1, 40000, kBiosNumberWriteNow, false, 0, 0x81},
                      PointerCase{"record only", 1, 2048, kBiosNumberRecordOnly, false, 0, 0x81},
                      PointerCase{"unknown mode", 0, 2048, 7, false, kErrorUnsupported, 0},
                      PointerCase{"source without BIOS number", 1, 2048, kBiosNumberWriteNow, true,
                                  kErrorNoBiosNumber, 0}),
    [](const ::testing::TestParamInfo<PointerCase>& info) { return "Case" + std::to_string(info.index); });

// ---- the volume of a file ----------------------------------------------------------------

// The location of a file, of the volume's root and of a folder is the range
// sfdisk gives for their partition on the first disk; the file's first
// cluster (mshowfat) lies inside it where the FAT driver places the file.
TEST_F(EngineObjects, LocationOfFileIsItsVolumeRange) {
    OpenComputer({first_});
    std::unique_ptr<computer_info> computer = Computer();
    ASSERT_TRUE(computer);
    for (int number : {1, 2}) {
        MountedVolume volume;
        Mount(number, volume);
        if (HasFatalFailure()) return;
        const uint64_t start = volume.start, size = volume.size, id = volume.id;
        rio_dir* root = volume.root.get();
        for (file_object* object : volume.Objects()) {
            std::unique_ptr<volume_location> location = computer->GetLocationOfFile(object);
            ASSERT_TRUE(location) << number;
            EXPECT_EQ(location->GetStart(), start) << number;
            EXPECT_EQ(location->GetLength(), size) << number;
            std::unique_ptr<disk_info> disk = location->GetDisk();
            ASSERT_TRUE(disk);
            EXPECT_EQ(disk->GetSectorCount(), uint64_t(40) * 2048);
            EXPECT_EQ(disk->GetBiosNumber(), 0x80);
        }

        // The file's first sector from its first cluster as mtools sees it.
        const std::string boot = ReadSector(first_, start);
        const uint32_t perCluster = uint8_t(boot[13]), reserved = Le16At(boot, 14), fats = uint8_t(boot[16]);
        const uint32_t rootSectors = (Le16At(boot, 17) * 32 + 511) / 512, fatSize = Le16At(boot, 22);
        std::string name;
        for (const char16_t* c = volume.fileName; *c; ++c) name.push_back(char(*c));
        const std::string shown = Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + first_ + "@@" +
                                          std::to_string(start * 512) + " ::/" + name);
        const size_t open = shown.find('<');
        ASSERT_NE(open, std::string::npos) << shown;
        const uint64_t cluster = std::stoull(shown.substr(open + 1));
        const uint64_t expected =
            start + reserved + uint64_t(fats) * fatSize + rootSectors + (cluster - 2) * perCluster;
        std::unique_ptr<partition_info> partition = da1_creator().CreatePartitionInfo(id);
        uint64_t sector = 0;
        ASSERT_TRUE(locate_file_sector(*partition, *root, volume.fileName, 0, sector).IsEmpty());
        EXPECT_EQ(sector, expected) << number;
        EXPECT_TRUE(sector >= start && sector < start + size) << number;
    }
}

// What the inspection did not mount, and a mount released since (the layout
// under it may have changed), has no location.
TEST_F(EngineObjects, LocationOfFileNotMountedHereIsNull) {
    OpenComputer({first_});
    std::unique_ptr<computer_info> computer = Computer();
    ASSERT_TRUE(computer);
    EXPECT_FALSE(computer->GetLocationOfFile(nullptr));
    posix_dir host(dir_);
    EXPECT_FALSE(computer->GetLocationOfFile(&host));

    std::unique_ptr<rio_dir> root(
        open_partition_file_system(FsDriver::kFileSystemProbe, PartitionAt(2048), kFsModeDriversOnly));
    ASSERT_TRUE(root);
    std::unique_ptr<i_file> file(root->open_file(u"HELLO.TXT", true));
    ASSERT_TRUE(file);
    ASSERT_TRUE(computer->GetLocationOfFile(file.get()));
    EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    EXPECT_FALSE(computer->GetLocationOfFile(file.get()));
    EXPECT_FALSE(computer->GetLocationOfFile(root.get()));
}

// ---- the partition that carries a folder (commands 70 and 193) -----------------------

constexpr int32_t kCmdFindDir = 70;
constexpr int32_t kCodeId = 74;
constexpr int32_t kCmdRecordingOff = 190;
constexpr int32_t kCmdVolUnsupPs = 193;

// The last command the interface recorded, as (code, argument).
std::pair<int32_t, uint64_t> LastRecorded() {
    const DaApi::DaRecordedCommand* last = nullptr;
    for (const DaApi::DaRecordedCommand* node = DaApi::DaApiFirstRecordedCommand(); node; node = node->next)
        last = node;
    return last ? std::make_pair(last->code, last->argument) : std::make_pair(0, uint64_t(0));
}

uint64_t Address(file_object* object) { return uint64_t(reinterpret_cast<uintptr_t>(object)); }

// A file, a folder and the root of each volume the inspection mounted select
// exactly the partition sfdisk gives for it, recorded as the selection by
// that id; the inspection's own question (query 74 after command 70) finds
// the same partition, and command 193 answers the scheme type of the MBR
// disk that carries it (none: 0), without an error.
TEST_F(EngineObjects, FindDirSelectsThePartitionThatCarriesTheFolder) {
    OpenComputer({first_});
    std::unique_ptr<computer_info> computer = Computer();
    ASSERT_TRUE(computer);
    DaApi::DaApiCommand64(kCmdRecordingOff, 0);
    for (int number : {1, 2}) {
        MountedVolume volume;
        Mount(number, volume);
        if (HasFatalFailure()) return;
        for (file_object* object : volume.Objects()) {
            DaApi::DaApiCommand64(kCodeId, 0);
            DaApi::DaApiCommand64(kCmdFindDir, Address(object));
            EXPECT_EQ(DaApi::DaApiQuery(kCodeError), 0u) << number;
            EXPECT_EQ(DaApi::DaApiQuery(kCodeId), volume.id) << number;
            EXPECT_EQ(LastRecorded(), std::make_pair(kCodeId, volume.id)) << number;

            std::unique_ptr<partition_info> partition = computer->FindPartitionOfFile(object);
            ASSERT_TRUE(partition) << number;
            EXPECT_EQ(partition->GetStart(), volume.start) << number;
            EXPECT_EQ(partition->GetSize(), volume.size) << number;

            EXPECT_EQ(DaApi::DaApiCommand64(kCmdVolUnsupPs, Address(object)), DiskAt(0)->GetSchemeType());
            EXPECT_EQ(DaApi::DaApiQuery(kCodeError), 0u) << number;
        }
    }
    EXPECT_EQ(DiskAt(0)->GetSchemeType(), 0) << "sfdisk's MBR carries no scheme entry";
}

// An object that cannot say where it lies selects nothing and is no error
// of command 70 (recorded as the selection of no partition); command 193
// fails on it with the reason in the last error.
TEST_F(EngineObjects, FindDirOfAnUnplacedObjectSelectsNothing) {
    OpenComputer({first_});
    const uint64_t id = PartitionAt(2048);
    std::unique_ptr<rio_dir> root(open_partition_file_system(FsDriver::kFileSystemProbe, id, kFsModeDriversOnly));
    ASSERT_TRUE(root);
    std::unique_ptr<i_file> released(root->open_file(u"HELLO.TXT", true));
    ASSERT_TRUE(released);
    EXPECT_TRUE(release_cached_partition_file_systems(nullptr).IsEmpty());
    posix_dir host(dir_);
    const struct {
        const char* name;
        file_object* object;
        uint32_t lastError;   // of command 193
    } cases[] = {
        {"no object", nullptr, 0x100085},
        {"a file of a mount released since", released.get(), 0x100086},
        {"a host folder: its computer has no volume by that path", &host, 0x10008A},
    };
    DaApi::DaApiCommand64(kCmdRecordingOff, 0);
    for (const auto& c : cases) {
        DaApi::DaApiCommand64(kCodeId, id);
        ASSERT_EQ(DaApi::DaApiQuery(kCodeId), id);
        DaApi::DaApiCommand64(kCmdFindDir, Address(c.object));
        EXPECT_EQ(DaApi::DaApiQuery(kCodeError), 0u) << c.name;
        EXPECT_EQ(DaApi::DaApiQuery(kCodeId), 0u) << c.name;
        EXPECT_EQ(LastRecorded(), std::make_pair(kCodeId, uint64_t(0))) << c.name;

        EXPECT_EQ(DaApi::DaApiCommand64(kCmdVolUnsupPs, Address(c.object)), 0u) << c.name;
        EXPECT_EQ(DaApi::DaApiQuery(kCodeError), 8u) << c.name;
        EXPECT_EQ(DaApi::Context().lastError.GetCode(), c.lastError) << c.name;
    }
}

// ---- the dynamic-disk group ------------------------------------------------------------------

// A computer of basic disks has no dynamic-disk group: all-zero identifier,
// empty name (so the registry repair leaves the group's keys alone).
TEST_F(EngineObjects, ComputerOfBasicDisksHasNoDiskGroup) {
    OpenComputer({first_});
    std::unique_ptr<computer_info> computer = Computer();
    ASSERT_TRUE(computer);
    EXPECT_EQ(computer->GetParameterGuid(), Guid16{});
    EXPECT_EQ(computer->GetParameterText(), std::string());
    std::unique_ptr<computer_info> none = da1_creator().CreateComputerInfo(0);
    EXPECT_EQ(none->GetParameterGuid(), Guid16{});
    EXPECT_EQ(none->GetParameterText(), std::string());
}

}  // namespace
