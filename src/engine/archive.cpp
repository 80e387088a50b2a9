// Turns the item list of an archive object into a computer whose disks and partition holders the
// engine can list and read. Load walks the items once and builds disks and holders from their
// descriptions; it asks for no disk image itself. The image is opened by MakePlainCopy, at the
// latest on a disk's first I/O, and the resulting copy then serves the reads and supplies scheme
// type and signature. Disks reach the archive through their computer and holders through a plain
// pointer, so both must be gone before the archive is. A description that fails leaves defaults or
// a stored error, and loading goes on.
#define WZT_SOURCE_ID 0x00E01141
#include "engine/archive.h"

#include <cstring>
#include <new>

#include "engine/disk_order.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/mbr_sector.h"
#include "engine/scanner.h"

namespace Engine {

using Common::Layout::ByteView;

namespace {
// Inclusive limit: 65536 passes the range check in Load, while 131072 is skipped there although it
// is a power of two, and the disk keeps 512.
constexpr uint32_t kMaxDescribedSectorSize = 64 * 1024;
}

// ---- partition records ---------------------------------------------------

bool PartitionRecordWithGroups::HasGroupTable() const {
    // Either bit is enough and other bits do not matter: flags 0x28 (GPT and composite) give true,
    // 0x08 alone gives false.
    return (record.kindFlags & (kRecordDynamicVolume | kRecordComposite)) != 0;
}

void PartitionRecordWithGroups::Clear() {
    record = HolderPartitionRecord{};
    groups.clear();
}

// The flags in the source record decide about the groups, not whether its vector is filled. Groups
// left in the destination from an earlier use are cleared, so they cannot outlive the record they
// belonged to.
void CopyPartitionRecord(PartitionRecordWithGroups& to, const PartitionRecordWithGroups& from) {
    to.record = from.record;
    if (from.HasGroupTable()) to.groups = from.groups;
    else to.groups.clear();
}

// The units count bounds the loop, so a field filled to its end without a terminator is still read
// correctly: it yields all its units. Whatever follows the first zero unit is ignored.
std::u16string TerminatedUtf16(const Common::Layout::Le16* field, size_t units) {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = char16_t(uint16_t(field[i]));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

// ---- what an archive may not offer ----------------------------------------

namespace {
// The error code and text are the same for every refusal; the site number each caller passes is
// what tells the operations apart.
Common::Error NotSupported(uint32_t site) {
    return Fdisk::Error(WZT_SITE(site), Common::kErrorNotSupported,
                        Common::FileErrorCatalogText(Common::kErrorNotSupported));
}
}  // namespace

// This default and the three below touch none of their arguments, so a refused call leaves target,
// progress value and parameters as they were.
Common::Error ArchiveObject::CopyTableAreas(uint32_t, Fdisk::SimpleDisk&, Resizer::ResizerCallback*, uint64_t*) {
    return NotSupported(10);
}

Common::Error ArchiveObject::CopyPartition(uint32_t, const ArchiveCopyTarget&, resizer::OperationParameters&) {
    return NotSupported(11);
}

Common::Error ArchiveObject::CheckPoints(const uint32_t*, uint32_t, const volatile uint8_t*, Resizer::ResizerCallback*) {
    return NotSupported(12);
}

Common::Error ArchiveObject::Check(const volatile uint8_t*, Resizer::ResizerCallback*) { return NotSupported(13); }

// ---- the plain copy of an archive disk -----------------------------------

ArchivePlainDisk::ArchivePlainDisk(Computer* owner, std::unique_ptr<Fdisk::SimpleDisk> image)
    : PlainDisk(owner), image_(std::move(image)) {
    // Last sector, geometry and sector size are taken from the image once, here. Without an image
    // the base class values stay and OpInt refuses everything.
    if (image_) {
        lastSector_ = image_->GetLastSector();
        geometry_ = image_->GetGeometry();
        Common::DropError(SetSectorSize(image_->GetSectorSize()));  // a bad size keeps 512
    }
    listed = true;
}

ArchivePlainDisk::~ArchivePlainDisk() {
    // The trees go while the image can still be read: freeing them may read
    // tables that were never read.
    FreeAllTables();
}

// The missing image is tested before the probe, so here even a probe fails without one.
// ArchiveDisk::OpInt differs: it lets a probe succeed when there is no copy.
Common::Error ArchivePlainDisk::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (!image_) return EngineError(WZT_SITE(1), kErrArchivePlainNoImage);
    // The image is there: a probe needs no transfer.
    if (operation == kIoProbe) return Common::Error();
    Common::Error error = image_->Io(operation, sector, buffer, count);
    // The image's own error is kept as the cause beneath the engine's, so the reason for the
    // failure is not lost.
    if (!error.IsEmpty()) return Fdisk::WithCause(EngineError(WZT_SITE(2), kErrArchivePlainIo), error);
    return Common::Error();
}

// ---- archive disks ---------------------------------------------------------

ArchiveDisk::ArchiveDisk(ArchiveComputer* computer, uint32_t item, int32_t archivePoint)
    : Disk(computer), archiveComputer_(computer), item_(item), archivePoint_(archivePoint) {}

ArchiveDisk::~ArchiveDisk() {
    // The copy's tree is freed while the copy can still read its image.
    if (copy_ && hasTables_) copy_->FreeAllTables();
    copy_.reset();
}

// Builds the copy on the first call that may do so and returns the same object afterwards. The
// disk keeps ownership; the pointer is good only as long as the disk lives.
ArchivePlainDisk* ArchiveDisk::MakePlainCopy() {
    if (copy_ || !mayCopy_ || copyFailed_) return copy_.get();
    ArchiveObject* archive = archiveComputer_ ? archiveComputer_->GetArchive() : nullptr;
    std::unique_ptr<Fdisk::SimpleDisk> image = archive ? archive->OpenDiskImage(item_) : nullptr;
    if (!image) {
        // Remembers the failure for good: later calls return null without asking the archive
        // again.
        copyFailed_ = true;
        return nullptr;
    }
    copy_.reset(new (std::nothrow) ArchivePlainDisk(archiveComputer_, std::move(image)));
    // Running out of memory does not set copyFailed_, so the next call opens the image afresh and
    // tries again.
    if (!copy_) return nullptr;
    if (hasTables_) {
        // The image's tables are untrusted: the scanner never reads a table
        // sector twice in one walk and stops a chain at its table limit.
        PartitionScanner scanner;
        // The scanner works on the copy, not on this disk, so its reads go straight to the image
        // and do not come back through MakePlainCopy.
        scanner.Init(copy_.get(), kScanReadOnly | kScanNoIds);
        // The walk ends when Visit returns true or Advance returns false. Neither outcome is
        // passed on: the copy is returned with whatever tables were read by then.
        while (!scanner.Visit()) {
            if (!scanner.Advance()) break;
        }
    } else {
        // Without tables only the scheme type and signature are wanted; an
        // unreadable sector 0 leaves them unknown.
        Common::DropError(RefreshNtSignature(copy_.get()));
    }
    return copy_.get();
}

// Any operation, a probe included, can be the one that opens the image and scans its tables, so
// the first call may cost far more than the later ones.
Common::Error ArchiveDisk::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (ArchivePlainDisk* copy = MakePlainCopy()) return copy->OpInt(operation, sector, buffer, count);
    if (operation == kIoProbe) return Common::Error();
    return EngineError(WZT_SITE(3), kErrArchiveNoImage);
}

// Values go over unconverted: a lastHead of 254 is stored as 254, not turned into a count of 255
// heads.
void ArchiveDisk::SetDescribedGeometry(const DiskDescription& description) {
    geometry_.sector = description.geometry.sectorsPerTrack;
    geometry_.head = description.geometry.lastHead;
    geometry_.cylinder = description.geometry.cylinders;
}

// Does not open the image itself: the answer is 0 until MakePlainCopy has succeeded, so callers
// that need the real type must call that first. GetSignature below follows the same rule.
uint8_t ArchiveDisk::GetSchemeType() const { return copy_ ? copy_->schemeType : 0; }

uint32_t ArchiveDisk::GetSignature() const { return copy_ ? copy_->ntSignature : 0; }

// ---- archive partition holders -------------------------------------------

ArchivePartitionHolder::ArchivePartitionHolder(ArchiveDisk* disk, ArchiveObject* archive, uint32_t item,
                                               uint32_t argument)
    : PartitionHolder(disk, 0, 0, 4, nullptr, NextScannedObjectId()), archive_(archive), item_(item) {
    // Starts without any location, so a holder whose description fails, or one without an archive,
    // claims no sectors on a disk.
    SetLocations({});
    if (!archive_) return;
    ArchiveVolumeImage& fs = image_;
    // A constructor cannot return the error, so it is stored; callers must look at LoadError
    // before they rely on the range or the record.
    loadError_ = archive_->DescribePartition(item_, fs, record_);
    // Keeps the rule that groups are present only when the flags announce a group table, whatever
    // the archive put into the vector.
    if (!record_.HasGroupTable()) record_.groups.clear();
    if (disk && disk->IsEasyVolDisk()) RebuildGroupLocations(disk);
    // The kind follows the byte the archive filled in, so it can be set only after
    // DescribePartition.
    fs.kind = fs.dynamicVolume ? ArchiveVolumeImage::kKindDynamicVolume : ArchiveVolumeImage::kKindPartition;
    fs.argument = argument;
    if (loadError_.IsEmpty()) {
        start = fs.firstSector;
        length = fs.sectorCount;
        const HolderPartitionRecord& fields = record_.record;
        // The record keeps letters only: the view values start at 0.
        for (int view = 0; view < kViewCount; ++view) SetViewLetter(view, fields.viewLetters[view], 0);
        for (int scheme = 0; scheme < 3; ++scheme) SetNumber(scheme, fields.numbers[scheme]);
        // Only C to Z count as a usable current letter. With 'D' nothing changes; with 0 or 'B'
        // the letter of view 7 is set instead.
        const uint8_t current = fields.viewLetters[kCurrentView];
        if (current < 'C' || current > 'Z') SetLetter(fields.viewLetters[7]);
        // On an ordinary disk the partition is one piece: a single location covers its whole
        // range. Holders on a disk without description got theirs from the group table above.
        if (disk && !disk->IsEasyVolDisk()) {
            VolumeLocation location;
            location.diskNumber = uint32_t(disk->GetNumber());
            location.firstSector = start;
            location.sectorCount = length;
            SetLocations({location});
        }
    }
    for (int view = 0; view < kViewCount; ++view) {
        // Read back from the holder after the setters have run, so the image shows what the holder
        // really keeps. The base method is named explicitly to get the stored letter, not the
        // override.
        fs.viewLetters[view] = PartitionHolder::GetViewLetter(view);
        fs.viewValues[view] = GetViewValue(view);
    }
    for (int scheme = 0; scheme < 3; ++scheme) fs.numbers[scheme] = GetNumber(scheme);
}

ArchivePartitionHolder::~ArchivePartitionHolder() {
    if (disk) disk->holders.Unlink(this);
}

// All or nothing: with keys 1 and 2 both found the volume gets two locations, but if key 3 has no
// disk the list ends up empty. Only disks already in the computer's list are found, so member
// disks must be loaded before the partition.
void ArchivePartitionHolder::RebuildGroupLocations(ArchiveDisk* disk) {
    // A disk without description stands for a set of dynamic disks: each
    // member of each group lies on the archive point's disk whose position
    // is the member's drive key.
    std::vector<VolumeLocation> locations;
    Computer* computer = disk->GetComputer();
    for (const VolumeGroup& group : record_.groups) {
        for (const VolumeGroupMember& member : group.members) {
            ArchiveDisk* memberDisk = nullptr;
            for (Disk* d = computer ? computer->disks.First() : nullptr; d; d = DiskList::Next(d)) {
                auto* candidate = dynamic_cast<ArchiveDisk*>(d);
                if (candidate && candidate->ArchivePoint() == disk->ArchivePoint() &&
                    candidate->GetDiskNumberInPoint() == member.driveKey) {
                    memberDisk = candidate;
                    break;
                }
            }
            if (!memberDisk) {
                SetLocations({});
                return;
            }
            VolumeLocation location;
            // Two different numberings: diskNumber is the number the found disk has in its
            // computer, deviceNumber the key inside the archive point.
            location.diskNumber = uint32_t(memberDisk->GetNumber());
            location.deviceNumber = member.driveKey;
            location.firstSector = member.start;
            location.sectorCount = member.length;
            locations.push_back(location);
        }
    }
    SetLocations(std::move(locations));
}

// A non-zero override replaces the letter in every view, whichever is asked for; 0 means there is
// no override.
uint8_t ArchivePartitionHolder::GetViewLetter(int view) const {
    return letterOverride_ ? letterOverride_ : PartitionHolder::GetViewLetter(view);
}

// Points into the holder's own record, so it must not be used after the holder is deleted.
const uint8_t* ArchivePartitionHolder::GetVolumeGuid() const {
    return record_.record.volumeGuid;
}

// True whatever the bytes are, so the result does not tell whether the record was read; LoadError
// does.
bool ArchivePartitionHolder::GetVolumeGuid(uint8_t (&guid)[16]) const {
    std::memcpy(guid, record_.record.volumeGuid, sizeof guid);
    return true;
}

std::u16string ArchivePartitionHolder::GetVolumeDeviceName() const {
    return TerminatedUtf16(record_.record.label, kPartitionLabelUnits);
}

bool ArchivePartitionHolder::RecordActive() const { return record_.record.active != 0; }
uint32_t ArchivePartitionHolder::RecordRestoreCode() const { return record_.record.restoreCode; }
bool ArchivePartitionHolder::RecordPrimary() const { return record_.record.primary != 0; }
bool ArchivePartitionHolder::RecordTableMember() const { return record_.record.tableMember != 0; }

Common::Error ArchivePartitionHolder::GetVolumeNumber(uint32_t& number) const {
    // Cleared first, so a holder without an archive answers success with number 0.
    number = 0;
    if (!archive_) return Common::Error();
    return archive_->VolumeNumber(item_, number);
}

bool ArchivePartitionHolder::GetPartitionRecord(PartitionRecordWithGroups& out) const {
    // Compares the whole flag byte, unlike HasGroupTable: 0x10 passes, while 0x30 returns false.
    // On false the output is left untouched.
    if (record_.record.kindFlags != kRecordDynamicVolume) return false;
    CopyPartitionRecord(out, record_);
    return true;
}

// ---- archive computers -----------------------------------------------------

ArchiveComputer::ArchiveComputer(std::unique_ptr<ArchiveObject> archive) : archive_(std::move(archive)) {}

ArchiveComputer::~ArchiveComputer() {
    // The disks' images may read through the archive: they go first.
    disks.DeleteAll();
    archive_.reset();
}

ArchiveDisk* ArchiveComputer::NewDisk(uint32_t item, int32_t archivePoint) {
    return new ArchiveDisk(this, item, archivePoint);
}

// An insertion sort by number within one point: with 1 and 3 present, 2 goes in front of 3. Equal
// numbers keep their arrival order, since only a larger one stops the search. The disk's number
// must be set before the call.
void ArchiveComputer::InsertDescribedDisk(ArchiveDisk* disk) {
    // Disks of one archive point stay in ascending disk number, whatever
    // the order of the items.
    Disk* lastOfPoint = nullptr;
    for (Disk* d = disks.First(); d; d = DiskList::Next(d)) {
        // The cast is unchecked and relies on this computer's list holding nothing but disks made
        // by NewDisk.
        auto* other = static_cast<ArchiveDisk*>(d);
        if (other->ArchivePoint() != disk->ArchivePoint()) continue;
        if (other->GetDiskNumberInPoint() > disk->GetDiskNumberInPoint()) {
            disks.InsertAfter(DiskList::Prev(other), disk);
            return;
        }
        lastOfPoint = other;
    }
    if (lastOfPoint) disks.InsertAfter(lastOfPoint, disk);
    else disks.Append(disk);
}

// Items are read in order and depend on what came before: a partition belongs to the latest disk
// item of its archive point, and an archive point item ends the previous point. Disks listed
// before any such item get point -1.
void ArchiveComputer::Load(uint32_t argument) {
    ArchiveDisk* current = nullptr;
    ArchiveDisk* pending = nullptr;  // the implicit disk of loose partitions
    int32_t point = -1;
    uint32_t counter = 0;            // the highest disk number of the archive point
    // The implicit disk is numbered late because described disks may still follow it: if 1 and 2
    // come after the loose partitions, it becomes 3. Until then it is not in the disk list, so
    // this must run at each new point and once after the loop.
    auto settlePending = [&]() {
        if (!pending) return;
        pending->SetDiskNumberInPoint(++counter);
        disks.Append(pending);
        pending = nullptr;
    };
    const uint32_t items = archive_ ? archive_->ItemCount() : 0;
    for (uint32_t item = 0; item < items; ++item) {
        switch (archive_->ItemKind(item)) {
        case kItemArchivePoint:
            settlePending();
            current = nullptr;
            point = int32_t(item);
            counter = 0;
            break;
        case kItemDisk: {
            DiskDescriptionBuffer buffer{};
            // A description that cannot be read leaves its fields zero.
            Common::DropError(archive_->DescribeDisk(item, buffer));
            DiskDescription description{};
            ByteView(buffer).Read(0, description);
            ArchiveDisk* disk = NewDisk(item, point);
            disk->SetMayCopy(true);
            disk->SetDiskNumberInPoint(description.position);
            disk->SetLastSector(description.lastSector);
            disk->SetDescribedGeometry(description);
            // The description is the archive's: a sector size no disk has
            // (it would size the shared sector buffer) keeps 512.
            const uint32_t sectorSize = description.sectorSize;
            if (sectorSize >= 512 && sectorSize <= kMaxDescribedSectorSize)
                Common::DropError(disk->SetSectorSize(sectorSize));  // a size not a power of two keeps 512
            if (description.biosPresent) disk->SetBiosByte(description.biosNumber);
            disk->SetBusInfo(description.busType, description.busWords[0], description.busWords[1], description.busWords[2]);
            // The length is bounded by the field, so a model that uses all 64 bytes without a
            // terminator is not read past its end.
            disk->SetModel(description.model, strnlen(description.model, sizeof description.model));
            // Decides whether MakePlainCopy scans the image's tables. The table holder below
            // depends on the size alone, so a disk with areas and noTable set gets the holder but
            // no scan.
            disk->SetHasTables(uint64_t(description.tableSize) != 0 && description.noTable == 0);
            // One word for the whole computer: each described disk overwrites it, and the last one
            // read stays.
            clientWord = description.clientValue;
            if (disk->deviceName.empty()) disk->deviceName = TerminatedUtf16(description.deviceName, kDiskNameUnits);
            if (description.position > counter) counter = description.position;
            InsertDescribedDisk(disk);
            if (uint64_t(description.tableSize) != 0) disk->holders.PushFront(new TableHolder(disk, 0, 0, nullptr));
            current = disk;
            break;
        }
        case kItemDiskWithoutDescription: {
            ArchiveDisk* disk = NewDisk(item, point);
            disk->SetNoDescription(true);
            disk->SetMayCopy(true);
            // One above the highest number so far in this point, so appending keeps the point's
            // disks in ascending order.
            disk->SetDiskNumberInPoint(++counter);
            disks.Append(disk);
            uint32_t value = 0;
            Common::Error valueError = archive_->ClientValue(item, value);
            if (valueError.IsEmpty()) clientWord = value;
            else Common::DropError(valueError);  // the client word stays
            current = disk;
            break;
        }
        case kItemPartition: {
            if (!current) {
                // The item is the partition's, not a disk's, and copying stays disallowed, so no
                // disk image is ever requested for it. I/O on this disk answers only the probe.
                current = pending = NewDisk(item, point);
                pending->SetNoDescription(true);
            }
            auto* holder = new ArchivePartitionHolder(current, archive_.get(), item, argument);
            // Searches from the end for the last holder that starts no later than the new one.
            // With starts 0, 63 and 5000, a new 2048 lands after 63; equal starts keep item order,
            // so a partition at 0 follows the table holder.
            Holder* after = current->holders.Last();
            while (after && after->start > holder->start) after = HolderList::Prev(after);
            current->holders.InsertAfter(after, holder);
            break;
        }
        default:
            break;  // kinds this model does not know are skipped
        }
    }
    settlePending();
    archivePoint_ = point;
    openFlags |= kOpenNoViews;
    RefreshIndex();
}

void ArchiveComputer::RefreshIndex() {
    // The old index is released before a new one is asked for, so pointers obtained from GetIndex
    // are dead after this call.
    index_.reset();
    if (archive_) index_ = archive_->OpenIndex();
}

// Takes the archive over in any case: if the computer cannot be allocated, the archive is
// destroyed with the parameter. The computer is already in the global list while Load runs.
ArchiveComputer* CreateArchiveComputer(std::unique_ptr<ArchiveObject> archive, uint32_t argument) {
    auto* computer = new (std::nothrow) ArchiveComputer(std::move(archive));
    if (!computer) return nullptr;
    GetComputerList().Append(computer);
    computer->Load(argument);
    return computer;
}

bool IsArchiveComputer(const Computer* computer) { return dynamic_cast<const ArchiveComputer*>(computer) != nullptr; }

int32_t GetArchiveComputerIndex(const ArchiveObject* archive) {
    // Needed because a computer can exist without an archive; a null argument would otherwise
    // match it.
    if (!archive) return -1;
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c)) {
        auto* archiveComputer = dynamic_cast<ArchiveComputer*>(c);
        if (archiveComputer && archiveComputer->GetArchive() == archive) return archiveComputer->number;
    }
    return -1;
}

int32_t GetArchiveComputerNumber(const Computer* computer) {
    // A null computer fails the cast in IsArchiveComputer, so it yields -1 and is not
    // dereferenced.
    return IsArchiveComputer(computer) ? computer->number : -1;
}

void RefreshArchiveIndexes() {
    for (Computer* c = GetComputerList().First(); c; c = ComputerList::Next(c))
        if (auto* archiveComputer = dynamic_cast<ArchiveComputer*>(c)) archiveComputer->RefreshIndex();
}

}  // namespace Engine
