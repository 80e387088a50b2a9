// The FAT12/16/32 driver: volume geometry from the boot sector, the FAT
// table handlers, the free count kept with the FSInfo sector, the cluster
// allocator, FAT mirroring at flush and the volume label.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/windows_front.h"
#include "fsdriver/fat/fat_layout.h"

namespace FsDriver::Fat {

// Errors the FAT driver raises and catches by class.
class FileNotFound : public Common::Error {
public:
    FileNotFound();
};
class FileDiskFull : public Common::Error {
public:
    FileDiskFull();
};

// A stretch of clusters: while walking a chain, first..end-1 are
// consecutive clusters each pointing to the next and `next` is the FAT value
// of end-1; while searching free space, first..end-1 are free and `next` is
// where the next search goes on.
struct ClusterRun {
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t next = 0;
};

class FATDriver;

// Access to the active FAT copy for one entry width.
class FATHandler {
public:
    explicit FATHandler(FATDriver& driver) : driver_(driver) {}
    virtual ~FATHandler() = default;
    virtual bool NextRun(ClusterRun& run) = 0;
    virtual bool FindFreeRun(ClusterRun& run, bool wrap) = 0;
    virtual void SetEntry(uint32_t cluster, uint32_t value) = 0;
    virtual uint32_t CountFree() = 0;
    // The value of one entry (0 = free).
    virtual uint32_t GetEntry(uint32_t cluster) = 0;

protected:
    FATDriver& driver_;
};

std::unique_ptr<FATHandler> MakeFat12Handler(FATDriver& driver);
std::unique_ptr<FATHandler> MakeFat16Handler(FATDriver& driver);
std::unique_ptr<FATHandler> MakeFat32Handler(FATDriver& driver);

class FATDirectory;

class FATDriver : public FileSystemDriverWindows {
public:
    // Mounts; raises 0x4000D for a boot sector it does not accept.
    FATDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
              const void* firstSector, const uint8_t* clusterFilter, uint32_t filterBits);
    ~FATDriver() override;

    void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) override;
    std::u16string GetLabel() override;
    int CompareNames(const void* first, const void* second) override;
    void NormalizeName(std::u16string& name) override;
    void Control(void* request) override;
    DirectoryObject* OpenDirectory(uint32_t id) override;
    const char* GetName() override { return rootCluster_ ? "FAT32" : "FAT16"; }
    void Flush() override;
    // Writes the free count into the FSInfo sector when it changed, then
    // flushes as every driver does; a failure of either raises.
    void Dismount() override;
    uint32_t ClampClusterHint(uint32_t cluster) const { return IsValidCluster(cluster) ? cluster : 2; }

    bool IsValidCluster(uint32_t cluster) const { return cluster - 2 < clusterCount_; }
    // Whether a table value ends a chain (at or above 0xFF8, 0xFFF8 or
    // 0x0FFFFFF8 by the entry width).
    bool IsEndMark(uint32_t value) const {
        return value >= (entryBits_ == 12 ? 0xFF8u : entryBits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
    uint64_t ClusterToSector(uint32_t cluster) const {
        return uint64_t(cluster - 2) * sectorsPerCluster_ + firstDataSector_;
    }
    uint32_t AllocateCluster();
    // The runs of a chain, walked in full; a looping or over-long chain
    // raises 0x4000D and nothing is changed.
    std::vector<ClusterRun> WalkChain(uint32_t first);
    // Frees the clusters of runs WalkChain returned.
    void FreeRuns(const std::vector<ClusterRun>& runs);
    void FreeChain(uint32_t first);
    // Before a file's or folder's clusters are given up (a delete, a
    // truncation): a chain that another one leads into, at its first
    // cluster or further on, is cross-linked, and freeing it would free
    // clusters the other keeps: raises 0x4000D.  The table's links are
    // learnt by one pass the first time; a chain that merely starts where
    // another entry's chain starts is not seen.
    void CheckNotCrossLinked(uint32_t first);
    // Directory clusters are written after the data and the FAT at flush,
    // so that no entry on disk names a cluster the FAT does not hold.
    void NoteDirectoryCluster(uint32_t cluster) { directoryClusters_.insert(cluster); }
    // Writes the table's dirty sectors to every copy now and flushes the
    // device (0x40003 with the device error as cause).
    void WriteTableNow();
    uint32_t GetFreeClusterCount(bool strict);
    void MakeFilesFirst(const char16_t* name1, const char16_t* name2);
    // Runs of free clusters for the allocator and MakeContiguous.
    ClusterRun& Cursor() { return cursor_; }
    void AdjustFreeCount(int64_t delta) { freeClusters_ = uint32_t(int64_t(freeClusters_) + delta); }

    FATHandler& Handler() { return *handler_; }
    uint32_t ClusterCount() const { return clusterCount_; }
    uint32_t RootCluster() const { return rootCluster_; }
    uint32_t SectorsPerCluster() const { return sectorsPerCluster_; }
    uint32_t BytesPerCluster() const { return sectorsPerCluster_ * SectorSize(); }
    uint32_t FirstDataSector() const { return firstDataSector_; }
    uint32_t RootDirectorySectors() const { return rootDirSectors_; }
    uint32_t ActiveFatStart() const { return activeFatStart_; }
    uint32_t FatSize() const { return fatSize_; }
    uint32_t ReservedSectors() const { return reservedSectors_; }
    uint32_t FatCount() const { return fatCount_; }
    bool MirrorsFats() const { return mirrorFats_; }
    uint32_t FsInfoSectorNumber() const { return fsInfoSector_; }
    // 12, 16 or 32: the width of the table's entries.
    uint32_t EntryBits() const { return entryBits_; }
    // With a cluster filter: is the cluster marked?
    bool HasFilter() const { return filterBits_ != 0; }
    bool FilterMarks(uint32_t cluster) const;

private:
    void Mount(const void* firstSector);
    void WriteFsInfoCount();
    bool IsDirectoryRun(uint64_t first) const;
    Common::Error FlushFatArea();

    uint32_t clusterCount_ = 0;
    uint32_t rootCluster_ = 0;
    const uint8_t* filter_ = nullptr;
    uint32_t filterBits_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    uint32_t reservedSectors_ = 0;
    uint32_t fsInfoSector_ = 0;
    uint32_t fatSize_ = 0;
    uint32_t fatCount_ = 0;
    uint32_t activeFatStart_ = 0;
    uint32_t rootDirSectors_ = 0;
    uint32_t firstDataSector_ = 0;
    uint32_t fsInfoBaseline_ = 0;
    uint32_t freeClusters_ = 0;
    bool freeCountValid_ = false;
    bool mirrorFats_ = false;
    bool dismounting_ = false;   // Flush writes the reserved sectors too
    std::unique_ptr<FATHandler> handler_;
    ClusterRun cursor_{2, 2, 2};
    uint8_t bootLabel_[11] = {};
    uint32_t entryBits_ = 0;
    std::set<uint32_t> directoryClusters_;
    // The links of the table as one pass read them: the clusters some
    // entry leads into (cleared as clusters are freed) and those two
    // entries lead into (never freed while this mount lasts).
    bool linksKnown_ = false;
    std::vector<bool> linkedInto_;
    std::set<uint32_t> mergePoints_;
};

// The opener of the volume probe: a new driver, or null when the volume is
// not FAT or its structures are refused.
FileSystemDriver* OpenFatVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                uint32_t filterBits);

constexpr uint32_t kTagMakeFilesFirst = MakeTag('M', 'K', 'F', 'F');
constexpr uint32_t kTagDefragment = MakeTag('D', 'F', 'R', 'G');
static_assert(kTagMakeFilesFirst == 0x46464B4D && kTagDefragment == 0x47524644);

}  // namespace FsDriver::Fat
