// The direct-mode run of a prepared operation (the commit's replay): the
// resizer request is completed, the volumes are dismounted, the boot-record
// pointers into the old place are noted so that they can follow the data,
// and the resizer moves, resizes, merges or formats.  Operations that move
// no data (no file system, a table-only change, a recreated partition) need
// no resizer and change only the table.
#include "da_api/operation/resize_run.h"

#include <cstring>
#include <memory>

#include "da_api/state/da_callbacks.h"
#include "da_api/operation/da_context_ops.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/volume_fs_object.h"
#include "da_api/state/da_shared_values.h"
#include "engine/boot_info.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "engine/volume_sectors.h"

namespace DaApi {

namespace {

constexpr uint32_t kKindNtfs = 10;
constexpr uint64_t kSectorsPerTrack = 63;    // a track before the old start
constexpr uint32_t kOpenKeepImages = 0x400;  // the computer keeps file-system images
constexpr uint32_t kVolumeOpenFlag = 0x8;    // VolGetFlags: the platform volume is open

// A disk's boot-record pointer as one record: kind 0 looks at the
// computer's boot disk (the drive byte names the partition's disk), kind 1
// at the partition's own disk (drive 0x80).
struct BootPointerRecord {
    explicit BootPointerRecord(uint8_t recordKind) : kind(recordKind) {}
    bool IsSet() const { return info.sector != 0 && info.drive != 0; }
    void Clear() {
        info = Engine::BootRecordInfo();
        disk = nullptr;
    }

    Engine::BootRecordInfo info;
    uint8_t kind;
    Engine::PlainDisk* disk = nullptr;
};

// Takes the disk's pointer when it points into [start, start + length) of
// `own` with the expected drive byte; clears the record otherwise.
void FillBootPointer(BootPointerRecord& record, Engine::Disk* own, uint64_t start, uint64_t length,
                     bool skipBootDisk) {
    record.Clear();
    if (!own) return;
    Engine::Disk* looked = nullptr;
    uint8_t expected = 0;
    if (record.kind == 0) {
        if (!own->BiosVisible()) return;
        looked = Engine::GetBootDisk(own);
        expected = own->BiosNumber();
    } else {
        if (skipBootDisk && own->BiosVisible() && own->BiosNumber() == kFirstBiosDisk) return;
        looked = own;
        expected = kFirstBiosDisk;
    }
    if (!looked || !looked->IsPlainDisk()) return;
    auto* disk = static_cast<Engine::PlainDisk*>(looked);
    const Engine::BootRecordInfo& info = disk->bootInfo;
    if (!disk->infoPresent || info.drive != expected || info.sector < start || info.sector - start >= length) return;
    record.info = info;
    record.disk = disk;
}

Common::Error ApplyBootPointer(BootPointerRecord& record) {
    if (!record.disk) return Common::Error();
    record.info.installBootCode = 1;
    return Engine::ApplyBootInfo(*record.disk, record.info, nullptr);
}

// What a run keeps between the resizer's call and the holder Apply makes.
struct RunState {
    bool succeeded = false;
    BootPointerRecord bootDisk{0};
    BootPointerRecord ownDisk{1};
    uint64_t targetFollowed = 0;
    bool volumeWritten = false;  // the resizer wrote to the volume, whatever it answered
};

RunState& State() {
    static RunState state;
    return state;
}

// The holder whose place the new partition takes.
Engine::Holder* TargetHolder() { return PreparedTargetHolder(); }

// The disk of the new place: the target holder's, else the target disk.
Engine::Disk* RunDisk() {
    if (Engine::Holder* target = TargetHolder()) return target->disk;
    return Engine::FindDiskByNumber(Context().prepared.targetDisk);
}

// The volume that is the new place when it lies on the easy-volume
// pseudo-disk, whose holders each count their sectors from their own
// volume's first: the holder taken over, else the volume made for the
// copy.  Null elsewhere, and for a holder without an open volume (whose
// sectors the pseudo-disk then refuses).
Engine::VolHandler* RunVolume() {
    Engine::Disk* disk = RunDisk();
    if (!disk || !disk->IsEasyVolDisk()) return nullptr;
    Engine::Holder* holder = TargetHolder();
    if (!holder) holder = Context().preparedHolder;
    Engine::VolHandler* volume = holder ? holder->GetVolume() : nullptr;
    // A volume of unknown size would not bound the resizer's writes.
    return volume && volume->GetSectorCount() != 0 ? volume : nullptr;
}

// Whether another partition of the computer shows the same file-system
// serial as the volume being copied (the copy then needs a new one).
bool SerialTakenElsewhere(const VirtFs& block, const Engine::Holder* self) {
    Engine::Disk* target = Engine::FindDiskByNumber(Context().prepared.targetDisk);
    Engine::Computer* computer = target ? target->GetComputer() : nullptr;
    const uint32_t length = serial_length(block.fsKind);
    if (!computer || length == 0) return false;
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) {
            const VirtFs* other = get_virt_fs(h);
            if (h == self || !other || other == &block || other->fsKind != block.fsKind) continue;
            if (std::memcmp(other->serial, block.serial, length) == 0) return true;
        }
    }
    return false;
}

void Dismount(Engine::Holder* holder) {
    if (!holder || !holder->GetVolume()) return;
    // A volume that cannot be dismounted is written anyway; its own error
    // shows when the resizer opens it.
    Common::DropError(holder->GetVolume()->VolUmount());
}

// The new place as a file-system object of the run.
PartitionParameters NewPlace(const PartitionParameters& from) {
    const PreparedOperation& op = Context().prepared;
    PartitionParameters place = from;
    Engine::Disk* disk = RunDisk();
    place.diskNumber = disk ? disk->GetNumber() : 0;
    place.start = op.newStart;
    place.length = op.newLength;
    return place;
}

// The steps a run with a source object takes before the resizer moves
// anything: the pointers to follow, the position handed on, the serial.
void NoteSourceState(const VirtFs& block, Resizer::RunObjects& objects) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    RunState& run = State();
    const PartitionParameters& source = block.fsState->Parameters();
    Engine::Disk* sourceDisk = Engine::FindDiskByNumber(source.diskNumber);
    const bool prepared = context.preparedHolder != nullptr;
    if (prepared) FillBootPointer(run.bootDisk, sourceDisk, source.start, source.length, false);
    if (prepared || (context.parameters.doNotFixGeometry && source.diskNumber != op.targetDisk))
        FillBootPointer(run.ownDisk, sourceDisk, source.start, source.length, prepared);
    if (run.bootDisk.IsSet() && run.ownDisk.IsSet() && run.bootDisk.info.sector != run.ownDisk.info.sector)
        run.ownDisk.Clear();
    objects.sourceFollowed = run.bootDisk.IsSet() ? run.bootDisk.info.sector
                             : run.ownDisk.IsSet() ? run.ownDisk.info.sector
                                                   : 0;
    const RememberedPosition& position = RunRememberedPosition();
    if ((prepared || context.parameters.doNotFixGeometry) && position.disk == source.diskNumber && position.sector != 0 &&
        position.sector >= source.start && position.sector - source.start < source.length)
        objects.sourcePosition = position.sector;
    if (op.placementMode == 0)
        context.parameters.newSerialNumber = SerialTakenElsewhere(block, context.preparedHolder) ? 1 : 0;
}

// Moving in place: the mounted volume grows over the new end and the
// resizer lays the file system out anew over it.
Common::Error MoveInPlace(Resizer::RunObjects& objects, PartitionParameters& place) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    const PartitionParameters& source = *objects.source;
    // The new start lies at most a track before the old one (the move flag
    // says so): the place begins where the file system does.
    const uint64_t shift = source.start - op.newStart;
    op.newStart = source.start;
    op.offset += shift;
    op.newLength -= shift;
    uint64_t size = 0;
    Engine::VolHandler* handler = context.preparedHolder ? context.preparedHolder->GetVolume() : nullptr;
    Common::Error error = handler ? handler->VolExtend(op.newLength) : Common::Error();
    if (!error.IsEmpty()) return error;
    place = NewPlace(place);
    error = Resizer::CalculateNewLayout(objects, context.parameters, size);
    if (!error.IsEmpty()) return error;
    place = NewPlace(place);
    objects.targetFollowed = objects.sourceFollowed;
    objects.targetPosition = objects.sourcePosition;
    return Common::Error();
}

// After a resize or merge: the new place begins where the resizer put the
// file system (`start`, in the place's numbering).
void TakeNewStart(uint64_t start) {
    PreparedOperation& op = Context().prepared;
    if (start <= op.newStart) return;
    const uint64_t shift = start - op.newStart;
    op.newStart = start;
    op.offset += shift;
    op.newLength -= shift;
}

// A merge's partner leaves the model once its contents are in.
void DropMergedPartner() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (op.secondFsOwned && op.ownedSecond) op.ownedSecond->fsState.reset();
    Engine::Holder* partner = op.secondHolder;
    // Only a partner that the merge marked deleted goes; the partner of a
    // copy-in stays.
    if (!partner || !partner->IsPartition() || partner->lockState != Engine::kLockDeleted) return;
    auto* partition = static_cast<Engine::PartitionHolder*>(partner);
    Engine::MarkDeleted(partition, false);
    op.secondFs = nullptr;
    op.secondHolder = nullptr;
    Engine::Holder* previous = context.currentPartition;
    context.currentPartition = partner;
    const uint32_t kind = op.kind;
    DeleteCurrent(false, true);
    op.kind = kind;
    context.currentPartition = previous == partner ? nullptr : previous;
}

}  // namespace

uint64_t* RunProgressValue() { return &Context().progressValue; }

RememberedPosition& RunRememberedPosition() {
    static RememberedPosition position;
    return position;
}

void ResetRunState() {
    Context().progressValue = 0;
    RunRememberedPosition() = RememberedPosition();
    State() = RunState();
}

bool RunWroteVolume() { return State().volumeWritten; }

TableImage ReadTableImage(Engine::Disk& disk) {
    constexpr size_t kEntries = 446, kEntrySize = 16;
    constexpr unsigned kMostTables = 256;
    TableImage image;
    image.disk = &disk;
    const uint32_t sectorSize = disk.GetSectorSize();
    if (sectorSize < 512) return TableImage();
    auto read = [&](uint64_t sector, std::vector<uint8_t>& bytes) {
        bytes.assign(sectorSize, 0);
        return disk.Io(Fdisk::kIoRead, sector, bytes.data(), 1).IsEmpty() && bytes[510] == 0x55 && bytes[511] == 0xAA;
    };
    auto extended = [](uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; };
    auto field = [](const std::vector<uint8_t>& b, size_t at) {
        return uint64_t(b[at]) | uint64_t(b[at + 1]) << 8 | uint64_t(b[at + 2]) << 16 | uint64_t(b[at + 3]) << 24;
    };
    std::vector<uint8_t> mbr;
    if (!read(0, mbr)) return TableImage();
    uint64_t chain = 0;
    for (size_t k = 0; k < 4 && chain == 0; ++k)
        if (extended(mbr[kEntries + k * kEntrySize + 4])) chain = field(mbr, kEntries + k * kEntrySize + 8);
    // The extended tables, each linked from the one before it.
    for (uint64_t at = chain, n = 0; at != 0 && n < kMostTables; ++n) {
        std::vector<uint8_t> table;
        if (!read(at, table)) break;
        image.sectors.emplace_back(at, table);
        uint64_t next = 0;
        for (size_t k = 0; k < 4 && next == 0; ++k)
            if (extended(table[kEntries + k * kEntrySize + 4])) next = chain + field(table, kEntries + k * kEntrySize + 8);
        if (next <= at) break;
        at = next;
    }
    image.sectors.emplace_back(0, mbr);
    return image;
}

Common::Error WriteTableImage(const TableImage& image) {
    if (!image.disk) return Common::Error();
    for (const auto& [sector, bytes] : image.sectors) {
        std::vector<uint8_t> copy = bytes;
        Common::Error error = image.disk->Io(Fdisk::kIoWrite, sector, copy.data(), 1);
        if (!error.IsEmpty()) return error;
    }
    return image.disk->Io(Fdisk::kIoFlush, 0, nullptr, 0);
}

bool PreparedGrowsInPlace() {
    DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    const VirtFs* block = context.preparedFs;
    Engine::Holder* holder = context.preparedHolder;
    if (op.kind != kOpChange || op.placementMode != 0 || op.doneMark || op.moveFlag || op.copySource ||
        op.secondFs || op.reusedHolder || !block || !block->fsState || !holder || !holder->IsPartition() ||
        !holder->disk || !holder->disk->IsPlainDisk() || holder->disk->GetNumber() != op.targetDisk)
        return false;
    if (op.newStart != holder->start || op.newLength <= holder->length) return false;
    // Its sectors are written next: whoever has the volume open lets go.
    Dismount(holder);
    return true;
}

void SettleMoveInPlace() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (!op.moveFlag) return;
    bool keep = false;
    const VirtFs* block = context.preparedFs;
    Engine::Holder* holder = context.preparedHolder;
    Engine::Disk* target = Engine::FindDiskByNumber(op.targetDisk);
    if (block && block->fsState && holder && target && !op.secondFs) {
        const PartitionParameters& source = block->fsState->Parameters();
        const uint64_t newEnd = op.newStart + op.newLength;
        keep = source.diskNumber == op.targetDisk && op.newStart <= source.start &&
               op.newStart + kSectorsPerTrack >= source.start && newEnd >= source.start + source.length &&
               context.parameters.fs == kKindNtfs &&
               (context.parameters.blockSize == 0 || context.parameters.blockSize == source.sectorsPerBlock) &&
               target->GetComputer() && (target->GetComputer()->openFlags & kOpenKeepImages);
        if (keep) {
            Engine::VolHandler* handler = holder->GetVolume();
            uint32_t flags = 0;
            const bool flagsRead = handler && handler->VolGetFlags(flags).IsEmpty();
            keep = handler && ((flagsRead && (flags & kVolumeOpenFlag)) || handler->GetVolumeHandle() != 0);
        }
    }
    op.moveFlag = keep ? 1 : 0;
    if (keep) Engine::HolderReleaseAccess(*holder, kAccessWrite);
}

Common::Error RunPreparedWork() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    VirtFs* block = context.preparedFs;
    RunState& run = State();
    run = RunState();
    const uint32_t kind = context.parameters.fs;
    // A recreated partition finds its file system where it was.
    if (op.placementMode != 0 || !block) return Common::Error();
    if (block->fsState) {
        const PartitionParameters& source = block->fsState->Parameters();
        // A partition without a file system that keeps its first sector has
        // no data to move: only its table entry changes.
        if (!op.copySource && kind == Resizer::kFsNone && source.fsKind == Resizer::kFsNone &&
            source.start == op.newStart)
            return Common::Error();
    } else if (kind == Resizer::kFsNone) {
        // A new partition without a file system needs nothing written in it.
        return Common::Error();
    }

    // The request: where the volume's sectors begin, who hears progress.
    Resizer::OperationParameters& request = context.parameters;
    request.extPartitionStart = BaseSectorOfPlace();
    request.callback = DaApiResizerCallback();
    request.callbackParent = RunProgressValue();
    const uint8_t block128 = request.enable64KClusters;
    if (request.blockSize != 0) request.enable64KClusters = 1;
    Dismount(TargetHolder());
    if (!op.moveFlag) Dismount(context.preparedHolder);

    PartitionParameters place = NewPlace(block->fsState ? block->fsState->Parameters() : PartitionParameters());
    Resizer::RunObjects objects;
    objects.target = &place;
    objects.stop = &context.stop;
    std::unique_ptr<Engine::VolumeSectors> volumeSectors;
    if (Engine::VolHandler* volume = RunVolume()) volumeSectors.reset(new Engine::VolumeSectors(volume, *RunDisk()));
    objects.targetIo = volumeSectors.get();
    Common::Error error;
    bool outFlag = false;
    if (block->fsState) {
        const PartitionParameters source = block->fsState->Parameters();
        objects.source = &source;
        NoteSourceState(*block, objects);
        if (op.moveFlag) {
            error = MoveInPlace(objects, place);
        } else if (op.secondFs && op.secondFs->fsState) {
            request.mergeDirName = block->mergeFolder.get();
            const PartitionParameters second = op.secondFs->fsState->Parameters();
            objects.second = &second;
            error = Resizer::MergeIntoFolder(objects, request, outFlag);
            objects.second = nullptr;
        } else {
            error = Resizer::ResizeFileSystem(objects, request, outFlag);
        }
        run.volumeWritten = error.IsEmpty() || outFlag;
        if (error.IsEmpty() && !op.moveFlag) TakeNewStart(objects.targetStart);
        if (!error.IsEmpty() && outFlag) {
            block->error = error;
            if (op.secondFs) op.secondFs->error = error;
        }
        objects.source = nullptr;
    } else {
        error = Resizer::FormatFileSystem(objects, request);
    }
    request.enable64KClusters = block128;
    if (!error.IsEmpty()) return error;

    // The new object is the block's: it reads the volume at its new place.
    Engine::Disk* disk = RunDisk();
    block->fsState = std::make_shared<RangeFsObject>(disk, op.newStart, op.newLength);
    Common::DropError(block->OpenFileSystem(kFsOpenReadOnly, nullptr));  // its error stays in the block
    if (objects.targetPosition != 0 && disk) RunRememberedPosition() = {disk->GetNumber(), objects.targetPosition};
    run.targetFollowed = objects.targetFollowed;
    DropMergedPartner();
    run.succeeded = true;
    return Common::Error();
}

void FinishRunAfterApply() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    RunState& run = State();
    if (!run.succeeded) return;
    run.succeeded = false;
    if (run.targetFollowed == 0) return;
    Engine::Disk* disk = RunDisk();
    if (run.bootDisk.IsSet()) {
        run.bootDisk.info.sector = uint32_t(run.targetFollowed);
        run.bootDisk.info.drive = disk ? disk->BiosNumber() : 0;
        if (FailWithIoError(op.kind, 0, ApplyBootPointer(run.bootDisk))) return;
    }
    if (run.ownDisk.IsSet() && disk && disk->IsPlainDisk()) {
        run.ownDisk.info.sector = uint32_t(run.targetFollowed);
        run.ownDisk.disk = static_cast<Engine::PlainDisk*>(disk);
        if (FailWithIoError(op.kind, 0, ApplyBootPointer(run.ownDisk))) return;
    }
}

void ApplyFatLargestRule(uint64_t& largest, uint64_t* size) {
    DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    if (context.parameters.fs != Resizer::kFsFat16 || op.exactPlacement) return;
    // The cluster of the layout: the one asked for, else the volume's own.
    uint32_t cluster = context.parameters.blockSize;
    if (cluster == 0 && context.preparedFs) cluster = context.preparedFs->sectorsPerBlock;
    if (cluster == 0) cluster = 1;
    const uint64_t layoutSize = op.layoutSize;
    if (largest <= layoutSize + cluster - 1) return;
    largest = AlignEnd(layoutSize, true);
    if (size && largest < *size) *size = largest;
}

}  // namespace DaApi
