// Probes that tell the objects of an archive computer (a backup archive
// opened as a computer) from live ones, and what they keep of the archive:
// the archive object, the archive point a disk belongs to, its number there,
// a partition's item in the archive.  Every probe answers "none" for objects
// that are not in an archive, so callers need no test of their own first.
#pragma once

#include <cstdint>
#include <string>

namespace Engine {
class ArchiveComputer;
class ArchiveIndex;
struct ArchivePointInfo;
struct ArchiveVolumeImage;
class ArchiveDisk;
class ArchiveObject;
class ArchivePartitionHolder;
class ArchivePlainDisk;
class Computer;
class Disk;
class Holder;
class UserHolderData;
}  // namespace Engine

namespace DaApi {

// The archive point of every disk (an archive-point index of -1).
constexpr int32_t kAllArchivePoints = -1;

bool is_archive_computer(const Engine::Computer* computer);
bool is_archive_disk(const Engine::Disk* disk);
const Engine::ArchiveDisk* AsArchiveDisk(const Engine::Disk* disk);
const Engine::ArchivePartitionHolder* AsArchivePartition(const Engine::Holder* holder);

// The plain disk through which an archive disk's image is read (opened on
// first use); null for other disks and when the archive keeps no image.
Engine::ArchivePlainDisk* ArchivePlainCopy(Engine::Disk* disk);
// The archive object of the archive computer holding the disk; null for
// other disks.
Engine::ArchiveObject* ArchiveOfDisk(const Engine::Disk* disk);
// The archive object of the archive computer holding the holder's disk.
Engine::ArchiveObject* ArchiveOfHolder(const Engine::Holder* holder);
// The disk's number inside its archive point; 0 for other disks.
uint32_t ArchiveDiskNumber(const Engine::Disk* disk);
// The archive point the disk belongs to (the item index of its start); 0
// for disks that are not in an archive.
int32_t ArchivePointOfDisk(const Engine::Disk* disk);
// Whether a disk is one of the archive point `archivePoint` (-1: any).
// Disks outside an archive belong to point 0.
bool DiskInArchivePoint(const Engine::Disk* disk, int32_t archivePoint);
// The partition's item index in its archive; 0 for other holders.
uint32_t ArchivePartitionItem(const Engine::Holder* holder);
// True for an archive partition that is not a dynamic volume.
bool IsArchivePartition(const Engine::Holder* holder);
// The 16-byte id of the computer's archive point `archivePoint`; false when
// the computer is no archive computer or its archive names no such point.
bool ArchivePointId(const Engine::Computer* computer, int32_t archivePoint, uint8_t (&id)[16]);
// The archive point of the computer whose id equals `id`: the point of the
// first of its disks, in list order, whose point has that id; -1 when none.
int32_t FindArchivePointIndex(const Engine::Computer* computer, const uint8_t (&id)[16]);

// The flag byte an archive disk keeps: whether its image carries partition
// tables (false for other disks).
bool ArchiveDiskFlag(const Engine::Disk* disk);
// The index of the archive computer that owns an archive partition's disk;
// null for other holders and when that archive keeps no index.
Engine::ArchiveIndex* ArchiveIndexOfPartition(const Engine::Holder* holder);
// The key by which an archive partition's image is opened (what the
// archive described of it); null for other holders.
const Engine::ArchiveVolumeImage* ImageKeyOfPartition(const Engine::Holder* holder);
// 1 for an archive partition whose partition record begins with a zero
// byte (the backup did not carry its length), else 0.
uint32_t HolderArchiveFlag(const Engine::Holder* holder);
// What the index of the archive computer tells about its archive point
// `archivePoint`; false for other computers, a computer whose archive keeps
// no index, a point of -1 or one the index does not know.
bool ArchivePointInfoOf(const Engine::Computer* computer, int32_t archivePoint, Engine::ArchivePointInfo& info);

// The holder's volume device name (holder operation 18): an archive
// partition's is the text its partition record keeps; any other holder's is
// its volume handler's device name; empty without a handler.
std::u16string HolderVolumeDeviceName(const Engine::Holder* holder);

// The holder's user-data request: a partition takes `data` over (the data
// it had before is deleted); other holders and a null holder take nothing
// and answer false, the caller keeping `data`.
bool HolderSetUserData(Engine::Holder* holder, Engine::UserHolderData* data);

}  // namespace DaApi
