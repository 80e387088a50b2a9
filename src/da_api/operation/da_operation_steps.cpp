// The steps the prepared operation is built from: the alignment of places,
// the length bounds of a placement, the type byte of a new partition, the
// drop of the prepared holder, and finishing and closing the operation.
#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_letters.h"
#include "da_api/operation/resize_run.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/volume_fs_object.h"
#include "da_api/state/da_shared_values.h"
#include "da_api/state/command_utilities.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/lookups.h"
#include "engine/refresh.h"

namespace DaApi {

namespace {

constexpr uint32_t kRecordWithParameterState = 2;

// One boundary move in the alignment's own arithmetic; any other mode
// leaves the sector as it is.
bool Adjust(int chsKind, int unitKind, uint64_t& sector) {
    Engine::PlainDisk* disk = TargetDisk();
    if (!disk) return false;
    switch (Context().prepared.alignment) {
    case kAlignCylinder:
        return Engine::LbaRoundToChs(chsKind, sector, disk->GetGeometry());
    case kAlignUnit:
        return Engine::LbaRoundToUnit(unitKind, sector, *disk);
    default:
        return true;
    }
}

bool Applies() { return Context().prepared.alignmentApplies != 0; }

}  // namespace

Engine::PlainDisk* TargetDisk() {
    Engine::Disk* disk = Engine::FindDiskByNumber(Context().prepared.targetDisk);
    return disk && disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(disk) : nullptr;
}

Engine::Disk* LocationDisk(const Engine::Holder& holder, const Engine::VolumeLocation& location) {
    if (Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(location.diskNumber))) return disk;
    return Engine::FindDiskByDevice(holder.GetComputer(), location.deviceNumber);
}

bool CheckDisksReady(const Engine::Holder& holder) {
    if (holder.IsPartition()) {
        const auto& locations = static_cast<const Engine::PartitionHolder&>(holder).GetLocations();
        if (!locations.empty()) {
            for (const Engine::VolumeLocation& location : locations) {
                const Engine::Disk* disk = LocationDisk(holder, location);
                if (!disk || !disk->IsReady()) return false;
            }
            return true;
        }
    }
    return holder.disk && holder.disk->IsReady();
}

namespace {

// The prepared holder's own disk is not ready while its volume's are.
bool PreparedStaysInPlace() {
    const Engine::Holder* holder = Context().preparedHolder;
    return holder && holder->disk && !holder->disk->IsReady() && CheckDisksReady(*holder);
}

}  // namespace

bool IsKeptHolder() { return PreparedStaysInPlace() && !Context().prepared.copySource; }

Engine::Holder* KeptPlace() {
    const DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    if (op.reusedHolder) return op.reusedHolder;
    const bool copy = op.kind == kOpCopy || op.kind == kOpCopyNoFs;
    return !copy && PreparedStaysInPlace() ? context.preparedHolder : nullptr;
}

void AlignRegion(uint64_t& start, uint64_t& lengthOrLast) {
    uint64_t last = lengthOrLast;
    if (Applies() && Context().prepared.placementMode == 0) {
        Adjust(Fdisk::kMoveUpToTrackStart, Engine::kUnitUpToStart, start);
        Adjust(Fdisk::kMoveDownToCylinderEnd, Engine::kUnitDownToEnd, last);
    }
    lengthOrLast = last >= start ? last - start + 1 : 0;
}

uint64_t AlignEnd(uint64_t length, bool down) {
    if (!Applies() || length == 0) return length;
    const uint64_t start = Context().prepared.newStart;
    uint64_t last = start + length - 1;
    if (down) Adjust(Fdisk::kMoveDownToCylinderEnd, Engine::kUnitDownToEnd, last);
    else Adjust(Fdisk::kMoveThisCylinderEnd, Engine::kUnitEnd, last);
    return last >= start ? last - start + 1 : 0;
}

void AlignStartUp() {
    if (Applies()) Adjust(Fdisk::kMoveUpToCylinderStart, Engine::kUnitUpToStart, Context().prepared.newStart);
}

void AdvanceStart() { Adjust(Fdisk::kMoveNextTrackStart, Engine::kUnitNext, Context().prepared.newStart); }

void AlignStartDown() {
    if (Applies()) Adjust(Fdisk::kMoveThisCylinderStart, Engine::kUnitStart, Context().prepared.newStart);
}

bool PrimaryFits(const Engine::Holder& holder) {
    switch (Context().prepared.alignment) {
    case kAlignCylinder: return Engine::FitsPrimaryChs(holder);
    case kAlignUnit: return Engine::FitsPrimaryUnit(holder);
    default: return false;
    }
}

bool LogicalFits(const Engine::Holder& holder) {
    switch (Context().prepared.alignment) {
    case kAlignCylinder: return Engine::FitsLogicalChs(holder);
    case kAlignUnit: return Engine::FitsLogicalUnit(holder);
    default: return false;
    }
}

bool DiskTakesPrimary(const Engine::PlainDisk& disk) {
    switch (Context().prepared.alignment) {
    case kAlignCylinder: return disk.capabilities.primaryChs;
    case kAlignUnit: return disk.capabilities.primaryUnit;
    default: return false;
    }
}

bool DiskTakesLogical(const Engine::PlainDisk& disk) {
    switch (Context().prepared.alignment) {
    case kAlignCylinder: return disk.capabilities.logicalChs;
    case kAlignUnit: return disk.capabilities.logicalUnit;
    default: return false;
    }
}

bool LayoutBounds(uint64_t& smallest, uint64_t* largest, uint64_t* size) {
    PreparedOperation& op = Context().prepared;
    op.newLength = op.regionStart + op.regionLength > op.newStart ? op.regionStart + op.regionLength - op.newStart : 0;
    // The file system cut to what it holds over the whole space; a refusal
    // leaves the smallest at one sector, and the layout over the whole
    // space below decides whether the placement fails.
    ComputeLayout(true);
    smallest = AlignEnd(op.layoutSize, false);
    if (!largest) return true;
    ComputeLayout(false);
    if (!op.layoutError.IsEmpty()) return false;
    *largest = AlignEnd(op.layoutSize, false);
    if (size) *size = op.layoutSize;
    ApplyFatLargestRule(*largest, size);
    return true;
}

uint8_t PreparedTypeByte() {
    const DaOperationContext& context = Context();
    if (context.prepared.typeByte != 0) return context.prepared.typeByte;
    return partition_type_of_fs_kind(context.parameters.fs, context.prepared.lba != 0, context.prepared.newLength,
                                     context.parameters.fsOptions & context.parameters.fsOptionsMask & 1);
}

Engine::Holder* OperationSource() {
    const DaOperationContext& context = Context();
    return context.prepared.copySource ? context.prepared.copySource : context.preparedHolder;
}

Engine::Holder* PreparedTargetHolder() {
    const DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    if (op.reuseFlag) return context.preparedHolder;
    Engine::Disk* disk = Engine::FindDiskByNumber(op.targetDisk);
    return disk && disk->IsEasyVolDisk() ? op.easyPlace : nullptr;
}

uint32_t BaseSectorOfPlace() {
    constexpr uint64_t kDefaultTrack = 63;
    const PreparedOperation& op = Context().prepared;
    Engine::Holder* target = PreparedTargetHolder();
    if (!target) return op.primary ? 0 : uint32_t(op.newStart - op.offset);
    if (target->IsPartition()) {
        const auto& locations = static_cast<Engine::PartitionHolder*>(target)->GetLocations();
        if (locations.size() == 1) return uint32_t(op.newStart - locations.front().firstSector);
    }
    // A track before the place: the geometry of the disk the target's volume
    // lies on (volume handlers here report their disk's), else 63 sectors.
    uint64_t track = kDefaultTrack;
    if (target->GetVolume() && target->disk && target->disk->GetGeometry().sector != 0)
        track = target->disk->GetGeometry().sector;
    return uint32_t(op.newStart - track);
}

void SetTargetRange(Engine::Disk* disk, VolumeFsObject* object) {
    PreparedOperation& op = Context().prepared;
    Engine::Disk* target = disk ? disk : Engine::FindDiskByNumber(op.targetDisk);
    // A partition that replaces a holder is written where that holder is.
    if (Engine::Holder* holder = PreparedTargetHolder()) target = holder->disk;
    if (object) {
        object->SetTargetRange(target, op.newStart, op.newLength);
        return;
    }
    op.rangeDisk = target ? target->GetNumber() : 0;
    op.rangeStart = op.newStart;
    op.rangeLength = op.newLength;
}

void HolderRangeOf(const Engine::Holder& holder, uint64_t& start, uint64_t& length) {
    start = holder.start;
    length = holder.length;
    // A logical partition's place begins with its own table sector; a
    // primary's is its own range (the MBR is no part of it).
    if (!holder.IsFreeSpace() && holder.parent && !holder.parent->IsRoot() && holder.parent->start < holder.start) {
        length += holder.start - holder.parent->start;
        start = holder.parent->start;
    }
}

void DropPreparedHolder(bool write, bool refresh) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.preparedHolder;
    if (!holder || !holder->IsPartition()) {
        context.preparedHolder = nullptr;
        return;
    }
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    // The block stays with the operation; the holder goes.
    if (partition->userData && partition->userData == context.preparedFs) {
        context.prepared.ownedBlock.reset(context.preparedFs);
        partition->userData = nullptr;
    }
    Engine::PlainDisk* disk = holder->disk && holder->disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(holder->disk)
                                                                          : nullptr;
    if (context.currentPartition == holder) context.currentPartition = nullptr;
    if (context.prepared.copySource == holder) context.prepared.copySource = nullptr;
    context.preparedHolder = nullptr;
    const uint32_t id = holder->GetId();
    if (partition->lockState == Engine::kLockDeleted) Engine::MarkDeleted(partition, false);
    Common::Error error = Engine::DeletePartition(partition, write, false, nullptr, false);
    if (FailWithIoError(Context().prepared.kind, id, error)) return;
    if (refresh) RefreshDisk(disk);
}

namespace {

void DropSnapshots() {
    PreparedOperation& op = Context().prepared;
    op.before.reset();
    op.after.reset();
    op.third.reset();
}

}  // namespace

void RecordParameterState(bool sourceKeepsVolume) {
    constexpr int32_t kConsistency = 152, kIsContext = 283, kIsFilled = 284, kContextOp = 209, kFullBegin = 277,
                      kFullSize = 278, kEasyVolDisk = 18, kPush = 88, kPop = 87, kStackMark = 187, kComputer = 48,
                      kCurDisk = 61, kHolder = 73, kId = 74, kBegin = 114, kSize = 136;
    constexpr uint64_t kPreparedHolder = 1;
    DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    // The queries clear the error word; the operation's own stays.
    const uint32_t error = context.error;
    const uint64_t filled = DaApiQuery(kIsFilled);
    if (filled != 0 && sourceKeepsVolume) {
        const bool noContext = DaApiQuery(kIsContext) == 0;
        DaApiInsertCommand(kConsistency, 2);
        if (noContext) {
            for (int32_t code : {kStackMark, kComputer, kCurDisk, kHolder}) DaApiInsertCommand(kPush, uint64_t(code));
            DaApiInsertCommand(kId, kPreparedHolder);
        }
        DaApiInsertCommand(kBegin, op.resultStart);
        DaApiInsertCommand(kSize, op.resultLength);
        if (noContext) DaApiInsertCommand(kPop, kStackMark);
    }
    DaApiInsertCommand(kConsistency, 1);
    DaApiInsertCommand(kIsFilled, filled);
    if (filled != 0) {
        const uint64_t contextOp = DaApiQuery(kContextOp);
        const uint64_t fullBegin = DaApiQuery(kFullBegin);
        DaApiInsertCommand(kContextOp, contextOp);
        DaApiInsertCommand(kFullBegin, fullBegin);
        if (DaApiQuery(kEasyVolDisk) == 0) DaApiInsertCommand(kFullSize, DaApiQuery(kFullSize));
    }
    DaApiInsertCommand(kConsistency, 0);
    context.error = error;
}

void FinishPrepared() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (!context.preparedFs) return;
    if (context.readOnly) ReleasePreparedLetter();
    if (op.idRemembered) Engine::SetObjectIdCounter(int32_t(op.rememberedId));
    if (!op.applied) {
        DropSnapshots();
        return;
    }
    SettleMoveInPlace();
    // The reused holder's answer is not needed: a refusal shows as error 28.
    if (op.reusedHolder) static_cast<void>(Engine::HolderRequestAccess(*op.reusedHolder, kAccessWrite, true));
    // A holder that stays where it is takes the letter reserved for the
    // operation now; in direct mode the run gives it once it succeeded.  A
    // read-only placement gave its reservation back above and changes
    // nothing.
    if (!context.direct && !context.readOnly && (IsKeptHolder() || op.reuseFlag) && context.preparedHolder &&
        context.preparedHolder->IsPartition()) {
        const uint8_t letter = op.reservation.letter;
        static_cast<Engine::PartitionHolder*>(context.preparedHolder)
            ->SetLetter(letter >= 'C' && letter <= 'Z' ? letter : Engine::kNoLetter);
    }
    // A reused holder takes what the operation prepared as its own block.
    if (op.reuseFlag && context.preparedHolder && context.preparedHolder->IsPartition() && context.preparedFs &&
        get_virt_fs(context.preparedHolder) != context.preparedFs) {
        auto* reused = static_cast<Engine::PartitionHolder*>(context.preparedHolder);
        delete reused->userData;
        reused->userData = context.preparedFs->Clone();
    }
    if (op.placementMode != 0) op.kind = kOpUndelete;
    if (context.recordOperations) {
        if (context.preparedHolder) {
            op.after = MakeHolderImage(*context.preparedHolder);
            op.after->parameters.fsKind = context.parameters.fs;
        }
        BuildOperationRecord(op.kind, std::move(op.before), std::move(op.after), std::move(op.third), 0);
        DropSnapshots();
        if (context.recordOperations == kRecordWithParameterState) {
            Engine::Holder* source = OperationSource();
            RecordParameterState(source && (Engine::GetHolderLockMode(*source) & kLockModeKeepsVolume));
        }
        return;
    }
    if (!context.direct) return;
    DaApiStepStarted(op.kind);
    if ((context.preparedHolder && !op.moveFlag && !Engine::HolderIsWritable(*context.preparedHolder)) ||
        (op.reusedHolder && !Engine::HolderIsWritable(*op.reusedHolder))) {
        context.error = kDaDirectNotWritable;
        return;
    }
    // A partition that grows where it is gets its new entry before its file
    // system grows: a failure in between leaves a volume smaller than its
    // partition, never one larger.
    const uint64_t lengthBefore = context.preparedHolder ? context.preparedHolder->length : 0;
    const bool entryFirst = PreparedGrowsInPlace();
    TableImage tablesBefore;
    bool fat12Before = false;
    if (entryFirst) {
        tablesBefore = ReadTableImage(*context.preparedHolder->disk);
        Apply();
        if (context.error != kDaOk) return;
        fat12Before = context.preparedFs && context.preparedFs->MarksFat12();
    }
    context.lastError = RunPreparedWork();
    if (!context.lastError.IsEmpty() && entryFirst && !RunWroteVolume()) {
        // Refused before the file system was touched: the model's entry
        // goes back to the length the volume still has, and the table
        // sectors to the bytes they held.
        const Common::Error cause = context.lastError;
        op.resultLength -= op.newLength - lengthBefore;
        op.newLength = lengthBefore;
        const uint8_t direct = context.direct;
        context.direct = 0;
        Apply();
        context.direct = direct;
        context.error = kDaOk;
        Common::DropError(WriteTableImage(tablesBefore));  // the run's own cause is the answer
        context.lastError = cause;
    }
    if (!context.lastError.IsEmpty()) {
        Engine::Holder* source = OperationSource();
        if (context.lastError.GetCode() == Resizer::kResizerStopped) {
            context.lastError = Common::Error();
        } else {
            DaFailureRecord record;
            record.errorWord = kDaOperationFailed;
            record.objectId = source ? source->GetId() : 0;
            record.operationCode = op.kind;
            record.error = context.lastError;
            DaApiReportError(record);
        }
        ReleasePreparedLetter();
        context.error = kDaOperationFailed;
        return;
    }
    // Grown where it is, the entry was written for the file system as it
    // was: when the grown one is of another FAT width (a FAT12 volume grown
    // past its cluster limit is FAT16), the entry is written again to take
    // its type.
    if (!entryFirst || (context.preparedFs && context.preparedFs->MarksFat12() != fat12Before)) {
        Apply();
        if (context.error != kDaOk) return;
    }
    // The reused holder carries the prepared block itself from now on.
    if (op.reuseFlag && context.preparedHolder && context.preparedHolder->IsPartition()) {
        auto* reused = static_cast<Engine::PartitionHolder*>(context.preparedHolder);
        if (get_virt_fs(reused) != context.preparedFs && context.preparedFs) {
            delete reused->userData;
            reused->userData =
                op.ownedBlock.get() == context.preparedFs ? op.ownedBlock.release() : context.preparedFs->Clone();
            context.preparedFs = static_cast<VirtFs*>(reused->userData);
        }
        op.reuseFlag = 0;
    }
    // The holder the partition replaced keeps the letter reserved for it.
    if (op.targetHolder && op.targetHolder->IsPartition())
        Common::DropError(Engine::ChangeLetter(static_cast<Engine::PartitionHolder*>(op.targetHolder),
                                               op.reservation.letter, true));  // letters are the platform's, never fatal
    FinishRunAfterApply();
    if (op.copySource && op.copySource->IsPartition() && context.preparedHolder &&
        context.preparedHolder->IsPartition()) {
        auto* source = static_cast<Engine::PartitionHolder*>(op.copySource);
        const uint32_t code = source->fileSystemCode != 0 ? source->fileSystemCode : source->GetId();
        static_cast<Engine::PartitionHolder*>(context.preparedHolder)->fileSystemCode = code;
    }
}

void DropPrepared() {
    // Only an operation that End placed is carried out when it closes.
    Context().prepared.applied = 0;
    ClosePrepared();
}

void AbandonPrepared() {
    Context().prepared.placed = 0;
    DropPrepared();
}

void ClosePrepared() {
    DaOperationContext& context = Context();
    FinishPrepared();
    PreparedOperation& op = context.prepared;
    if (op.placed && op.resultLength != 0) {
        Engine::Disk* disk = Engine::FindDiskByNumber(op.targetDisk);
        if (disk) Engine::TakeFreeRegion(disk, op.resultStart, op.resultLength, nullptr);
    }
    const bool hadOperation = context.HasPrepared();
    context.prepared = PreparedOperation();
    context.preparedHolder = nullptr;
    context.preparedFs = nullptr;
    if (!hadOperation) return;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        Engine::UnmarkDeletedHolders(c);
}

}  // namespace DaApi
