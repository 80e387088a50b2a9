/*
 * Implements portions and the disk views that carry their I/O. A portion owns a location and wraps
 * that location's disk in a restricted view. A request through the view is checked against the
 * access mode first; for MBR and GPT locations a contiguous disk then checks the range and shifts
 * it onto the disk below. Views hold plain pointers, so the disk beneath must outlive them, and
 * copying a portion clones the location and builds a new view over the clone.
 */
#include "fdisk/portion.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/mbr_layout.h"

#define WZT_SOURCE_ID 0x5D1C0002

namespace Fdisk {

namespace {
uint32_t g_nextId = 0;
}

// The increment comes first, so the first id is 1 and 0 is not handed out before the counter
// wraps.
uint32_t IdObject::NextId() { return ++g_nextId; }

bool IsZeroGuid(const Common::Guid& guid) {
    static const Common::Guid zero = {};
    return guid == zero;
}

// ---- views -----------------------------------------------------------------

SimpleDiskRestricted::SimpleDiskRestricted(SimpleDisk* disk, uint32_t mode) : disk_(disk), mode_(mode) {
    // Size and geometry are captured once here; without a disk the view keeps 512-byte sectors and
    // last sector 0.
    if (disk_) {
        sectorSize_ = disk_->GetSectorSize();
        lastSector_ = disk_->GetLastSector();
        geometry_ = disk_->GetGeometry();
    }
}

Common::Error SimpleDiskRestricted::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    switch (mode_) {
    case 1:
        // Only writes are refused in read-only mode; reads, flushes and other codes go on to the
        // disk.
        if (operation == kIoWrite) return Fdisk::Error(WZT_SITE(1), kErrReadOnly);
        // fall through
    case 0:
        // A missing disk is thrown, whereas the refusals by mode are returned, so callers must
        // expect both.
        if (!disk_) throw Fdisk::Error(WZT_SITE(2), kErrNoDisk);
        return disk_->Io(operation, sector, buffer, count);
    case 2:
        return Fdisk::Error(WZT_SITE(3), kErrOffline);
    default:
        return Fdisk::Error(WZT_SITE(4), kErrNotImplemented);
    }
}

Common::Error ContiguousDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    // Subtracting instead of adding keeps huge values from wrapping. With count_ 100, sector 90
    // accepts 10 sectors and refuses 11.
    if (sector > count_ || count > count_ - sector) return Fdisk::Error(WZT_SITE(5), kErrInvalidIo);
    if (!base_) return Fdisk::Error(WZT_SITE(6), kErrOffline);
    return base_->Io(operation, sector + start_, buffer, count);
}

// ---- portions --------------------------------------------------------------

PSPortion::PSPortion()
    : driverId_(0), freeFlag_(1), location_(new DummyLocation), view_(new SimpleDiskRestricted(nullptr, 2)) {}

PSPortion::PSPortion(uint32_t driverId, bool freeFlag, std::unique_ptr<Location> location, uint32_t accessMode)
    : driverId_(driverId), freeFlag_(freeFlag ? 1 : 0), location_(std::move(location)) {
    // Reads the member because the parameter has been moved from. The location must not be null,
    // and a DummyLocation would throw here.
    view_.reset(new SimpleDiskRestricted(location_->GetDisk(), accessMode));
}

PSPortion::PSPortion(const PSPortion& other)
    : IdObject(other), driverId_(other.driverId_), freeFlag_(other.freeFlag_),
      location_(other.location_->Clone()) {
    SimpleDisk* disk = nullptr;
    // DummyLocation::GetDisk throws, so a placeholder is copied with a null disk and keeps its
    // access mode.
    if (!dynamic_cast<DummyLocation*>(location_.get())) disk = location_->GetDisk();
    view_.reset(new SimpleDiskRestricted(disk, other.view_->GetAccessMode()));
}

PSPortion& PSPortion::operator=(const PSPortion& other) {
    if (this == &other) return *this;
    // Cloning may throw, so it happens before any member changes. The view's pointer stays valid
    // afterwards because the location object itself does not move, only its ownership.
    PSPortion copy(other);
    IdObject::operator=(copy);
    driverId_ = copy.driverId_;
    freeFlag_ = copy.freeFlag_;
    location_ = std::move(copy.location_);
    view_ = std::move(copy.view_);
    return *this;
}

PSPortion::~PSPortion() = default;

void DummyLocation::Accept(LocationVisitor&) { throw Fdisk::Error(WZT_SITE(7), kErrNotImplemented); }
SimpleDisk* DummyLocation::GetDisk() { throw Fdisk::Error(WZT_SITE(8), kErrNotImplemented); }

// ---- locations ---------------------------------------------------------------

RawLocation::RawLocation(uint32_t diskId, SimpleDisk* disk) : diskId_(diskId), disk_(disk), kind_(0) {
    uint32_t sectorSize = disk->GetSectorSize();
    if (sectorSize < 512) sectorSize = 512;
    AlignedBuffer buffer(sectorSize, sectorSize);
    Common::Error e = disk->Io(kIoRead, 0, buffer.Data(), 1);
    if (!e.IsEmpty()) throw Fdisk::Error(e);
    const Common::Layout::ByteView sector(buffer.Data(), sectorSize);
    Mbr::TableSector table;
    // A sector too short for the table leaves the kind at 0.
    if (!sector.Read(0, table)) return;
    if (table.tail.bootSignature == Mbr::kBootSignature) {
        // The first entry of a type the engine tells apart decides the kind.
        static const uint8_t kTypes[5] = {0x42, 0x44, 0x54, 0x55, 0xEE};
        // Stops at the first match, and k + 1 gives the RawContentKind value. Types 0x07 then 0xEE
        // yield 5, while 0x42 then 0xEE yield 1.
        for (int slot = 0; slot < Mbr::kSlotCount && kind_ == kRawContentOther; ++slot) {
            const uint8_t type = table.tail.Entry(slot).type;
            for (int k = 0; k < 5; ++k)
                if (type == kTypes[k]) {
                    kind_ = uint32_t(k + 1);
                    break;
                }
        }
    } else if (table.bootCode[0] == 'E' && table.bootCode[1] == 'R') {
        kind_ = kRawContentER;
    }
}

MbrLocation::MbrLocation(uint32_t diskId_, uint64_t start_, uint64_t viewCount, const MbrEntryData& data_,
                         SimpleDisk* disk)
    : diskId(diskId_), start(start_), count(viewCount), data(data_),
      view_(std::make_shared<ContiguousDisk>(disk, start_, viewCount)) {}

GptLocation::GptLocation(uint32_t diskId_, uint64_t start_, uint64_t count_, const Common::Guid& unique_,
                         const Common::Guid& type_, SimpleDisk* disk)
    : diskId(diskId_), start(start_), count(count_), unique(unique_), type(type_),
      view_(std::make_shared<ContiguousDisk>(disk, start_, count_)) {}

void MbrLocation::SetPlace(uint64_t newStart, uint64_t newCount) {
    // Clones share the view, so a new one is built instead of altering the old one, which would
    // move the clones too.
    view_ = std::make_shared<ContiguousDisk>(view_->GetBase(), newStart, newCount);
    start = newStart;
    count = newCount;
}

void GptLocation::SetPlace(uint64_t newStart, uint64_t newCount) {
    view_ = std::make_shared<ContiguousDisk>(view_->GetBase(), newStart, newCount);
    start = newStart;
    count = newCount;
}

void GetRawLocationVisitor::VisitRaw(RawLocation& location) {
    found = true;
    diskId = location.GetDiskId();
    disk = location.GetDisk();
    sectors = disk ? disk->GetLastSector() + 1 : 0;
}

}  // namespace Fdisk
