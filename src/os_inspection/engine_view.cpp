// The engine-backed identifiers, volume locations, partitions and disks.
#define WZT_SOURCE_ID 0x0A110202

#include "os_inspection/engine_view.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "fdisk/fdisk_error.h"
#include "fsdriver/probe.h"
#include "os_inspection/engine_requests.h"
#include "os_inspection/engine_view_objects.h"
#include "os_inspection/partition_fs.h"
#include "os_inspection/volume_sectors.h"

namespace qzv {

namespace {

// Bytes of the serial number a file system of the kind carries.
size_t SerialLength(int kind) {
    // A kind not listed here has no serial number to show: it gets length 0, which GetSerialNumber
    // turns into an empty string. A new file system kind therefore needs a case here before its
    // serial appears.
    switch (kind) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 9: case 15: return 16;
    case 7: case 8: case 10: return 8;
    case 11: case 12: case 13: return 4;
    default: return 0;
    }
}

// The engine answers a path query with the address of a zero-terminated UTF-16 text, carried in a
// 64-bit number. The text is copied at once, so the result does not depend on how long the engine
// keeps its own. Address 0 gives an empty string.
std::u16string PathText(uint64_t address) {
    const auto* text = reinterpret_cast<const char16_t*>(uintptr_t(address));
    return text ? std::u16string(text) : std::u16string();
}

// A sector interface that owns what it forwards to.
class owning_simple_disk : public simple_disk {
public:
    // The base is initialised before the member, so it reads the pointer and asks for sector size
    // and geometry while the parameter still owns the object. The move afterwards changes the
    // owner but not the address, so the base's raw pointer stays valid.
    owning_simple_disk(std::unique_ptr<Fdisk::SimpleDisk> owned, uint64_t count, uint64_t first)
        : simple_disk(owned.get(), count, first), owned_(std::move(owned)) {}

private:
    // Holds the object behind the base's wrapped pointer, so that one returned interface carries
    // its whole chain and the caller frees both together.
    std::unique_ptr<Fdisk::SimpleDisk> owned_;
};

}  // namespace

// ---- simple_disk -----------------------------------------------------------------

simple_disk::simple_disk(Fdisk::SimpleDisk* wrapped)
    : wrapped_(wrapped),
      sectorSize_(wrapped->GetSectorSize()),
      lastSector_(wrapped->GetLastSector()),
      geometry_(wrapped->GetGeometry()) {}

// A range of count sectors beginning at sector first of the wrapped interface. count must be at
// least 1, because count - 1 would wrap round for 0; CreateSimpleDisk tests for that before it
// comes here. With count 100 and first 63, lastSector_ is 99 and sector 99 reaches wrapped sector
// 162.
simple_disk::simple_disk(Fdisk::SimpleDisk* wrapped, uint64_t count, uint64_t first)
    : wrapped_(wrapped),
      offset_(first),
      sectorSize_(wrapped->GetSectorSize()),
      lastSector_(count - 1),
      geometry_(wrapped->GetGeometry()) {}

// The check uses the range's own numbering, before the offset is added. With lastSector_ 99, a
// request for 2 sectors at 98 ends at 99 and passes, while 3 sectors at 98 would end at 100 and is
// refused whole, not shortened.
Common::Error simple_disk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (sector + count - 1 > lastSector_) return Fdisk::Error(WZT_SITE(1), Fdisk::kErrInvalidParameter);
    return wrapped_->Io(operation, sector + offset_, buffer, count);
}

// ---- volume locations ------------------------------------------------------------

std::unique_ptr<volume_location> da1_volume_location::Clone() const {
    // The copy carries the same stored range, so no engine query is needed.
    return std::make_unique<da1_volume_location>(creator_, disk_, first_, count_);
}
// Only the disk id is passed on; the engine is first asked when the returned object is used.
std::unique_ptr<disk_info> da1_volume_location::GetDisk() const { return creator_->CreateDiskInfo(disk_); }

// ---- partitions ------------------------------------------------------------------

void da1_partition_info::Select() const { send(kCodeId, id_); }

// The pattern of the getters here: select first, then ask. The selection is shared by the whole
// view, so another object may have moved it since the last call, and a query without Select would
// answer for that object.
uint64_t da1_partition_info::GetStart() const {
    Select();
    return ask(kCodeStart);
}
uint64_t da1_partition_info::GetSize() const {
    Select();
    return ask(kCodeSize);
}
// The scheme is a setting of the command interface, not an argument of the query, so it must be
// sent before the number is asked and stays in force afterwards. The cast through uint32_t keeps a
// negative scheme from being sign-extended: -1 is sent as 0xFFFFFFFF.
int da1_partition_info::GetNumber(int scheme) const {
    Select();
    send(kCodeSortNumbers, uint64_t(uint32_t(scheme)));
    return int(ask(kCodeNumber));
}
// Works like GetNumber: the view is sent as a setting that outlasts the call. Only the low byte of
// the answer is the letter.
char da1_partition_info::GetDriveLetter(int view) const {
    Select();
    send(kCodeSortLetters, uint64_t(uint32_t(view)));
    return char(ask(kCodeLetter) & 0xFF);
}
// Reads the letter from the engine's holder object, so neither the letter view nor its setting
// plays a part. The IsPartition test must come before the cast, since other holders are not
// PartitionHolder objects. The result is 0 when there is no such holder.
char da1_partition_info::GetCurrentDriveLetter() const {
    Select();
    Engine::Holder* holder = current_holder();
    if (!holder || !holder->IsPartition()) return 0;
    return char(static_cast<Engine::PartitionHolder*>(holder)->GetLetter());
}
// The disk is asked for while this partition is selected, so the answer is the disk that goes with
// it.
std::unique_ptr<disk_info> da1_partition_info::GetDisk() const {
    Select();
    return creator_->CreateDiskInfo(ask(kCodeDisk));
}
// Goes through the creator, so the choice between basic and dynamic is made afresh from the
// engine's answer. That is why the dynamic class needs no Clone of its own.
std::unique_ptr<partition_info> da1_partition_info::Clone() const { return creator_->CreatePartitionInfo(id_); }

// Sectors count from the start of the partition. A transfer goes through the same sector interface
// that callers can get, and its error comes back unchanged; the text below is built only when the
// partition offers no interface at all. The queries for that text rely on CreateSimpleDisk having
// selected this partition.
Common::Error da1_partition_info::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const {
    std::unique_ptr<Fdisk::SimpleDisk> sectors = CreateSimpleDisk();
    if (sectors) return sectors->Io(operation, sector, buffer, count);
    const int64_t diskNumber = int64_t(ask(kCodeDiskNumber));
    const bool local = ask(kCodeLocal) != 0;
    const int64_t number = int64_t(ask(kCodeNumber));
    // Large enough for the longest text: with all numbers at full width it stays under 100
    // characters.
    char text[160];
    std::snprintf(text, sizeof(text), "%s error: disk %d (%s), partition %d, sector %lld",
                  operation == kRead ? "Read" : "Write", int(diskNumber), local ? "local" : "archive", int(number),
                  static_cast<long long>(sector));
    return Common::Error(WZT_SITE(2), kErrorPartitionIo, text);
}

// This getter and the similar ones below narrow a 64-bit answer to the 32 bits the model uses.
// Nothing is cached, so each call shows the engine's present value.
uint32_t da1_partition_info::GetSectorsPerCluster() const {
    Select();
    return uint32_t(ask(kCodeBlock));
}
uint32_t da1_partition_info::GetSectorsPerFat() const {
    Select();
    return uint32_t(ask(kCodeFat));
}
uint32_t da1_partition_info::GetFatCount() const {
    Select();
    return uint32_t(ask(kCodeFats));
}
uint32_t da1_partition_info::GetRootEntries() const {
    Select();
    return uint32_t(ask(kCodeRootEntries));
}
uint32_t da1_partition_info::GetReservedSectors() const {
    Select();
    return uint32_t(ask(kCodeBootSectors));
}
// The same numbering that SerialLength switches on.
int da1_partition_info::GetFileSystemKind() const {
    Select();
    return int(ask(kCodeFileSystem));
}
uint8_t da1_partition_info::GetType() const {
    Select();
    return uint8_t(ask(kCodeType) & 0xFF);
}
// Opens the file system by partition id and so needs no Select. The raw pointer that comes back is
// taken into a unique_ptr at once, which makes the caller its owner. Only the low 32 bits of the
// id are passed.
std::unique_ptr<rio_dir> da1_partition_info::GetRootDirectory() const {
    return std::unique_ptr<rio_dir>(
        open_partition_file_system(FsDriver::kFileSystemProbe, uint64_t(uint32_t(id_)), kFsModeSystemView));
}
std::unique_ptr<partition_identifier> da1_partition_info::GetIdentifier() const {
    return creator_->CreatePartitionIdentifier(id_);
}
// Origin 0 means that the engine knows none, and gives null instead of an identifier for id 0.
std::unique_ptr<partition_identifier> da1_partition_info::GetOriginIdentifier() const {
    Select();
    const uint64_t origin = ask(kCodePartitionOrigin);
    return origin ? creator_->CreatePartitionIdentifier(origin) : nullptr;
}
// The engine gives only the address of the bytes, so their number has to come from the file system
// kind: kind 7 yields 8 bytes, kind 12 yields 4. GetFileSystemKind selects again, but the same
// partition, so address and length belong together. The string is built with an explicit length
// because the bytes are binary and may contain zeros.
std::string da1_partition_info::GetSerialNumber() const {
    Select();
    const auto* bytes = reinterpret_cast<const char*>(uintptr_t(ask(kCodeSerial)));
    const size_t length = SerialLength(GetFileSystemKind());
    if (!bytes || length == 0) return std::string();
    return std::string(bytes, length);
}

// The caller owns the result, but the engine's disk and volume behind it are only borrowed and
// must outlive it. Null means that there is no holder, or no disk or length to build a range from.
std::unique_ptr<Fdisk::SimpleDisk> da1_partition_info::CreateSimpleDisk() const {
    Select();
    Engine::Holder* holder = current_holder();
    if (!holder) return nullptr;
    // The engine's partition objects have no sector interface of their own:
    // the volume handler when there is a usable one, else the partition's
    // range of its disk.
    Engine::VolHandler* volume = holder->GetVolume();
    // A volume without sectors is passed over because simple_disk stores count - 1. The disk is
    // tested here because the next line dereferences it.
    if (volume && volume->GetSectorCount() != 0 && holder->disk) {
        auto sectors = std::make_unique<volume_sectors>(volume, *holder->disk);
        // The offset is 0 because this range starts at the volume's own first sector, unlike the
        // disk range below, which is shifted by the holder's start.
        return std::make_unique<owning_simple_disk>(std::move(sectors), volume->GetSectorCount(), 0);
    }
    // Length 0 is refused for the same reason as above: the last sector would wrap round and the
    // range check would let everything through.
    if (!holder->disk || holder->length == 0) return nullptr;
    // With start 2048 and length 1000, sector 0 is disk sector 2048, sector 999 is disk sector
    // 3047, and sector 1000 is refused.
    return std::make_unique<simple_disk>(holder->disk, holder->length, holder->start);
}

std::u16string da1_partition_info::GetPath() const {
    Select();
    return PathText(ask(kCodePartitionPath));
}
// The helper takes no id and judges whatever is selected now, so Select has to come first.
bool da1_partition_info::IsPrimary() const {
    Select();
    return current_is_primary();
}
bool da1_partition_info::IsActive() const {
    Select();
    return ask(kCodeActive) != 0;
}

// Keeps the engine's order of extents, which matters because the first one decides the start and
// disk of a dynamic volume. The list is fetched once, before the loop, and creating a location
// does not touch the selection.
std::vector<std::shared_ptr<volume_location>> da1_partition_info::GetLocations() const {
    Select();
    std::vector<std::shared_ptr<volume_location>> locations;
    // The extents of an easy volume, or the basic partition's own range.
    for (const engine_extent& extent : current_extents())
        locations.push_back(creator_->CreateVolumeLocation(extent.disk, extent.first, extent.count));
    return locations;
}

// ---- easy volumes ----------------------------------------------------------------

uint64_t da1_dynamic_partition_info::GetStart() const {
    // The start of the first extent, counted on the disk that GetDisk answers with. A volume with
    // extents at sector 2048 of disk 1 and sector 4096 of disk 2 starts at 2048. Without extents
    // the engine's own start is used.
    Select();
    const std::vector<engine_extent> extents = current_extents();
    return extents.empty() ? ask(kCodeStart) : extents.front().first;
}
// When the engine places the volume on its easy-volume disk, the selection moves on to the
// physical disk of the first extent, so that the last query serves both paths. A volume without
// extents keeps the disk the engine gave.
std::unique_ptr<disk_info> da1_dynamic_partition_info::GetDisk() const {
    Select();
    if (ask(kCodeEasyVolumeDisk) != 0) {
        const std::vector<engine_extent> extents = current_extents();
        if (!extents.empty()) send(kCodeDisk, extents.front().disk);
    }
    return creator_->CreateDiskInfo(ask(kCodeDisk));
}
Guid16 da1_dynamic_partition_info::GetGuid() const {
    Select();
    return current_volume_guid();
}

// ---- disks -----------------------------------------------------------------------

void da1_disk_info::Select() const { send(kCodeDisk, id_); }

// The engine reports the number of the last sector, counted from 0, so 999 means 1000 sectors.
uint64_t da1_disk_info::GetSectorCount() const {
    Select();
    return ask(kCodeLastSector) + 1;
}
// 0 stands for a disk without a BIOS number, and ApplyBiosNumber relies on that.
uint8_t da1_disk_info::GetBiosNumber() const {
    Select();
    return ask(kCodeHasBiosNumber) != 0 ? uint8_t(ask(kCodeBiosNumber)) : 0;
}
uint32_t da1_disk_info::GetSignature() const {
    Select();
    return uint32_t(ask(kCodeSignature));
}
std::unique_ptr<computer_info> da1_disk_info::GetComputer() const {
    Select();
    return creator_->CreateComputerInfo(ask(kCodeComputer));
}
// The creator selects the disk itself and picks the iterator that suits its scheme.
std::unique_ptr<partition_iterator> da1_disk_info::CreatePartitionIterator() const {
    return creator_->CreatePartitionIterator(id_);
}
std::unique_ptr<disk_info> da1_disk_info::Clone() const { return creator_->CreateDiskInfo(id_); }

// Takes the disk number from the selection, not from id_, so the caller must have selected this
// disk already; both users do so at their start.
Common::Error da1_disk_info::NoDiskObject() const {
    char text[64];
    std::snprintf(text, sizeof(text), "Disk %d is not contain disk object", int(ask(kCodeDiskNumber)));
    return Common::Error(WZT_SITE(3), kErrorNoDiskObject, text);
}

// Returned when write access was not granted, so the caller has nothing to release. Like
// NoDiskObject, it needs the disk to be selected.
Common::Error da1_disk_info::SmartLockRefused() const {
    const std::string text = "Smart lock disk " + std::to_string(ask(kCodeDiskNumber)) + " error";
    return Common::Error(WZT_SITE(4), kErrorSmartLock, text.c_str());
}

// Sectors count from the start of the disk. A write is enclosed by a request for write access and
// its release; any other operation goes directly to the disk object.
Common::Error da1_disk_info::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const {
    Select();
    Engine::Disk* disk = current_disk_object();
    if (!disk) return NoDiskObject();
    if (operation != kWrite) return disk->Io(operation, sector, buffer, count);
    if (!Engine::DiskRequestAccess(*disk, Engine::kAccessWrite)) return SmartLockRefused();
    // The result is kept instead of returned at once, so that access is also given back after a
    // failed write.
    Common::Error result = disk->Io(operation, sector, buffer, count);
    Engine::DiskReleaseAccess(*disk, Engine::kAccessWrite);
    return result;
}

uint32_t da1_disk_info::GetSectorSize() const {
    Select();
    return uint32_t(ask(kCodeSectorSize));
}
// The address type is used here to carry the disk's dimensions: its fields receive the sectors,
// heads and cylinders values, not a position on the disk.
Fdisk::ChsAddress da1_disk_info::GetGeometry() const {
    Select();
    Fdisk::ChsAddress geometry;
    geometry.sector = uint8_t(ask(kCodeSectors));
    geometry.head = uint8_t(ask(kCodeHeads));
    geometry.cylinder = ask(kCodeCylinders);
    return geometry;
}

// The engine's boot-record pointer edit, bound to this disk: the value is
// the sector it points at, the source's BIOS number its drive byte.
Common::Error da1_disk_info::ApplyBiosNumber(const disk_info& source, uint32_t value, uint32_t mode) {
    // Must be read before Select: asking the source moves the shared selection to the source disk,
    // and the queries below have to see this one.
    const uint8_t bios = source.GetBiosNumber();
    if (bios == 0) return Common::Error(WZT_SITE(5), kErrorNoBiosNumber, "Disk doesn't have BIOS number");
    Select();
    Engine::Disk* disk = current_disk_object();
    if (!disk) return NoDiskObject();
    // Only a disk with an MBR of the engine's own keeps a boot-record info
    // block; an easy-volume disk has none.
    if (!disk->IsPlainDisk() || (mode != kBiosNumberWriteNow && mode != kBiosNumberRecordOnly))
        return Common::Error(WZT_SITE(6), kErrorUnsupported, "Unsupported");
    // The cast holds only because the test above has already turned away every disk for which
    // IsPlainDisk is false.
    auto& plain = static_cast<Engine::PlainDisk&>(*disk);
    Engine::BootRecordInfo edit;
    edit.sector = value;
    edit.drive = bios;
    // In this mode the edit is handed over for recording only, so no write access is requested.
    // The empty error returned means success.
    if (mode == kBiosNumberRecordOnly) {
        Engine::SetBootInfoRecord(plain, edit);
        return Common::Error();
    }
    // The same bracket as in Io: request access, keep the result, release, return.
    if (!Engine::DiskRequestAccess(*disk, Engine::kAccessWrite)) return SmartLockRefused();
    Common::Error result = Engine::ApplyBootInfo(plain, edit, nullptr);
    Engine::DiskReleaseAccess(*disk, Engine::kAccessWrite);
    return result;
}

// The partition whose extent on this disk contains the sector, walking the
// holders of the disk selected now.
uint64_t da1_disk_info::WalkExtents(uint64_t sector, engine_extent* found) const {
    // Holder 0 puts the walk before the first holder, so a search does not depend on where an
    // earlier one stopped.
    send(kCodeHolder, 0);
    for (;;) {
        // Without a selected disk there is nothing to walk, and the search ends as not found.
        if (ask(kCodeDisk) == 0) return 0;
        send(kCodeNextHolder, 0);
        if (ask(kCodeHolder) == 0) return 0;
        const uint64_t partition = ask(kCodeId);
        // Holders without a partition id cannot be an answer and are passed over, which does not
        // end the walk.
        if (partition == 0) continue;
        for (const engine_extent& extent : current_extents()) {
            // A volume may also have extents on other disks, where the same sector number is a
            // different place. id_ is always the physical disk, even while the easy-volume disk is
            // being walked.
            if (extent.disk != id_) continue;
            // The first test keeps the subtraction from going below zero, and subtracting avoids
            // the sum first + count, which could overflow. With first 2048 and count 1000, sector
            // 3047 gives 999 and matches, while 3048 gives 1000 and does not.
            if (sector >= extent.first && sector - extent.first < extent.count) {
                if (found) *found = extent;
                return partition;
            }
        }
    }
}

// Takes one of two ways. With a non-zero scheme type the partitions are volumes on the computer's
// easy-volume disk, so their extents are searched for this disk and sector. With scheme type 0 the
// engine looks the sector up itself. Null means that no partition holds the sector.
std::unique_ptr<partition_info> da1_disk_info::FindPartitionAt(uint64_t sector) const {
    Select();
    if (ask(kCodeSchemeType) != 0) {
        if (ask(kCodeComputer) == 0) return nullptr;
        // Moves the selection from the physical disk to the easy-volume disk, whose holders
        // WalkExtents then visits.
        send(kCodeEasyVolumeDisk, 0);
        const uint64_t partition = WalkExtents(sector, nullptr);
        return partition ? creator_->CreatePartitionInfo(partition) : nullptr;
    }
    send(kCodeFindInterior, sector);
    const uint64_t partition = ask(kCodeId);
    return partition ? creator_->CreatePartitionInfo(partition) : nullptr;
}

// Unlike FindPartitionAt, this walks the extents for scheme type 0 too, because it needs the
// bounds of the extent and not only the partition's id. In that case the walk covers the disk's
// own holders.
std::unique_ptr<volume_location> da1_disk_info::FindLocationAt(uint64_t sector) const {
    Select();
    if (ask(kCodeSchemeType) != 0) {
        if (ask(kCodeComputer) == 0) return nullptr;
        send(kCodeEasyVolumeDisk, 0);
    }
    // Filled only when the walk finds a partition, so the result must be tested before the extent
    // is used.
    engine_extent extent;
    if (WalkExtents(sector, &extent) == 0) return nullptr;
    return creator_->CreateVolumeLocation(id_, extent.first, extent.count);
}

std::unique_ptr<disk_identifier> da1_disk_info::GetIdentifier() const { return creator_->CreateDiskIdentifier(id_); }
std::unique_ptr<disk_identifier> da1_disk_info::GetOriginIdentifier() const {
    Select();
    const uint64_t origin = ask(kCodeDiskOrigin);
    return origin ? creator_->CreateDiskIdentifier(origin) : nullptr;
}
// Null for a disk that is not in an archive, and also when the engine answers 0xFFFFFFFF, its
// value for no archive point. The computer is asked for while the disk is still selected, so that
// both halves of the identifier belong together.
std::unique_ptr<pit_identifier> da1_disk_info::GetPitIdentifier() const {
    Select();
    if (ask(kCodeIsArchive) == 0) return nullptr;
    const uint64_t point = ask(kCodeDiskArchivePoint);
    if (point == 0xFFFFFFFF) return nullptr;
    return creator_->CreatePitIdentifier(ask(kCodeComputer), point);
}
// Covers the whole disk with offset 0. The engine's disk object is borrowed, so it must outlive
// the returned interface.
std::unique_ptr<Fdisk::SimpleDisk> da1_disk_info::CreateSimpleDisk() const {
    Select();
    Engine::Disk* disk = current_disk_object();
    return disk ? std::make_unique<simple_disk>(disk) : nullptr;
}
// 0 or non-zero is what decides, in the searches above and in the partition iterator, between the
// disk's own holders and the easy-volume disk.
uint8_t da1_disk_info::GetSchemeType() const {
    Select();
    return uint8_t(ask(kCodeSchemeType));
}
std::u16string da1_disk_info::GetPath() const {
    Select();
    return PathText(ask(kCodeDiskPath));
}
uint32_t da1_disk_info::GetDeviceKind() const {
    Select();
    return uint32_t(ask(kCodeDeviceKind));
}
uint32_t da1_disk_info::GetDeviceNumber1() const {
    Select();
    return uint32_t(ask(kCodeDeviceNumber1));
}
uint32_t da1_disk_info::GetDeviceNumber2() const {
    Select();
    return uint32_t(ask(kCodeDeviceNumber2));
}
uint32_t da1_disk_info::GetDeviceNumber3() const {
    Select();
    return uint32_t(ask(kCodeDeviceNumber3));
}

// ---- the creator's identifiers and information objects -----------------------------

std::unique_ptr<partition_identifier> da1_object_creator::CreatePartitionIdentifier(uint64_t partition) const {
    // The identifiers made here only store the id. The engine is not asked whether such an object
    // exists.
    return std::make_unique<da1_partition_identifier>(partition);
}
std::unique_ptr<disk_identifier> da1_object_creator::CreateDiskIdentifier(uint64_t disk) const {
    return std::make_unique<da1_disk_identifier>(disk);
}
std::unique_ptr<computer_identifier> da1_object_creator::CreateComputerIdentifier(uint64_t computer) const {
    return std::make_unique<da1_computer_identifier>(computer);
}
std::unique_ptr<pit_identifier> da1_object_creator::CreatePitIdentifier(uint64_t computer,
                                                                       uint64_t archiveDisk) const {
    return std::make_unique<da1_pit_identifier>(computer, archiveDisk);
}
// The location keeps a plain pointer to this creator, as the information objects below do, so the
// creator has to outlive everything it makes.
std::unique_ptr<volume_location> da1_object_creator::CreateVolumeLocation(uint64_t disk, uint64_t first,
                                                                         uint64_t count) const {
    return std::make_unique<da1_volume_location>(this, disk, first, count);
}
std::unique_ptr<partition_info> da1_object_creator::CreatePartitionInfo(uint64_t partition) const {
    // The kind can only be asked of a selected partition, so the new object's partition is left
    // selected. The class is chosen once, here, and the object keeps it for life.
    send(kCodeId, partition);
    if (ask(kCodeEasyVolumeDisk) != 0) return std::make_unique<da1_dynamic_partition_info>(this, partition);
    return std::make_unique<da1_partition_info>(this, partition);
}
// No query and no check: id 0 would also produce an object, so a caller for whom 0 means none must
// test first.
std::unique_ptr<disk_info> da1_object_creator::CreateDiskInfo(uint64_t disk) const {
    return std::make_unique<da1_disk_info>(this, disk);
}
std::unique_ptr<computer_info> da1_object_creator::CreateComputerInfo(uint64_t computer) const {
    return std::make_unique<da1_computer_info>(this, computer);
}
std::unique_ptr<computers_workspace> da1_object_creator::CreateComputersWorkspace() const {
    return std::make_unique<da1_computers_workspace>(this);
}

// Created on the first call, which the language makes safe against simultaneous callers, and never
// deleted. The objects of the view can therefore hold plain pointers to it until the process ends.
const da1_object_creator& da1_creator() {
    static const da1_object_creator* creator = new da1_object_creator();   // outlives every static user
    return *creator;
}

// A plain function, so that its address can be placed in the seam.
std::unique_ptr<computers_workspace> create_live_computers_workspace() {
    return da1_creator().CreateComputersWorkspace();
}

}  // namespace qzv
