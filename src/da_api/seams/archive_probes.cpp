/*
 * Tells archive objects from live ones by their runtime type and reads archive facts from the
 * archive subclasses. Disk and holder probes mostly start at the casts AsArchiveDisk and
 * AsArchivePartition, which give null for a null pointer as well as for a live object; that null
 * becomes the neutral answer, such as null, 0 or false. Probes that need the archive object or its
 * index climb from holder to disk to computer and cast once more there.
 */
#include "da_api/seams/archive_probes.h"

#include <cstring>

#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/vol_handler.h"

namespace DaApi {

bool is_archive_computer(const Engine::Computer* computer) { return Engine::IsArchiveComputer(computer); }

const Engine::ArchiveDisk* AsArchiveDisk(const Engine::Disk* disk) {
    return dynamic_cast<const Engine::ArchiveDisk*>(disk);
}

bool is_archive_disk(const Engine::Disk* disk) { return AsArchiveDisk(disk) != nullptr; }

const Engine::ArchivePartitionHolder* AsArchivePartition(const Engine::Holder* holder) {
    return dynamic_cast<const Engine::ArchivePartitionHolder*>(holder);
}

std::u16string HolderVolumeDeviceName(const Engine::Holder* holder) {
    if (!holder) return std::u16string();
    // Tested first, so an archive partition answers from its record and its volume handler is not
    // asked.
    if (const Engine::ArchivePartitionHolder* archived = AsArchivePartition(holder))
        return archived->GetVolumeDeviceName();
    std::u16string name;
    Engine::VolHandler* handler = holder->GetVolume();
    // A handler that cannot tell its name leaves the text empty.
    if (handler && !handler->GetDeviceName(name).IsEmpty()) name.clear();
    return name;
}

Engine::ArchivePlainDisk* ArchivePlainCopy(Engine::Disk* disk) {
    // Casts on its own because AsArchiveDisk hands back a const pointer and MakePlainCopy is
    // called on a mutable disk.
    auto* archiveDisk = dynamic_cast<Engine::ArchiveDisk*>(disk);
    return archiveDisk ? archiveDisk->MakePlainCopy() : nullptr;
}

Engine::ArchiveObject* ArchiveOfDisk(const Engine::Disk* disk) {
    if (!is_archive_disk(disk)) return nullptr;
    const auto* computer = dynamic_cast<const Engine::ArchiveComputer*>(disk->GetComputer());
    return computer ? computer->GetArchive() : nullptr;
}

Engine::ArchiveObject* ArchiveOfHolder(const Engine::Holder* holder) {
    // Any holder on an archive disk gets an answer here, while ArchiveIndexOfPartition insists on
    // an archive partition.
    return holder ? ArchiveOfDisk(holder->disk) : nullptr;
}

uint32_t ArchiveDiskNumber(const Engine::Disk* disk) {
    const Engine::ArchiveDisk* archiveDisk = AsArchiveDisk(disk);
    return archiveDisk ? archiveDisk->GetDiskNumberInPoint() : 0;
}

int32_t ArchivePointOfDisk(const Engine::Disk* disk) {
    const Engine::ArchiveDisk* archiveDisk = AsArchiveDisk(disk);
    // 0 is also a valid point index, so a caller that must tell a live disk from point 0 has to
    // ask is_archive_disk.
    return archiveDisk ? archiveDisk->ArchivePoint() : 0;
}

bool DiskInArchivePoint(const Engine::Disk* disk, int32_t archivePoint) {
    // The -1 test comes first and matches even a null disk. A live disk counts as point 0, so it
    // matches 0 but not 2.
    return archivePoint == kAllArchivePoints || ArchivePointOfDisk(disk) == archivePoint;
}

uint32_t ArchivePartitionItem(const Engine::Holder* holder) {
    const Engine::ArchivePartitionHolder* partition = AsArchivePartition(holder);
    return partition ? partition->ItemIndex() : 0;
}

bool IsArchivePartition(const Engine::Holder* holder) {
    const Engine::ArchivePartitionHolder* partition = AsArchivePartition(holder);
    return partition && partition->Image().dynamicVolume == 0;
}

bool ArchivePointId(const Engine::Computer* computer, int32_t archivePoint, uint8_t (&id)[16]) {
    const auto* archiveComputer = dynamic_cast<const Engine::ArchiveComputer*>(computer);
    // Negative points are refused before the unsigned cast, which would turn -1 into 4294967295.
    if (!archiveComputer || !archiveComputer->GetArchive() || archivePoint < 0) return false;
    return archiveComputer->GetArchive()->ArchivePointId(uint32_t(archivePoint), id);
}

int32_t FindArchivePointIndex(const Engine::Computer* computer, const uint8_t (&id)[16]) {
    if (!is_archive_computer(computer)) return kAllArchivePoints;
    for (const Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        uint8_t pointId[16];
        const int32_t point = ArchivePointOfDisk(d);
        // The order matters: pointId is filled only when ArchivePointId succeeds, so it must not
        // be compared otherwise. With disks of points 0, 0 and 3 and the id of point 3, the first
        // two comparisons fail and the third returns 3. A point without a disk in the list cannot
        // be found.
        if (ArchivePointId(computer, point, pointId) && std::memcmp(pointId, id, sizeof pointId) == 0) return point;
    }
    return kAllArchivePoints;
}

bool ArchiveDiskFlag(const Engine::Disk* disk) {
    const Engine::ArchiveDisk* archiveDisk = AsArchiveDisk(disk);
    return archiveDisk && archiveDisk->HasTableTree();
}

Engine::ArchiveIndex* ArchiveIndexOfPartition(const Engine::Holder* holder) {
    if (!AsArchivePartition(holder) || !holder->disk) return nullptr;
    const auto* computer = dynamic_cast<const Engine::ArchiveComputer*>(holder->disk->GetComputer());
    return computer ? computer->GetIndex() : nullptr;
}

const Engine::ArchiveVolumeImage* ImageKeyOfPartition(const Engine::Holder* holder) {
    const Engine::ArchivePartitionHolder* partition = AsArchivePartition(holder);
    return partition ? &partition->Image() : nullptr;
}

uint32_t HolderArchiveFlag(const Engine::Holder* holder) {
    const Engine::ArchivePartitionHolder* partition = AsArchivePartition(holder);
    // The conditional covers the whole && expression: a null partition gives 0, sizedBackup 0
    // gives 1, and any other value gives 0.
    return partition && partition->Record().record.sizedBackup == 0 ? 1 : 0;
}

bool ArchivePointInfoOf(const Engine::Computer* computer, int32_t archivePoint, Engine::ArchivePointInfo& info) {
    const auto* archiveComputer = dynamic_cast<const Engine::ArchiveComputer*>(computer);
    if (!archiveComputer || !archiveComputer->GetIndex() || archivePoint < 0) return false;
    return archiveComputer->GetIndex()->DescribePoint(uint32_t(archivePoint), info);
}

bool HolderSetUserData(Engine::Holder* holder, Engine::UserHolderData* data) {
    if (!holder || !holder->IsPartition()) return false;
    // The cast has no runtime check of its own and relies on IsPartition having answered true.
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    // Setting the same pointer again must not delete it, or the holder would keep a dangling
    // pointer. Null data deletes the old object and leaves the partition without any.
    if (partition->userData != data) delete partition->userData;
    partition->userData = data;
    return true;
}

}  // namespace DaApi
