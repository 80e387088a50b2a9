// The HFS+ and HFSX driver: mount, the metadata it owns, space, label and
// the services its metadata objects share (checked cache runs, write-back of
// changed areas).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_layout.h"
#include "fsdriver/posix_front.h"

namespace FsDriver::hfsplus {

class HFSPlusReplayItemsMap;
class HFSPlusJournal;
class HFSPlusVolumeHeader;
class AllocationFile;
class ExtentsOverflowFile;
class CatalogFile;
class AttributesFile;
class OpenedFilesInDirectoriesMap;
class HFSPlusDirectoryObject;

// Special-files clean flags: the file is on the disk as it is in memory.
enum CleanFlag : uint8_t {
    kCleanAllocation = 0x01,
    kCleanExtents = 0x02,
    kCleanCatalog = 0x04,
    kCleanAttributes = 0x08,
    kCleanAll = 0x0F,
};

class HFSPlusMetadata {
public:
    HFSPlusMetadata();
    virtual ~HFSPlusMetadata();   // special files first, the replay map last

    HFSPlusReplayItemsMap& GetReplayItemsMap();
    HFSPlusJournal* GetJournal() { return journal.get(); }   // none on a volume without journal
    HFSPlusVolumeHeader& GetVolumeHeader();
    HFSPlusVolumeHeader& GetAlternateVolumeHeader();
    AllocationFile& GetAllocationFile();
    ExtentsOverflowFile& GetExtentsOverflowFile();
    CatalogFile& GetCatalogFile();
    AttributesFile& GetAttributesFile();
    // 0 both headers, 1 journal, 2 allocation, 3 extents, 4 catalog, 5 attributes.
    bool Has(int k) const;

    std::unique_ptr<HFSPlusReplayItemsMap> replay;
    std::unique_ptr<HFSPlusJournal> journal;
    std::unique_ptr<HFSPlusVolumeHeader> header;
    std::unique_ptr<HFSPlusVolumeHeader> alternate;
    std::unique_ptr<AllocationFile> allocation;
    std::unique_ptr<ExtentsOverflowFile> extents;
    std::unique_ptr<CatalogFile> catalog;
    std::unique_ptr<AttributesFile> attributes;
};

class HFSPlusDriver : public FileSystemDriverPosix {
public:
    // Mounts; raises Common::Error when the volume is not an acceptable
    // HFS+ or HFSX volume.  A non-zero bitmap length makes it read-only.
    HFSPlusDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
                  const uint8_t* bitmap, uint32_t bitmapLength);
    ~HFSPlusDriver() override;

    // The framework's dismount (open files, file contents), then the commit,
    // marking the volume cleanly unmounted when every special file reached
    // the disk; raises the first failure.
    void Dismount() override;
    // Writes every change of the mount back, in an order that never lets the
    // disk point at what is not on it yet; the volume stays marked as
    // mounted.  Raises the first failed write, which ends it.
    void Commit();
    // Writes file contents only: metadata goes through the commit.
    void Flush() override;
    // After a failed write, or a change that failed half way (its state in
    // memory is not one the disk may get), nothing more of this mount is
    // written: every later commit and flush raises the first such failure.
    void Halt(const Common::Error& error);
    bool IsHalted() const { return !halted_.IsEmpty(); }
    // Runs a change of the metadata; when it fails after it changed
    // something, the mount halts.
    void Change(const std::function<void()>& change);
    // Counts every change of the metadata in memory.
    void NoteChange() { ++changes_; }
    void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) override;
    std::u16string GetLabel() override;
    // Exact comparison of two zero-terminated UTF-16 names.
    int CompareNames(const void* first, const void* second) override;
    bool SupportsBackup() override { return true; }
    // The folder of a catalog node id (0: the root folder); raises as the
    // directory object's construction does.
    DirectoryObject* OpenDirectory(uint32_t id) override;
    const char* GetName() override { return "HFS+"; }

    // ---- services of the metadata objects ----------------------------------------
    uint32_t GetSectorSize() const;                 // 0x4000E for a sector size of 0
    uint64_t BytesToSectors(uint64_t bytes) const;  // 0x4000E when not a whole number of sectors
    VolumeHeader& GetVolumeHeaderData();
    bool IsReadOnly() const { return readOnly_; }
    void SetReadOnly() { readOnly_ = true; }
    HFSPlusMetadata& GetMetadata();
    uint8_t* GetCleanFlags() { return &cleanFlags_; }
    bool IsCaseSensitive() const;                   // HFSX catalog with binary order
    // A cached run of exactly [first, first + count): overlapping runs of
    // other shapes are written back (when dirty) and dropped first, so no
    // stale copy of a sector is ever read; one still in use is 0x4000D.
    CacheBlockRef GetRun(uint64_t first, uint64_t count, bool noRead = false);
    // Writes every dirty cached run that begins inside one of the areas, in
    // the order of the areas, and empties the set; the first failed write
    // ends it (0x40003, the device error as cause), its area and those behind
    // it staying in the set and their runs dirty.  A halted mount writes
    // nothing and raises its first failure.
    void FlushAreas(std::set<SectorArea>& areas);
    // Asks the device to put what it was given on the medium; 0x40003, and
    // the mount halts (what was written since the last flush may be lost).
    void FlushDevice();
    // The run is about to change; the first change of a mount makes a test
    // write to the device, whose failure halts the mount as any failed write
    // does (so that a change failing there is never completed by a later
    // commit).
    void PrepareWrite(CacheBlockRef& run);
    // Before the first change of a mount reaches the cache: the volume is
    // marked as mounted on the disk (attributes and last mounted version of
    // the primary header, written and flushed at once), so that a failure or
    // a crash later leaves it marked as not cleanly unmounted.
    void NoteFirstChange();
    // Drops idle cached runs inside a released block area (their bytes
    // belong to nobody any more).
    void DropCachedBlocks(const BlockArea& blocks);
    // Makes the folder that keeps hard-link inodes, under the root folder
    // (0x4000C on a read-only mount, 0x40013 when it is there already).
    void CreatePrivateDataFolder();
    // The private data folder's directory object, held by the driver once
    // opened (0x40011 when the volume has no such folder).
    HFSPlusDirectoryObject& OpenPrivateDataFolder();
    HFSPlusDirectoryObject* PrivateDataFolderObject() const { return privateFolder_; }
    // The live folders and their open files (0x4000D when missing).
    OpenedFilesInDirectoriesMap& OpenedFiles();
    OpenedFilesInDirectoriesMap* OpenedFilesOrNull() const { return openedFiles_.get(); }

protected:
    // A write or a device flush of the framework's own (its dismount, the
    // cache giving up runs) failed: the mount halts as at a failed write.
    void OnWriteFailure() override;

private:
    void Mount(const uint8_t* bitmap, uint32_t bitmapLength);
    void MarkMounted();
    void WriteBack(bool finalUnmount);

    void ReleaseDirectories();

    std::unique_ptr<HFSPlusMetadata> metadata_;
    std::unique_ptr<OpenedFilesInDirectoriesMap> openedFiles_;
    HFSPlusDirectoryObject* privateFolder_ = nullptr;   // one reference held
    bool readOnly_ = false;
    uint8_t cleanFlags_ = 0;
    bool caseSensitive_ = false;
    bool mountWritten_ = false;
    bool unmountWritten_ = false;
    Common::Error halted_;
    uint64_t changes_ = 0;
};

// The probe's opener: the driver, or null when the volume is not HFS+.
FileSystemDriver* OpenHfsPlusVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                    uint32_t cacheKey, const void* firstSector, const uint8_t* bitmap,
                                    uint32_t bitmapLength);

// HFS+ times: seconds since 1904-01-01.
uint32_t NowHfsUtc();
uint32_t NowHfsLocal();

}  // namespace FsDriver::hfsplus
