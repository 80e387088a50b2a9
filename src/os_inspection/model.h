// The OS-inspection view of a machine: computers that hold disks, disks that
// hold partitions, partitions that hold file systems, as an installed
// operating system and its boot loader see them.
//
// Every operation that returns an object returns a new object the caller
// owns; nothing here caches another object.  Sector numbers, counts and
// engine ids are unsigned 64-bit values (an id of 0 means none).  Nothing
// raises: I/O failures come back as Common::Error values, unanswerable
// questions as 0, false, an empty text or null.
//
// Two implementations exist: the engine-backed objects, which ask the
// partition command interface live, and the offline objects, which answer
// from a snapshot.  The `_base` classes supply the behaviour both share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "da_api/seams/inspection_seam.h"
#include "fdisk/chs.h"
#include "fdisk/simple_disk.h"

class rio_dir;
class file_object;

namespace qzv {

class disk_info;
class partition_iterator;

// File-system kind codes of the engine (shared with the resizers).
enum file_system_kind : int {
    kFsNone = 0,
    kFsReiser4 = 1,
    kFsReiserFs = 2,
    kFsJfs = 3,
    kFsExt4 = 4,
    kFsExt3 = 5,
    kFsExt2 = 6,
    kFsXfs = 9,
    kFsNtfs = 10,
    kFsHpfs = 11,
    kFsFat16 = 12,   // FAT12 or FAT16
    kFsFat32 = 13,
    kFsLinuxSwap = 15,
};

// Sector I/O operation codes of the model (those of the sector interface).
enum io_operation : uint32_t { kRead = Fdisk::kIoRead, kWrite = Fdisk::kIoWrite };

// ---- identifiers -------------------------------------------------------------
//
// Those of computers and archive points, the computer information, its
// iterator and the workspace are declared in the command interface's seam
// (da_api/inspection_seam.h), which both libraries share.

class da1_partition_identifier;
class da1_disk_identifier;

class partition_identifier {
public:
    virtual ~partition_identifier() = default;
    virtual std::unique_ptr<partition_identifier> Clone() const = 0;
    virtual bool IsEqual(const partition_identifier& other) const = 0;
    virtual bool IsSameAs(const da1_partition_identifier& other) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_a&) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_b&) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_c&) const = 0;
};

class partition_identifier_base : public partition_identifier {
public:
    bool IsSameAs(const da1_partition_identifier&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_a&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_b&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_c&) const override { return false; }
};

class disk_identifier {
public:
    virtual ~disk_identifier() = default;
    virtual std::unique_ptr<disk_identifier> Clone() const = 0;
    virtual bool IsEqual(const disk_identifier& other) const = 0;
    virtual bool IsSameAs(const da1_disk_identifier& other) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_a&) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_b&) const = 0;
    virtual bool IsSameAs(const reserved_identifier_kind_c&) const = 0;
};

class disk_identifier_base : public disk_identifier {
public:
    bool IsSameAs(const da1_disk_identifier&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_a&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_b&) const override { return false; }
    bool IsSameAs(const reserved_identifier_kind_c&) const override { return false; }
};

// The engine's identifiers: its 64-bit object ids.
class da1_partition_identifier : public partition_identifier_base {
public:
    explicit da1_partition_identifier(uint64_t id) : id_(id) {}
    uint64_t Id() const { return id_; }
    std::unique_ptr<partition_identifier> Clone() const override;
    bool IsEqual(const partition_identifier& other) const override { return other.IsSameAs(*this); }
    using partition_identifier_base::IsSameAs;
    bool IsSameAs(const da1_partition_identifier& other) const override { return other.id_ == id_; }

private:
    uint64_t id_;
};

class da1_disk_identifier : public disk_identifier_base {
public:
    explicit da1_disk_identifier(uint64_t id) : id_(id) {}
    uint64_t Id() const { return id_; }
    std::unique_ptr<disk_identifier> Clone() const override;
    bool IsEqual(const disk_identifier& other) const override { return other.IsSameAs(*this); }
    using disk_identifier_base::IsSameAs;
    bool IsSameAs(const da1_disk_identifier& other) const override { return other.id_ == id_; }

private:
    uint64_t id_;
};

// ---- information objects -----------------------------------------------------

// One contiguous extent of a volume on one disk.
class volume_location {
public:
    virtual ~volume_location() = default;
    virtual std::unique_ptr<volume_location> Clone() const = 0;
    virtual std::unique_ptr<disk_info> GetDisk() const = 0;
    virtual uint64_t GetStart() const = 0;
    virtual uint64_t GetLength() const = 0;
};
class volume_location_base : public volume_location {};

class partition_info {
public:
    virtual ~partition_info() = default;
    virtual uint64_t GetStart() const = 0;
    virtual uint64_t GetSize() const = 0;
    // Number in numbering scheme 0, 1 or 2 as the engine keeps it.
    virtual int GetNumber(int scheme) const = 0;
    // Letter in drive-letter view 0..8; a byte that is no letter means none.
    virtual char GetDriveLetter(int view) const = 0;
    virtual char GetCurrentDriveLetter() const = 0;
    virtual std::unique_ptr<disk_info> GetDisk() const = 0;
    virtual std::unique_ptr<partition_info> Clone() const = 0;
    // Sectors counted from the partition's first sector; kRead or kWrite.
    virtual Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const = 0;
    virtual uint32_t GetSectorsPerCluster() const = 0;
    virtual uint32_t GetSectorsPerFat() const = 0;
    virtual uint32_t GetFatCount() const = 0;
    virtual uint32_t GetRootEntries() const = 0;
    virtual uint32_t GetReservedSectors() const = 0;
    // First data sector of a FAT file system, relative to the partition.
    virtual uint64_t GetFatDataStart() const = 0;
    virtual int GetFileSystemKind() const = 0;
    virtual uint8_t GetType() const = 0;
    // The mounted root folder; null when it cannot be opened.
    virtual std::unique_ptr<rio_dir> GetRootDirectory() const = 0;
    virtual std::unique_ptr<partition_identifier> GetIdentifier() const = 0;
    virtual std::unique_ptr<partition_identifier> GetOriginIdentifier() const = 0;
    virtual Guid16 GetGuid() const = 0;
    virtual std::string GetSerialNumber() const = 0;
    virtual std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const = 0;
    virtual std::u16string GetPath() const = 0;
    virtual bool IsPrimary() const = 0;
    virtual bool IsActive() const = 0;
    virtual std::vector<std::shared_ptr<volume_location>> GetLocations() const = 0;
};

class partition_info_base : public partition_info {
public:
    // Reserved sectors + FATs x sectors per FAT (+ root directory sectors on
    // FAT12/16), summed in 32 bits and widened with the last carry; 0 for
    // every other file system.
    uint64_t GetFatDataStart() const override;
    bool IsPrimary() const override { return false; }
    bool IsActive() const override { return false; }
    std::vector<std::shared_ptr<volume_location>> GetLocations() const override { return {}; }
};

class disk_info {
public:
    virtual ~disk_info() = default;
    virtual uint64_t GetSectorCount() const = 0;
    // 0x80 for the first hard disk; 0 when the disk has none.
    virtual uint8_t GetBiosNumber() const = 0;
    virtual uint32_t GetSignature() const = 0;
    virtual std::unique_ptr<computer_info> GetComputer() const = 0;
    virtual std::unique_ptr<partition_iterator> CreatePartitionIterator() const = 0;
    virtual std::unique_ptr<disk_info> Clone() const = 0;
    virtual Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const = 0;
    virtual uint32_t GetSectorSize() const = 0;
    // sector = sectors per track, head = highest head.
    virtual Fdisk::ChsAddress GetGeometry() const = 0;
    // Points this disk's boot-record info at sector `value` with the
    // source disk's BIOS number as its drive (the engine's boot-record
    // pointer edit; the standard boot code goes back with it).  `mode` is a
    // `bios_number_mode`.
    virtual Common::Error ApplyBiosNumber(const disk_info& source, uint32_t value, uint32_t mode) = 0;
    virtual std::unique_ptr<partition_info> FindPartitionByStart(uint64_t sector) const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionAt(uint64_t sector) const = 0;
    virtual std::unique_ptr<volume_location> FindLocationAt(uint64_t sector) const = 0;
    virtual std::unique_ptr<partition_info> FindPartitionByNumber(int scheme, int number) const = 0;
    virtual std::unique_ptr<disk_identifier> GetIdentifier() const = 0;
    virtual std::unique_ptr<disk_identifier> GetOriginIdentifier() const = 0;
    virtual std::unique_ptr<pit_identifier> GetPitIdentifier() const = 0;
    virtual std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const = 0;
    // 0x42, 0xEE, 0x44, 0x54 or 0x55 for a disk handed over to a scheme of
    // the engine's core; 0 for an ordinary MBR disk.
    virtual uint8_t GetSchemeType() const = 0;
    virtual std::u16string GetPath() const = 0;
    virtual uint32_t GetDeviceKind() const = 0;
    virtual uint32_t GetDeviceNumber1() const = 0;
    virtual uint32_t GetDeviceNumber2() const = 0;
    virtual uint32_t GetDeviceNumber3() const = 0;
};

class disk_info_base : public disk_info {
public:
    std::unique_ptr<partition_info> FindPartitionByStart(uint64_t sector) const override;
    std::unique_ptr<partition_info> FindPartitionAt(uint64_t sector) const override;
    std::unique_ptr<partition_info> FindPartitionByNumber(int scheme, int number) const override;
    uint8_t GetSchemeType() const override { return 0; }
    uint32_t GetDeviceKind() const override { return 0; }
    uint32_t GetDeviceNumber1() const override { return 0; }
    uint32_t GetDeviceNumber2() const override { return 0; }
    uint32_t GetDeviceNumber3() const override { return 0; }
};

class computer_info_base : public computer_info {
public:
    std::unique_ptr<partition_info> FindPartitionByDriveLetter(char letter, int view) const override;
    // A partition whose GUID is all zero ends the scan of its disk.
    std::unique_ptr<partition_info> FindPartitionByGuid(const Guid16& guid) const override;
    std::unique_ptr<partition_info> FindPartitionByCurrentDriveLetter(char letter) const override;
    std::unique_ptr<disk_info> FindDiskByBiosNumber(uint8_t number, const pit_identifier* pit) const override;
    std::unique_ptr<disk_info> FindDiskBySignature(uint32_t signature, const pit_identifier* pit) const override;
    Guid16 GetParameterGuid() const override { return Guid16{}; }
    std::string GetParameterText() const override { return std::string(); }
};

class computers_workspace_base : public computers_workspace {
public:
    std::unique_ptr<computer_info> GetLocalComputer() const override;
    void SaveSelection() override {}
    void RestoreSelection() override {}
    void StopRecording() override {}
    bool GetCallerFlag() const override { return false; }
};

// ---- iterators: positioned on the first object or already past the end ----

class partition_iterator {
public:
    virtual ~partition_iterator() = default;
    virtual bool IsValid() const = 0;
    virtual void Next() = 0;
    virtual std::unique_ptr<partition_info> Get() const = 0;
};

class disk_iterator {
public:
    virtual ~disk_iterator() = default;
    virtual bool IsValid() const = 0;
    virtual void Next() = 0;
    virtual std::unique_ptr<disk_info> Get() const = 0;
};

// ---- lookups over the interfaces (every object returned is new) -------------

std::unique_ptr<partition_info> find_partition_on_disk(const disk_info& disk, const partition_identifier& id);
std::unique_ptr<partition_info> find_partition_on_computer(const computer_info& computer,
                                                           const partition_identifier& id);
std::unique_ptr<partition_info> find_partition_in_workspace(const computers_workspace& workspace,
                                                            const partition_identifier& id);
std::vector<std::unique_ptr<partition_info>> find_partitions_by_origin_on_disk(const disk_info& disk,
                                                                               const partition_identifier& id);
std::vector<std::unique_ptr<partition_info>> find_partitions_by_origin_on_computer(const computer_info& computer,
                                                                                   const partition_identifier& id);
std::unique_ptr<partition_info> find_partition_by_serial_on_disk(const disk_info& disk, const std::string& serial);
std::unique_ptr<partition_info> find_partition_by_serial_on_computer(const computer_info& computer,
                                                                     const std::string& serial);
bool partition_has_identifier(const partition_info& partition, const partition_identifier& id);
bool same_partition(const partition_info& a, const partition_info& b);
bool disk_has_identifier(const disk_info& disk, const disk_identifier& id);
bool same_disk(const disk_info& a, const disk_info& b);
bool computer_has_identifier(const computer_info& computer, const computer_identifier& id);
bool disk_has_pit(const pit_identifier& pit, const disk_info& disk);
bool disk_in_pit_list(const std::vector<std::unique_ptr<pit_identifier>>& pits, const disk_info& disk);
bool computer_in_list(const computer_info& computer, const std::vector<std::unique_ptr<computer_identifier>>& ids);

// How `disk_info::ApplyBiosNumber` hands its edit to the engine.
enum bios_number_mode : uint32_t {
    kBiosNumberWriteNow = 0,     // the MBR is written at once, under the disk's write lock
    kBiosNumberRecordOnly = 1,   // the disk keeps the edit; its next table write carries it
};

// ---- the layer's error values -------------------------------------------------

enum inspection_error : uint32_t {
    kErrorUnsupported = 0x600000,
    kErrorInvalidBootSector = 0x600001,
    kErrorNoBiosNumber = 0x600002,
    kErrorSectorSizeUnsupported = 0x600003,
    kErrorPartitionIo = 0x600064,
    kErrorSmartLock = 0x600065,
    kErrorNoDiskObject = 0x600066,
    kErrorUnresolvedPath = 0x600067,
};

// The only sector size the inspection counts in: partition starts, boot
// records, FAT data starts and the stored device records are 512-byte units.
constexpr uint32_t kInspectionSectorSize = 512;

}  // namespace qzv
