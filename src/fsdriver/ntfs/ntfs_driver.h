// The NTFS driver: boot-sector checks and derived sizes, the volume
// metadata it owns (MFT, file-record table, attribute definitions, upcase
// table, cluster bitmap), $Volume's version, label and object id, name
// comparison through the upcase table and the record filter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/driver.h"
#include "fsdriver/windows_front.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/bitmap.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

class NTFSFile;
class Index;
class SecurityStore;
class ExtendIndex;

class UpcaseTable {
public:
    // Reads and checks record 10's data; raises 0x4000D for a bad table.
    void Load(NTFSDriver& driver);
    // For tests: a table given directly, checked the same way.
    void Assign(std::vector<uint16_t> table);
    char16_t ToUpper(char16_t unit) const { return unit < table_.size() ? char16_t(table_[unit]) : unit; }
    size_t Length() const { return table_.size(); }

private:
    void Check() const;
    std::vector<uint16_t> table_;
};

// Case-insensitive order of two names through the upcase table: -1, 0, 1.
int CompareUpcase(const UpcaseTable& upcase, const char16_t* a, size_t aLength, const char16_t* b, size_t bLength);

class AttributeDefinitions {
public:
    void Load(NTFSDriver& driver);
    // The 160-byte entry of a type, or null.
    const uint8_t* Find(uint32_t type) const;

private:
    std::map<uint32_t, std::vector<uint8_t>> entries_;
};

// Geometry taken from a boot sector, before anything else is read.
struct BootGeometry {
    uint64_t totalSectors = 0;       // cut to whole clusters
    uint32_t sectorsPerCluster = 0;
    uint32_t fileRecordSectors = 0;
    uint32_t indexBufferSectors = 0;
    uint64_t mftCluster = 0;
    uint64_t mirrorCluster = 0;
};
// Checks a boot sector for a device of `sectorSize` bytes and a volume of
// `volumeSectors`; raises 0x4000D.
BootGeometry ParseBootSector(const uint8_t* sector, uint32_t sectorSize, uint64_t volumeSectors);

class NTFSDriver : public FileSystemDriverWindows {
public:
    NTFSDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey,
               const void* firstSector, const uint8_t* filter, uint32_t filterBits);
    ~NTFSDriver() override;

    void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) override;
    std::u16string GetLabel() override;
    int CompareNames(const void* first, const void* second) override;
    void NormalizeName(std::u16string& name) override;
    void Control(void* request) override;
    bool SupportsBackup() override { return true; }
    bool SupportsRestore() override { return true; }
    DirectoryObject* OpenDirectory(uint32_t id) override;
    const char* GetName() override { return "NTFS"; }
    // The framework's write-back, in ascending order and stopping at the
    // first failure, except that the MFT's first records and the mirror
    // that copies them go out together when the first of them is reached:
    // a flush that stops further on never leaves the mirror behind them.
    void Flush() override;

    // ---- services of the driver's parts ------------------------------------------
    uint16_t GetVersion() const { return version_; }
    uint32_t GetClusterSize() const { return sectorsPerCluster_ * SectorSize(); }
    uint32_t GetSectorsPerCluster() const { return sectorsPerCluster_; }
    uint32_t GetFileRecordSize() const { return fileRecordSectors_ * SectorSize(); }
    uint32_t GetFileRecordSectors() const { return fileRecordSectors_; }
    uint32_t GetIndexBufferSize() const { return indexBufferSectors_ * SectorSize(); }
    uint64_t GetMftStartCluster() const { return mftCluster_; }
    uint64_t GetClusterCount() const { return totalSectors_ / sectorsPerCluster_; }
    Mft& GetMft() { return *mft_; }
    // Null on volumes before version 3.0.
    SecurityStore* GetSecurityStore() { return security_.get(); }
    // The $ObjId and $Reparse holders (volumes of version 3.0 and later;
    // each may hold no index).
    ExtendIndex* GetObjectIdIndex() { return objectIds_.get(); }
    ExtendIndex* GetReparseIndex() { return reparsePoints_.get(); }
    FileRecordTable& GetFileRecordTable() { return *records_; }
    const UpcaseTable& GetUpcaseTable() const { return upcase_; }
    const AttributeDefinitions& GetAttributeDefinitions() const { return definitions_; }
    bool IsRecordExcluded(uint64_t number) const;
    bool ProtectsSystemFiles() const { return protectSystemFiles_; }
    const uint8_t* GetVolumeObjectId() const { return volumeObjectId_; }

    NTFSFile* FindOpenFile(uint64_t number) const;
    void AddOpenFile(uint64_t number, NTFSFile* file) { openFiles_[uint32_t(number)] = file; }
    void RemoveOpenFile(uint64_t number, const NTFSFile* file);

    // Reads `count` bytes at a byte offset of cluster `lcn` through the
    // block cache (one cached run per cluster).
    void ReadCluster(uint64_t lcn, uint32_t offset, uint32_t count, uint8_t* out);
    // The same bytes read past the block cache: the sectors that hold them
    // come from the cache when it has them, else from the device, and
    // nothing is added to it (a file's data is read once).
    void ReadClusterBytes(uint64_t lcn, uint32_t offset, uint32_t count, uint8_t* out);
    // Writes `count` bytes (zeros for a null `data`) at a byte offset of
    // cluster `lcn` through the block cache: the change check first, the
    // log reset after the bytes are in place and before the run is marked
    // dirty.
    void WriteCluster(uint64_t lcn, uint32_t offset, uint32_t count, const uint8_t* data);
    // Before the first change of a mount: a log that still holds work
    // Windows has not replayed (an in-use client without the clean flag)
    // refuses every change with 0x4000C and nothing is written.
    void CheckLogBeforeChange();
    // Neutralises the log's "NTFS" client once per mount.
    void ResetLogFile();
    // Free clusters counted in $Bitmap (bits beyond the cluster count are
    // neither counted nor allocated).
    uint64_t CountFreeClusters();
    // Returns the clusters of the non-sparse runs to $Bitmap; while a
    // `ClusterRelease` is open they are only noted, and given back when it
    // finishes.
    void FreeClusters(const std::vector<Run>& runs);
    // Clusters given back while a change is under way stay in use until
    // the change is on the disk: `Finish` writes every cached change back
    // and then frees them, so that no record on the disk still maps
    // clusters the bitmap calls free.  A release that does not finish (the
    // change failed) leaves them in use, which costs space and never data.
    // Nested releases leave the work to the outermost one.
    class ClusterRelease {
    public:
        explicit ClusterRelease(NTFSDriver& driver);
        ~ClusterRelease();
        ClusterRelease(const ClusterRelease&) = delete;
        ClusterRelease& operator=(const ClusterRelease&) = delete;
        void Finish();

    private:
        NTFSDriver& driver_;
        bool outermost_;
    };
    // The cluster bitmap ($Bitmap's data): bits at or beyond the cluster
    // count are neither handed out nor counted.  While noting, it keeps the
    // first sectors of the cached runs its changes touch.
    class ClusterAllocator : public Bitmap {
    public:
        explicit ClusterAllocator(NTFSDriver& driver) : Bitmap(nullptr, kAttrData, std::u16string()), owner_(driver) {}
        void StartNoting() { noting_ = true; }
        std::vector<uint64_t> StopNoting();

    protected:
        BaseFileRecord* OwnerRecord() override;
        uint64_t SizeInBits() override;
        uint32_t WriteBytes(uint64_t offset, uint32_t count, const uint8_t* buffer) override;

    private:
        NTFSDriver& owner_;
        RecordHolder record_;
        bool noting_ = false;
        std::vector<uint64_t> noted_;
    };
    ClusterAllocator& GetClusterAllocator() { return *clusters_; }
    // Takes up to `count` free clusters as runs at `vcn` onwards; the
    // bitmap is never lengthened.  The bitmap's changed runs are written
    // before it answers, so that a record that maps the clusters never
    // reaches the disk before the bits that hold them.  Answers the
    // clusters taken.
    uint64_t AllocateClusters(uint64_t count, uint64_t vcn, std::vector<Run>& runs);
    // Writes the cached runs of these clusters now (new bytes that must be
    // on the disk before a record maps or shows them).
    void WriteClustersNow(const std::vector<Run>& runs);
    // Writes the cached clusters that hold these file records now (records
    // that must be on the disk before what points at them changes).
    void WriteRecordsNow(const std::vector<uint64_t>& numbers);

    // Marks a record free: its in-use flag cleared, its sequence number
    // advanced and its bit in the MFT's bitmap cleared.  The first 16
    // records are never freed (0x4000D).
    void FreeRecord(uint64_t number);

private:
    void Mount(const void* firstSector);

    const uint8_t* filter_ = nullptr;
    uint32_t filterBits_ = 0;
    bool protectSystemFiles_ = true;
    uint16_t version_ = 0;
    uint64_t totalSectors_ = 0;
    uint32_t sectorsPerCluster_ = 0;
    uint32_t fileRecordSectors_ = 0;
    uint32_t indexBufferSectors_ = 0;
    uint64_t mftCluster_ = 0;
    uint64_t mirrorCluster_ = 0;
    uint8_t volumeObjectId_[16] = {};
    enum class LogState { kUnchecked, kClean, kRefused } logState_ = LogState::kUnchecked;
    bool logReset_ = false;
    std::unique_ptr<Mft> mft_;
    std::unique_ptr<FileRecordTable> records_;
    std::unique_ptr<SecurityStore> security_;
    std::unique_ptr<ExtendIndex> objectIds_;
    std::unique_ptr<ExtendIndex> reparsePoints_;
    std::unique_ptr<ClusterAllocator> clusters_;
    AttributeDefinitions definitions_;
    UpcaseTable upcase_;
    std::map<uint32_t, NTFSFile*> openFiles_;
    bool releasing_ = false;
    std::vector<Run> pendingFrees_;
};

// The opener of the volume probe: a mounted driver, or null.
FileSystemDriver* OpenNtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                 uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                 uint32_t filterBits);

constexpr uint32_t kTagSystemProtect = MakeTag('S', 'Y', 'P', 'R');
static_assert(kTagSystemProtect == 0x52505953);

struct system_protect_request {    // "SYPR"
    uint32_t tag;
    uint8_t set;
    uint8_t value;
};

}  // namespace FsDriver::Ntfs
