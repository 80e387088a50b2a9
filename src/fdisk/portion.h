// Portions (what a partition-scheme driver finds or makes on a disk), their
// locations, and the engine's disk views.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/guid.h"
#include "fdisk/id_object.h"
#include "fdisk/simple_disk.h"

namespace Fdisk {

class MbrLocation;
class GptLocation;
class RawLocation;
class LdmLocation;
class SequenceLocation;

// The restricted view: an access mode over another disk (0 full, 1 read
// only, 2 offline).
class SimpleDiskRestricted : public SimpleDisk {
public:
    SimpleDiskRestricted(SimpleDisk* disk, uint32_t accessMode);
    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    SimpleDisk* GetUnderlying() const { return disk_; }
    uint32_t GetAccessMode() const { return mode_; }

private:
    SimpleDisk* disk_;
    uint32_t mode_;
    uint32_t sectorSize_ = 512;
    uint64_t lastSector_ = 0;
    ChsAddress geometry_;
};

// A sector range [start, start + count) of another disk.
class ContiguousDisk : public SimpleDisk {
public:
    ContiguousDisk(SimpleDisk* base, uint64_t start, uint64_t count)
        : base_(base), start_(start), count_(count) {}
    uint32_t GetSectorSize() const override { return base_ ? base_->GetSectorSize() : 512; }
    uint64_t GetLastSector() const override { return count_ - 1; }
    ChsAddress GetGeometry() const override { return base_ ? base_->GetGeometry() : ChsAddress(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    SimpleDisk* GetBase() const { return base_; }
    uint64_t GetStart() const { return start_; }
    uint64_t GetCount() const { return count_; }

private:
    SimpleDisk* base_;
    uint64_t start_;
    uint64_t count_;
};

// One operation per location kind.  The reserved slots stand for kinds no
// location of this engine has; they keep the visitor's layout fixed.
class LocationVisitor {
public:
    LocationVisitor() = default;
    LocationVisitor(const LocationVisitor&) = default;
    virtual ~LocationVisitor() = default;
    virtual void VisitMbr(MbrLocation&) {}
    virtual void VisitGpt(GptLocation&) {}
    virtual void VisitLdm(LdmLocation&) {}
    virtual void VisitReservedKind4() {}
    virtual void VisitRaw(RawLocation&) {}
    virtual void VisitReservedKind6() {}
    virtual void VisitReservedKind7() {}
    virtual void VisitReservedKind8() {}
    virtual void VisitSequence(SequenceLocation&) {}
};

class PSPortion : public IdObject {
public:
    class Location {
    public:
        virtual ~Location() = default;
        virtual void Accept(LocationVisitor& visitor) = 0;
        virtual std::unique_ptr<Location> Clone() const = 0;
        virtual SimpleDisk* GetDisk() = 0;
        virtual bool QueryFlag1() const { return false; }
        virtual bool QueryFlag2() const { return false; }
    };

    // A placeholder portion: free, a dummy location, an offline view.
    PSPortion();
    PSPortion(uint32_t driverId, bool freeFlag, std::unique_ptr<Location> location, uint32_t accessMode);
    PSPortion(const PSPortion& other);
    PSPortion& operator=(const PSPortion& other);
    ~PSPortion() override;

    uint32_t GetDriverId() const { return driverId_; }
    bool IsFree() const { return freeFlag_ != 0; }
    Location& GetLocation() const { return *location_; }
    SimpleDiskRestricted& GetView() const { return *view_; }

private:
    uint32_t driverId_;
    uint8_t freeFlag_;
    std::unique_ptr<Location> location_;
    std::unique_ptr<SimpleDiskRestricted> view_;
};

using Layer = std::map<uint32_t, PSPortion>;

// A location that stands for nothing: Accept and GetDisk throw 0x100401.
class DummyLocation : public PSPortion::Location {
public:
    void Accept(LocationVisitor& visitor) override;
    std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new DummyLocation); }
    SimpleDisk* GetDisk() override;
};

// What the first sector of a whole disk shows.
enum RawContentKind : uint32_t {
    kRawContentOther = 0,
    kRawContentLdm = 1,       // an entry of type 0x42
    kRawContent44 = 2,
    kRawContent54 = 3,
    kRawContent55 = 4,
    kRawContentGpt = 5,       // a protective entry, type 0xEE
    kRawContentER = 6,        // no signature, starts with "ER"
};

class RawLocation : public PSPortion::Location {
public:
    // Reads sector 0 to find the content kind; a read failure is raised.
    RawLocation(uint32_t diskId, SimpleDisk* disk);
    void Accept(LocationVisitor& visitor) override { visitor.VisitRaw(*this); }
    std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new RawLocation(*this)); }
    SimpleDisk* GetDisk() override { return disk_; }
    uint32_t GetDiskId() const { return diskId_; }
    uint32_t GetContentKind() const { return kind_; }

private:
    RawLocation(const RawLocation&) = default;
    uint32_t diskId_;
    SimpleDisk* disk_;
    uint32_t kind_;
};

// The MBR driver's data for one entry (or free region).
struct MbrEntryData {
    uint64_t length = 0;         // the entry's sector count
    uint32_t relativeStart = 0;  // first-sector field as stored
    uint32_t reserved = 0;
    uint32_t type = 0;           // real type; 0 for free space
    uint32_t logical = 0;        // 1: the entry lives in an EBR
    uint32_t active = 0;         // 1: status byte 0x80
    uint32_t numbers[3] = {0, 0, 0};
};

class MbrLocation : public PSPortion::Location {
public:
    MbrLocation(uint32_t diskId, uint64_t start, uint64_t viewCount, const MbrEntryData& data, SimpleDisk* disk);
    void Accept(LocationVisitor& visitor) override { visitor.VisitMbr(*this); }
    std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new MbrLocation(*this)); }
    SimpleDisk* GetDisk() override { return view_.get(); }
    // Moves the location; the view is made anew over the new range.
    void SetPlace(uint64_t newStart, uint64_t newCount);

    uint32_t diskId;
    uint64_t start;
    uint64_t count;  // of the contiguous view
    MbrEntryData data;

private:
    MbrLocation(const MbrLocation&) = default;
    std::shared_ptr<ContiguousDisk> view_;
};

class GptLocation : public PSPortion::Location {
public:
    GptLocation(uint32_t diskId, uint64_t start, uint64_t count, const Common::Guid& unique,
                const Common::Guid& type, SimpleDisk* disk);
    void Accept(LocationVisitor& visitor) override { visitor.VisitGpt(*this); }
    std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new GptLocation(*this)); }
    SimpleDisk* GetDisk() override { return view_.get(); }
    // Moves the location; the view is made anew over the new range.
    void SetPlace(uint64_t newStart, uint64_t newCount);

    uint32_t diskId;
    uint64_t start;
    uint64_t count;
    Common::Guid unique;
    Common::Guid type;

private:
    GptLocation(const GptLocation&) = default;
    std::shared_ptr<ContiguousDisk> view_;
};

// Visiting a raw location records the disk id and its sector count.
class GetRawLocationVisitor : public LocationVisitor {
public:
    void VisitRaw(RawLocation& location) override;
    bool found = false;
    uint32_t diskId = 0;
    uint64_t sectors = 0;
    SimpleDisk* disk = nullptr;
};

bool IsZeroGuid(const Common::Guid& guid);

}  // namespace Fdisk
