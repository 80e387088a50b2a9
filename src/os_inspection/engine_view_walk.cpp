// The engine-backed iterators, computers and workspace, and the connection
// of the inspection's objects to the command interface's seam.
#define WZT_SOURCE_ID 0x0A110203

#include <memory>

#include "da_api/state/da_pending.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/lookups.h"
#include "os_inspection/engine_view_objects.h"
#include "os_inspection/file_location.h"
#include "os_inspection/offline_restore.h"
#include "os_inspection/partition_fs.h"
#include "os_inspection/names.h"

namespace qzv {

namespace {
// The engine's answer when there is no further archive point. It equals the starting value of
// archiveDisk_, so sending it asks for the first one.
constexpr uint64_t kNoArchiveDisk = 0xFFFFFFFF;
}  // namespace

// ---- partition iterators -----------------------------------------------------------

da1_partition_iterator::da1_partition_iterator(const da1_object_creator* creator, uint64_t disk)
    : creator_(creator), disk_(disk), walkedDisk_(disk) {
    // During construction this reaches the base's own Accept, which takes every partition, as
    // wanted here.
    Step();
}

da1_partition_iterator::da1_partition_iterator(const da1_object_creator* creator, uint64_t disk,
                                               uint64_t walkedDisk)
    : creator_(creator), disk_(disk), walkedDisk_(walkedDisk) {}

// Moves to the next holder with a partition id that the iterator accepts;
// free space and partition tables are passed over.
void da1_partition_iterator::Step() {
    // The disk is needed only on the first step. Later the handle alone brings back the position,
    // wherever the selection has gone in the meantime.
    if (handle_ == 0) send(kCodeDisk, walkedDisk_);
    // On the first step this sends 0, the place before the first holder.
    send(kCodeHolder, handle_);
    for (;;) {
        if (ask(kCodeDisk) == 0) {
            handle_ = 0;
            return;
        }
        send(kCodeNextHolder, 0);
        const uint64_t holder = ask(kCodeHolder);
        // The disk has no further holder. Handle 0 makes IsValid false.
        if (holder == 0) {
            handle_ = 0;
            return;
        }
        // The order matters: Accept is asked only about a holder with a partition id. If the
        // holders have ids 0, 0 and 5, one call passes over the first two and stops at the third.
        if (ask(kCodeId) != 0 && Accept()) {
            handle_ = holder;
            return;
        }
    }
}

// Without the test, Next at the end would start again from the first holder, since Step takes
// handle 0 as the beginning.
void da1_partition_iterator::Next() {
    if (IsValid()) Step();
}

// Selects the holder again because other queries may have moved the selection, then reads its id
// afresh. Does not advance, so repeated calls give separate objects for the same partition.
std::unique_ptr<partition_info> da1_partition_iterator::Get() const {
    if (!IsValid()) return nullptr;
    send(kCodeHolder, handle_);
    const uint64_t id = ask(kCodeId);
    return id ? creator_->CreatePartitionInfo(id) : nullptr;
}

da1_dynamic_partition_iterator::da1_dynamic_partition_iterator(const da1_object_creator* creator, uint64_t disk,
                                                               uint64_t easyVolumeDisk)
    : da1_partition_iterator(creator, disk, easyVolumeDisk) {
    // Taken here and not in the base constructor, because only now does the virtual call reach
    // this class's Accept.
    Step();
}

// A volume is listed only under the disk of its first extent. With extents on disks 2 and 3 it
// appears for disk 2 and not for disk 3, so walking all disks shows it once. Disk ids are compared
// in their low 32 bits, and an id with higher bits set matches nothing.
bool da1_dynamic_partition_iterator::Accept() const {
    if ((disk_ >> 32) != 0) return false;
    const std::vector<engine_extent> extents = current_extents();
    return !extents.empty() && extents.front().disk == (disk_ & 0xFFFFFFFF);
}

std::unique_ptr<partition_iterator> da1_object_creator::CreatePartitionIterator(uint64_t disk) const {
    // The disk must be selected before its scheme and computer are asked for.
    send(kCodeDisk, disk);
    if (ask(kCodeSchemeType) != 0 && ask(kCodeComputer) != 0) {
        // Moves the selection to the easy-volume disk, so the query in the next line yields that
        // disk's id, while disk still names the physical one. The iterator needs both.
        send(kCodeEasyVolumeDisk, 1);
        return std::make_unique<da1_dynamic_partition_iterator>(this, disk, ask(kCodeDisk));
    }
    return std::make_unique<da1_partition_iterator>(this, disk);
}

// ---- disk iterator -------------------------------------------------------------------

da1_disk_iterator::da1_disk_iterator(const da1_object_creator* creator, uint64_t computer)
    : creator_(creator), computer_(computer) {
    // Moves to the first disk, so IsValid is meaningful from the start.
    Step();
}

// Advances to the next disk. An ordinary computer has one list of disks; an archive has one for
// each archive point. For points 1 with disks 10 and 11 and 2 with no disks, successive steps give
// 10 and 11, then pass through the empty point 2 and end with disk_ 0.
void da1_disk_iterator::Step() {
    send(kCodeComputer, computer_);
    // The computer could not be selected, for instance because the engine does not know the id;
    // the walk ends.
    if (ask(kCodeComputer) == 0) {
        disk_ = 0;
        return;
    }
    const bool archive = ask(kCodeIsArchive) != 0;
    for (;;) {
        // No disk of a point is current, either at the very start or because a point is exhausted,
        // so the next point is needed first.
        if (disk_ == 0 && archive) {
            // The old point is sent, advanced and read back, because the advancing command works
            // on the engine's selected point.
            send(kCodeArchivePoint, archiveDisk_);
            send(4, 0);   // the next archive disk number
            archiveDisk_ = ask(kCodeArchivePoint);
            // disk_ is 0 at this place, so returning leaves the iterator at its end.
            if (archiveDisk_ == kNoArchiveDisk) return;
        }
        // Sent on every round, since a later call may find the selection on another point.
        if (archive) send(kCodeArchivePoint, archiveDisk_);
        // Disk 0 is the place before the first disk of the list.
        send(kCodeDisk, disk_);
        send(kCodeNextDisk, 0);
        disk_ = ask(kCodeDisk);
        // The easy-volume disk is the engine's container and not a physical disk; its volumes
        // appear through the partition iterators of the disks they lie on. disk_ keeps its id, so
        // the next round goes on from there.
        if (disk_ != 0 && ask(kCodeEasyVolumeDisk) != 0) continue;
        // A disk was found, or the only list of an ordinary computer is finished. For an archive,
        // 0 merely ends this point and the loop goes on to the next.
        if (disk_ != 0 || !archive) return;
    }
}

// Without the test, a finished walk would begin again, since Step treats disk 0 as the start.
void da1_disk_iterator::Next() {
    if (IsValid()) Step();
}

std::unique_ptr<disk_info> da1_disk_iterator::Get() const {
    return IsValid() ? creator_->CreateDiskInfo(disk_) : nullptr;
}

std::unique_ptr<disk_iterator> da1_object_creator::CreateDiskIterator(uint64_t computer) const {
    return std::make_unique<da1_disk_iterator>(this, computer);
}

// ---- computers -------------------------------------------------------------------------

da1_computer_iterator::da1_computer_iterator(const da1_object_creator* creator)
    : creator_(creator), computer_(Engine::NextComputer(nullptr)) {}

// NextComputer with null gives the first computer, as in the constructor, so a finished iterator
// must not pass its null on.
void da1_computer_iterator::Next() {
    if (computer_) computer_ = Engine::NextComputer(computer_);
}

// The signed number goes through uint32_t so that it is not sign-extended: -1 becomes id
// 0xFFFFFFFF. FindPartitionByDriveLetter reverses this cast.
std::unique_ptr<computer_info> da1_computer_iterator::Get() const {
    return computer_ ? creator_->CreateComputerInfo(uint64_t(uint32_t(computer_->number))) : nullptr;
}

std::unique_ptr<computer_iterator> da1_object_creator::CreateComputerIterator() const {
    return std::make_unique<da1_computer_iterator>(this);
}

void da1_computer_info::Select() const { send(kCodeComputer, id_); }

std::unique_ptr<disk_iterator> da1_computer_info::CreateDiskIterator() const {
    return creator_->CreateDiskIterator(id_);
}
std::unique_ptr<computer_info> da1_computer_info::Clone() const { return creator_->CreateComputerInfo(id_); }
bool da1_computer_info::IsLocal() const {
    Select();
    return ask(kCodeLocal) != 0;
}
bool da1_computer_info::IsArchive() const {
    Select();
    return ask(kCodeIsArchive) != 0;
}
bool da1_computer_info::IsEmulated() const {
    Select();
    return ask(kCodeEmulated) != 0;
}
// The file object travels as an address inside the 64-bit command value. The engine answers by
// moving its selection, so the partition id is read back afterwards, and 0 gives null.
std::unique_ptr<partition_info> da1_computer_info::FindPartitionOfFile(file_object* file) const {
    Select();
    send(kCodeFindFolder, uint64_t(reinterpret_cast<uintptr_t>(file)));
    const uint64_t partition = ask(kCodeId);
    return partition ? creator_->CreatePartitionInfo(partition) : nullptr;
}
// Uses the engine's lookup functions and not the selection, which moves only when the result
// object is created. Null is returned for an unknown computer, an unused letter, a holder that is
// no partition, or one without an id.
std::unique_ptr<partition_info> da1_computer_info::FindPartitionByDriveLetter(char letter, int view) const {
    Engine::Computer* computer = Engine::FindComputer(int32_t(uint32_t(id_)));
    if (!computer) return nullptr;
    Engine::Holder* holder = Engine::FindHolderByLetter(computer, uint8_t(letter), view);
    if (!holder || !holder->IsPartition() || holder->GetId() == 0) return nullptr;
    return creator_->CreatePartitionInfo(holder->GetId());
}
// This and GetParameterText read a value of the selected computer's group, so both depend on
// Select.
Guid16 da1_computer_info::GetParameterGuid() const {
    Select();
    return current_group_guid();
}
std::string da1_computer_info::GetParameterText() const {
    Select();
    return current_group_name();
}

Common::Error da1_computer_info::ResolvePath(const std::u16string& path, std::unique_ptr<partition_info>& partition,
                                             std::unique_ptr<disk_info>& disk) const {
    Select();
    // The old disk and holder are cleared first, so that an id found after the path command comes
    // from the path and not from an earlier selection.
    send(kCodeDisk, 0);
    send(kCodeHolder, 0);
    send(kCodePath, uint64_t(reinterpret_cast<uintptr_t>(path.c_str())));
    // Both ids are read before any object is created, because CreatePartitionInfo moves the
    // selection.
    const uint64_t partitionId = ask(kCodeId), diskId = ask(kCodeDisk);
    if (partitionId == 0 && diskId == 0) {
        const std::string text = "Unable to resolve strid: " + narrow(path);
        return Common::Error(WZT_SITE(1), kErrorUnresolvedPath, text.c_str());
    }
    // Reached only after success, so a failed call leaves the caller's objects alone.
    partition.reset();
    disk.reset();
    // A resolved partition may come with its disk selected as well, so the partition takes
    // precedence and the disk is returned only when there is no partition.
    if (partitionId != 0) partition = creator_->CreatePartitionInfo(partitionId);
    else disk = creator_->CreateDiskInfo(diskId);
    return Common::Error();
}

std::unique_ptr<volume_location> da1_computer_info::GetLocationOfFile(file_object* file) const {
    // The location is used only if the lookup reports no error and a disk is set, because the disk
    // is dereferenced for its number.
    Engine::OfflineVolumeLocation location;
    Common::Error error = locate_file_volume(file, location);
    if (!error.IsEmpty() || !location.disk) {
        Common::DropError(error);   // a volume the engine cannot place has no location: null
        return nullptr;
    }
    return creator_->CreateVolumeLocation(uint64_t(uint32_t(location.disk->GetNumber())), location.firstSector,
                                          location.sectorCount);
}

std::unique_ptr<computer_identifier> da1_computer_info::GetIdentifier() const {
    return creator_->CreateComputerIdentifier(id_);
}

// ---- the workspace -----------------------------------------------------------------------

std::unique_ptr<computer_info> da1_computers_workspace::GetLocalComputer() const {
    // This command selects the local computer, whose id is then read back; it works whatever was
    // selected before.
    send(kCodeLocal, 0);
    return creator_->CreateComputerInfo(ask(kCodeComputer));
}
std::unique_ptr<computers_workspace> da1_computers_workspace::Clone() const {
    return creator_->CreateComputersWorkspace();
}
std::unique_ptr<computer_iterator> da1_computers_workspace::CreateComputerIterator() const {
    return creator_->CreateComputerIterator();
}
// Walks the list of recorded commands from its head and stops at the first marker. An empty list
// gives false.
bool da1_computers_workspace::HasMarks() const {
    for (DaApi::DaRecordedCommand* node = DaApi::DaApiFirstRecordedCommand(); node; node = node->next)
        if (node->code == DaApi::kStepMarker) return true;
    return false;
}

// The selection goes onto the command interface's stack with recording off
// in between.  The partition is saved by its id, not by its start sector:
// re-selected by id it comes back exactly, also when the queries between
// the two ended on another disk, where a sector would find another
// partition or none.  It is restored before its disk and computer, as the
// command interface's own undo restores a selection.
void da1_computers_workspace::SaveSelection() {
    // The recording flag is pushed first, while it still has the caller's value, and switched off
    // after that. In the other order the saved value would always be off.
    send(kCodePush, kCodeRecordingOff);
    send(kCodeRecordingOff, 1);
    // The order has to mirror the list in RestoreSelection, because the stack gives back the last
    // value first. A setting added to one list must be added to the other at the opposite end.
    for (int32_t code : {kCodeComputer, kCodeDisk, kCodeId, kCodeSortNumbers, kCodeSortLetters})
        send(kCodePush, uint64_t(code));
}

void da1_computers_workspace::RestoreSelection() {
    // Switched off again because code between the two calls may have turned it on, and the pops
    // should not be recorded.
    send(kCodeRecordingOff, 1);
    // The recording flag comes last, so it returns to the caller's value only when everything else
    // is back in place.
    for (int32_t code : {kCodeSortLetters, kCodeSortNumbers, kCodeId, kCodeDisk, kCodeComputer, kCodeRecordingOff})
        send(kCodePop, uint64_t(code));
}

// Nothing here turns recording on again. Inside a SaveSelection and RestoreSelection pair, the
// restore brings back the earlier value.
void da1_computers_workspace::StopRecording() { send(kCodeRecordingOff, 1); }

void da1_computers_workspace::SetBatchMode(bool enter) { Engine::SetBatchMode(enter); }

bool da1_computers_workspace::GetCallerFlag() const { return ask(kCodeCallerFlag) != 0; }

// ---- the seam ------------------------------------------------------------------------------

namespace {
// Joins the two halves of a 64-bit id. The high half is widened before the shift, as a 32-bit
// value cannot be shifted by 32 places: high 1 and low 5 give 0x100000005.
std::unique_ptr<computer_identifier> MakeComputerIdentifier(uint32_t low, uint32_t high) {
    return da1_creator().CreateComputerIdentifier((uint64_t(high) << 32) | low);
}
// Joins two ids in the same way, first the computer's and then the index within the archive.
std::unique_ptr<pit_identifier> MakePitIdentifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow,
                                                  uint32_t indexHigh) {
    return da1_creator().CreatePitIdentifier((uint64_t(computerHigh) << 32) | computerLow,
                                             (uint64_t(indexHigh) << 32) | indexLow);
}
}  // namespace

// Collects the inspection's functions in one structure and installs it in a single call, so the
// command interface gets at these objects without naming their classes.
void connect_os_inspection() {
    InspectionSeam seam;
    seam.createBootRestore = &create_offline_boot_restore;
    seam.createWorkspace = &create_live_computers_workspace;
    seam.createComputerIdentifier = &MakeComputerIdentifier;
    seam.createPitIdentifier = &MakePitIdentifier;
    // The file-replacement queue opens partitions through the mount cache, so
    // it shares the driver that inspection already holds for that partition.
    seam.openPartitionFileSystem = [](uint64_t partitionId, uint8_t mode) {
        // The caller chooses the mode here, whereas GetRootDirectory opens through the same
        // function with the system view.
        return open_partition_file_system(FsDriver::kFileSystemProbe, partitionId, mode);
    };
    // The file and folder objects handed to commands 70 and 193.
    seam.identifyFileLocation = &read_file_location;
    // Installed only after all the fields above are filled; an assignment to the local structure
    // after this line could come too late.
    SetInspectionSeam(seam);
    connect_partition_file_system_release();
}

}  // namespace qzv
