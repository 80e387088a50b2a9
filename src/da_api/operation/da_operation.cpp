// Begin, End and Apply of the prepared operation, with the alignment
// choice, the layout and the second partition of a copy or merge.
//
// Outside direct mode every change lands in the engine's in-memory model
// only: End places the operation and Apply creates the holder there.  In
// direct mode End only places; the finish (da_operation_steps.cpp) does the
// file-system work and then Apply writes the tables.
#include "da_api/operation/da_operation.h"

#include <cstring>
#include <memory>

#include "da_api/operation/da_context_ops.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_letters.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "da_api/state/command_utilities.h"
#include "engine/bridge/dynamic_volume_plan.h"
#include "engine/bridge/ldm_holders.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/partition_types.h"

namespace DaApi {

namespace {

constexpr uint32_t kAlignTakeSource = 1;
constexpr uint32_t kAlignRequestNone = 4;
constexpr uint32_t kLockModeWriting = 0x2;
constexpr uint32_t kEntryFieldLimit = 0xFFFFFFFFu;
constexpr int kMaxPlacementRounds = 64;
constexpr uint64_t kOneCylinder = 255 * 63;  // of 255 heads and 63 sectors

// Whether the last sector of `holder` ends an alignment unit of its disk.
bool EndsOnUnit(const Engine::Holder& holder) {
    if (!holder.disk || holder.length == 0) return false;
    uint64_t last = holder.LastSector();
    return Engine::LbaRoundToUnit(Engine::kUnitIsEnd, last, *holder.disk);
}

void ResetResult(PreparedOperation& op) {
    op.resultStart = op.resultLength = 0;
    op.placed = 0;
}

}  // namespace

bool PreparedOnCurrent() {
    const DaOperationContext& context = Context();
    if (!context.HasPrepared()) return false;
    if (context.preparedHolder) return context.preparedHolder == context.currentPartition;
    // A new partition that is not placed yet: nothing else is selected.
    return context.currentPartition == nullptr;
}

void ChooseAlignment() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    uint32_t mode = 0;
    switch (op.alignmentRequest) {
    case kAlignRequestNone:
        break;
    case kAlignCylinder:
    case kAlignUnit:
        mode = op.alignmentRequest;
        break;
    case kAlignTakeSource:
        mode = op.sourceAlignment;
        break;
    default: {
        // Another disk with volumes on it: follow what they do.
        Engine::Disk* target = Engine::FindDiskByNumber(op.targetDisk);
        bool otherVolumes = false, unitEnd = false;
        if (target && op.targetDisk != op.sourceDisk) {
            for (Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h)) {
                if (!h->IsPartition() || h->lockState == Engine::kLockDeleted) continue;
                otherVolumes = true;
                if (EndsOnUnit(*h)) unitEnd = true;
            }
        }
        if (otherVolumes) mode = unitEnd ? kAlignUnit : kAlignCylinder;
        else if (op.alignmentRequest == 5) mode = kAlignCylinder;
        else if (op.alignmentRequest == 7) mode = kAlignUnit;
        else mode = op.sourceAlignment;
        break;
    }
    }
    if (mode != kAlignCylinder && mode != kAlignUnit) mode = Module().defaultAlignment;
    if (mode != kAlignCylinder && mode != kAlignUnit) mode = kAlignCylinder;
    op.alignment = mode;
    op.alignmentApplies = Engine::FindDiskByNumber(op.targetDisk) ? 1 : 0;
}

void RecomputePrimary() {
    PreparedOperation& op = Context().prepared;
    Engine::PlainDisk* disk = TargetDisk();
    if (!disk) return;
    op.primary = DiskTakesLogical(*disk) ? 0 : 1;
    if (disk->BiosNumber() == kFirstBiosDisk) op.primary = disk->capabilities.hideablePrimary ? 0 : 1;
}

uint32_t Begin(uint32_t kind) {
    DaOperationContext& context = Context();
    if (kind == kOpChange && PreparedOnCurrent()) return kOpChange;
    ClosePrepared();
    if (context.error != kDaOk) return kind;
    PreparedOperation& op = context.prepared;
    if (context.readOnly) {
        op.idRemembered = 1;
        op.rememberedId = Engine::PeekObjectId();
    }
    Engine::Holder* holder = context.CurrentHolder();
    VirtFs* sourceBlock = nullptr;
    if (kind == kOpCreate) {
        op.typeByte = 0;
        op.lba = 1;
        op.restoreCode = 0;
    } else {
        if (!holder || !holder->IsPartition() || !holder->disk) {
            context.error = kDaNoPartition;
            return kind;
        }
        if (kind == kOpChange && !CheckDisksReady(*holder)) {
            context.error = kDaNotWritable;
            return kind;
        }
        sourceBlock = EnsureParameterBlock(holder);
        if (sourceBlock && sourceBlock->unusableMark) {
            context.error = kDaUnusableBlock;
            return kind;
        }
        if (!context.readOnly) {
            const uint32_t mode = Engine::GetHolderLockMode(*holder);
            op.moveFlag = (mode & kLockModeKeepsVolume) && !(mode & kLockModeWriting) ? 1 : 0;
            // Refused access shows when the volume is written, as error 28.
            static_cast<void>(Engine::HolderRequestAccess(*holder, kAccessWrite, true));
        }
        op.typeByte = holder->GetType();
        op.lba = Engine::IsLbaType(op.typeByte) ? 1 : 0;
        if (context.recordOperations) op.before = MakeHolderImage(*holder);
        op.restoreCode = uint8_t(holder->GetRestoreCode());
    }
    op.kind = kind;
    auto* partition = holder && holder->IsPartition() ? static_cast<Engine::PartitionHolder*>(holder) : nullptr;
    VirtFs* block = nullptr;
    if (kind == kOpChange) {
        op.tableSlot = holder->index;
        block = sourceBlock;
        op.targetDisk = holder->disk->GetNumber();
        context.preparedHolder = holder;
        if (context.readOnly) Engine::MarkDeleted(partition, true);
        else op.oldLetter = partition->GetLetter();
        HolderRangeOf(*holder, op.requestedStart, op.requestedLength);
        op.rememberedLetter = partition->GetLetter();
    } else {
        op.tableSlot = kAutomaticSlot;
        if (kind != kOpCreate && sourceBlock) {
            op.ownedBlock.reset(static_cast<VirtFs*>(sourceBlock->Clone()));
            if (kind == kOpCopyNoFs || !sourceBlock->fsState) {
                op.kind = kind = kOpCopyNoFs;
                op.ownedBlock->fsState.reset();
            }
        } else {
            op.ownedBlock = std::make_unique<VirtFs>();
        }
        block = op.ownedBlock.get();
        if (kind != kOpCreate) {
            op.copySource = holder;
            const uint8_t letter = partition->GetLetter();
            block->driveLetter = letter;
            block->letterGiven = IsDriveLetter(letter) ? 0 : 1;
        }
        block->unusableMark = 0;
        op.rememberedLetter = 0;
        context.currentPartition = nullptr;
        context.preparedHolder = nullptr;
        op.targetDisk = context.currentDisk;
        op.recomputeMark = 1;
        op.requestedStart = 0;
    }
    context.preparedFs = block;
    op.driveLetter = block->driveLetter;
    op.letterGiven = block->letterGiven;
    context.parameters = block->pending;
    if (kind != kOpCreate && context.parameters.fs == Resizer::kFsNone && op.kind != kOpCopyNoFs)
        context.parameters.fs = block->fsKind;
    if (kind == kOpCreate) {
        context.parameters.fs = Resizer::kFsFat16;
        op.requestedLength = 0;
    } else {
        if (kind != kOpChange) op.requestedLength = block->length;
        context.parameters.enable64KClusters = block->sectorsPerBlock == kSectorsPerCluster128 ? 1 : 0;
    }
    op.alignmentRequest = block->alignmentRequest;
    op.sourceAlignment = holder && EndsOnUnit(*holder) ? kAlignUnit : kAlignCylinder;
    op.sourceDisk = holder && holder->disk ? holder->disk->GetNumber() : context.currentDisk;
    ChooseAlignment();
    op.active = 0;
    if (kind == kOpChange) {
        op.primary = holder->IsPrimary() ? 1 : 0;
        op.active = holder->IsActive() ? 1 : 0;
    } else {
        RecomputePrimary();
    }
    op.exactPlacement = block->exactPlacement;
    op.writableOpen = block->writableOpen;
    if (is_type_of_fs_kind(block->fsKind, op.typeByte)) op.typeByte = block->typeByte;
    op.placementMode = 0;
    op.reusedHolder = op.keptHolder = nullptr;
    op.saved = PreparedOperation::SavedPlacement();
    op.secondFs = nullptr;
    op.secondHolder = nullptr;
    return op.kind;
}

void Retarget() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    // The file system is not kept: the finish formats instead.
    if (context.readOnly) op.doneMark = 1;
    else if (context.preparedFs) context.preparedFs->fsState.reset();
    if (op.kind == kOpCopy) {
        op.kind = kOpCreate;
        op.before.reset();
        op.after.reset();
        op.third.reset();
    } else if (op.kind == kOpChange) {
        op.kind = kOpFormat;
    }
}

void ComputeLayout(bool smallestPass) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    VirtFs* block = context.preparedFs;
    if (!block) return;
    const uint64_t wanted = op.newLength;
    // The layout record names the place the layout is for.
    SetTargetRange(nullptr, nullptr);
    // The smallest length is the layout over the whole space with the
    // minimize flag: each resizer cuts its file system to what it holds (a
    // new one without a file system to one sector).
    Resizer::OperationParameters parameters = context.parameters;
    if (smallestPass) parameters.minimizeSize = 1;
    uint64_t size = 0;
    Common::Error error;
    if (!block->fsState || op.doneMark) {
        // Nothing is kept: a new file system of the asked kind.
        error = Resizer::CalculateLayout(parameters, wanted, size);
    } else {
        PartitionParameters place = block->fsState->Parameters();
        place.diskNumber = op.rangeDisk;
        place.start = op.rangeStart;
        place.length = wanted;
        const PartitionParameters source = block->fsState->Parameters();
        Resizer::RunObjects objects;
        objects.target = &place;
        objects.source = &source;
        objects.stop = &context.stop;
        if (!op.secondFs) {
            error = Resizer::CalculateNewLayout(objects, parameters, size);
        } else {
            const PartitionParameters& second =
                op.secondFs->fsState ? op.secondFs->fsState->Parameters() : static_cast<const PartitionParameters&>(*op.secondFs);
            objects.second = &second;
            // An NTFS partner with smaller clusters than the layout's is first
            // laid out anew with its own cluster size, then merged.
            if (second.fsKind == Resizer::kFsNtfs && second.sectorsPerBlock != 0 &&
                second.sectorsPerBlock < block->sectorsPerBlock) {
                Resizer::OperationParameters smaller = parameters;
                smaller.fs = second.fsKind;
                smaller.blockSize = second.sectorsPerBlock;
                Resizer::RunObjects partner;
                partner.target = &place;
                partner.source = &second;
                partner.stop = &context.stop;
                error = Resizer::CalculateNewLayout(partner, smaller, size);
            }
            if (error.IsEmpty()) error = Resizer::MergeFileSystems(objects, parameters, size);
        }
    }
    op.layoutError = error;
    op.layoutSize = error.IsEmpty() ? size : smallestPass ? 1 : wanted;
}

namespace {

// Step 3 of End: the free region the operation goes into.  False with the
// error word set.
bool ChooseRegion(Engine::Disk& disk) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    Engine::PartitionHolder* marked = nullptr;
    if (context.preparedHolder && context.preparedHolder->IsPartition() &&
        context.preparedHolder->lockState != Engine::kLockDeleted) {
        marked = static_cast<Engine::PartitionHolder*>(context.preparedHolder);
        Engine::MarkDeleted(marked, true);
    }
    Engine::Holder* candidate = nullptr;
    for (Engine::Holder* h = disk.holders.Last(); h; h = Engine::HolderList::Prev(h)) {
        if (!h->IsFreeSpace() || h->length == 0) continue;
        bool take = false;
        if (op.requestedStart != 0) {
            const uint64_t need = op.requestedLength != 0 ? op.requestedLength : 1;
            take = op.requestedStart >= h->start && op.requestedStart - h->start < h->length &&
                   h->length - (op.requestedStart - h->start) >= need;
        } else {
            take = !candidate || h->length > candidate->length;
        }
        if (!take) continue;
        if (!disk.IsEasyVolDisk() && !PrimaryFits(*h) && !LogicalFits(*h)) continue;
        candidate = h;
    }
    bool ok = candidate != nullptr;
    if (ok) {
        const bool primaryFits = PrimaryFits(*candidate);
        const bool logicalFits = LogicalFits(*candidate);
        op.regionStart = candidate->start;
        op.regionLength = candidate->LastSector();
        if (!disk.IsEasyVolDisk()) {
            AlignRegion(op.regionStart, op.regionLength);
            if (op.placementMode == 0 && ((op.primary && !primaryFits) || (!op.primary && !logicalFits))) {
                context.error = kDaCannotPlace;
                ok = false;
            }
        } else {
            op.regionLength = candidate->length;
        }
    } else {
        context.error = kDaNoRoom;
    }
    if (marked) Engine::MarkDeleted(marked, false);
    return ok && op.regionLength != 0;
}

// A change of a partition whose file system is kept, at the length the
// partition has: nothing was asked of its length.
bool KeepsOwnLength() {
    const DaOperationContext& context = Context();
    const PreparedOperation& op = context.prepared;
    const VirtFs* block = context.preparedFs;
    if (op.kind != kOpChange || !context.preparedHolder || !block || !block->fsState || op.doneMark) return false;
    uint64_t start = 0, length = 0;
    HolderRangeOf(*context.preparedHolder, start, length);
    return op.requestedLength == length;
}

// Step 5 of End, placement mode 0: the start and length in the region.
bool PlaceInRegion() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    uint64_t smallest = 0, largest = 0, size = 0;
    op.newStart = op.regionStart;
    bool layoutOk = LayoutBounds(smallest, &largest, &size);
    if (op.primary) {
        op.offset = 0;
        AlignStartUp();
        if (layoutOk) layoutOk = LayoutBounds(smallest, nullptr, nullptr);
    } else {
        const bool differs = !(op.saved.valid && op.saved.disk == op.targetDisk && !op.saved.primary &&
                               op.saved.start == op.requestedStart && op.saved.length == op.requestedLength);
        if (differs) {
            AlignStartUp();
            const uint64_t before = op.newStart;
            AdvanceStart();
            op.offset = op.newStart - before;
            op.newStart = before;
        } else {
            op.offset = op.saved.offset;
        }
        smallest += op.offset;
        largest += op.offset;
    }
    if (!layoutOk) {
        context.lastError = op.layoutError;
        context.error = kDaLayoutFailed;
        return false;
    }
    const uint64_t minStart = op.newStart;
    const uint64_t regionEnd = op.regionStart + op.regionLength;  // one past the last sector
    op.newStart = op.requestedStart != 0 ? op.requestedStart : op.regionStart;
    uint64_t length = op.requestedLength != 0 ? op.requestedLength : op.regionLength;
    // A length from a client or a script may be anything: never more than
    // the region, so no sum below can wrap.
    if (length > op.regionLength) length = op.regionLength;
    // A length asked below the file system's smallest is raised to it; the
    // length a changed partition already has is not, so a file system that
    // cannot be laid out within its own partition (a FAT32 volume of fewer
    // clusters than FAT32 may have) is refused by the layout of the place
    // rather than grown by a change that asked nothing of its length.
    const bool raise = !KeepsOwnLength();
    bool fixed = false;
    for (int round = 0; round < kMaxPlacementRounds; ++round) {
        AlignStartDown();
        if (op.newStart < minStart) {
            op.newStart = minStart;
            fixed = true;
        }
        if (largest != 0 && length > largest) length = largest;
        if (raise && length < smallest) length = smallest;
        if (op.newStart + length <= regionEnd || fixed || length > regionEnd - op.regionStart) break;
        op.newStart = regionEnd - length;
    }
    if (op.newStart >= regionEnd) {
        context.error = kDaNoRoom;
        return false;
    }
    if (op.newStart + length > regionEnd) length = regionEnd - op.newStart;
    op.newLength = AlignEnd(length, false);
    if (op.newStart + op.newLength > regionEnd) op.newLength = AlignEnd(regionEnd - op.newStart, true);
    if (op.newLength <= op.offset) {
        context.error = kDaNoRoom;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Undelete: the file system found at the place becomes the block's (a
// resizer's "nothing recognised" leaves none); the type byte follows it.
// The operation itself writes no file system.
bool RecordFoundFileSystem(Engine::PlainDisk& disk, uint64_t start, uint64_t length) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    VirtFs* block = context.preparedFs;
    auto found = std::make_shared<RangeFsObject>(&disk, start, length);
    bool changed = false;
    Common::Error error = found->Open(kFsOpenReadOnly, changed);
    const uint32_t code = error.GetCode();
    if (!error.IsEmpty() && !(code > 0x70000 && code <= 0x70006)) {
        context.lastError = error;
        context.error = kDaFileSystem;
        return false;
    }
    const PartitionParameters& parameters = found->Parameters();
    if (error.IsEmpty() && parameters.fsKind != Resizer::kFsNone) {
        static_cast<PartitionParameters&>(*block) = parameters;
        block->fsState = found;
        if (op.typeByte == 0)
            op.typeByte = partition_type_of_fs_kind(parameters.fsKind, op.lba != 0, length, parameters.optionWord);
    }
    context.parameters.fs = Resizer::kFsNone;
    return true;
}

void FinishUndelete(Engine::PlainDisk& disk) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (context.readOnly) {
        if (op.placementMode == 2) return;
        // Only the type byte was wanted of what was found.
        context.preparedFs->fsState.reset();
        return;
    }
    RefreshDisk(&disk);
    if (context.error != kDaOk) return;
    if (!context.direct) Apply();
    if (context.error != kDaOk) return;
    Engine::Holder* made = context.preparedHolder;
    ClosePrepared();
    if (made && context.error == kDaOk) context.SetPartition(made);
}

}  // namespace

void End() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    ResetResult(op);
    // Only a placement that End completes may be carried out.
    op.applied = 0;
    op.placeFromKept = 0;
    op.keptHolder = nullptr;
    op.easyPlace = nullptr;
    if (context.error != kDaOk) return;
    if (!context.preparedFs) {
        context.error = kDaNoTargetBlock;
        return;
    }
    Engine::Disk* target = Engine::FindDiskByNumber(op.targetDisk);
    // A plain disk, or the easy-volume disk whose volumes are the places.
    Engine::PlainDisk* disk = TargetDisk();
    if (!target || (!disk && !target->IsEasyVolDisk())) {
        context.error = kDaDiskUnusable;
        return;
    }
    const bool easy = target->IsEasyVolDisk();
    if (!context.readOnly) static_cast<void>(Engine::DiskRequestAccess(*target, kAccessWrite));
    if (!op.reusedHolder && !target->IsReady() && !easy) {
        context.error = kDaNotWritable;
        return;
    }
    Engine::Holder* kept = KeptPlace();
    if (kept) {
        // The holder's place is taken as it is.
        op.keptHolder = kept;
        op.placeFromKept = 1;
        op.regionStart = kept->start;
        op.regionLength = kept->length;
        if (easy) op.easyPlace = kept;
    } else if (!ChooseRegion(*target)) {
        return;
    }
    VirtFs* block = context.preparedFs;
    if (op.placementMode == 0 && block->fsState && !op.doneMark && context.parameters.fs != Resizer::kFsNone) {
        bool changed = false;
        Common::Error error = block->OpenFileSystem(op.writableOpen ? kFsOpenWritable : kFsOpenReadOnly, &changed);
        if (!error.IsEmpty() || context.stop) {
            context.lastError = error;
            context.error = kDaFileSystem;
            return;
        }
    }
    if (kept) {
        op.offset = 0;
        op.newStart = op.regionStart;
        op.newLength = op.regionLength;
    } else if (op.placementMode == 0) {
        // On the easy-volume disk the region is the group's free space,
        // and no alignment applies.
        if (!PlaceInRegion()) return;
    } else {
        if (!disk) {
            context.error = kDaNoRoom;
            return;
        }
        // Recreating a deleted partition: the data begins where it was
        // asked to; a logical partition's table goes one track before it.
        if (op.requestedStart < op.regionStart || block->fsState) {
            context.error = kDaNoRoom;
            return;
        }
        const uint64_t left = op.regionStart + op.regionLength - op.requestedStart;
        if (op.requestedLength > left) {
            context.error = kDaNoRoom;
            return;
        }
        const uint64_t length = op.requestedLength != 0 ? op.requestedLength : left;
        const uint64_t track = disk->GetGeometry().sector;
        // A logical partition needs the track before it free for its table.
        const bool logicalRoom = track != 0 && op.requestedStart - op.regionStart >= track;
        if (!logicalRoom && !DiskTakesPrimary(*disk)) {
            context.error = kDaCannotPlace;
            return;
        }
        if (context.readOnly || !logicalRoom) op.primary = logicalRoom ? 0 : 1;
        op.offset = op.primary ? 0 : track;
        op.newStart = op.requestedStart - op.offset;
        op.newLength = length + op.offset;
        if (!RecordFoundFileSystem(*disk, op.requestedStart, length)) return;
    }
    op.resultStart = op.newStart;
    op.resultLength = op.newLength;
    op.placed = 1;
    op.newStart += op.offset;
    op.newLength -= op.offset;
    if (op.newStart > kEntryFieldLimit || op.newLength > kEntryFieldLimit) {
        context.error = kDaCannotPlace;
        return;
    }
    ComputeLayout(false);
    if (kept && easy &&
        (!op.layoutError.IsEmpty() || (!op.exactPlacement && op.newLength >= op.layoutSize + kOneCylinder))) {
        // A volume taken as it is must fit its file system: neither too
        // small nor a cylinder or more too large (unless asked to).
        context.lastError = op.layoutError;
        context.error = kDaLayoutFailed;
        return;
    }
    if (!op.layoutError.IsEmpty()) {
        context.lastError = op.layoutError;
        context.error = kDaLayoutAfterPlace;
        return;
    }
    SetTargetRange(nullptr, nullptr);
    op.applied = 1;
    RefreshPreparedLetter(target);
    if (op.placementMode != 0 && !kept) {
        FinishUndelete(*disk);
        return;
    }
    RefreshDisk(disk);
    if (context.error != kDaOk) return;
    if ((context.readOnly || context.direct) && (!easy || op.placeFromKept)) return;
    Apply();
}

namespace {

// The part of Apply that places a copy on the easy-volume disk: a dynamic
// volume of the copy source's length, laid out as the source's record says
// (in the model only, or on the disks in direct mode), takes the prepared
// block.  A volume made in the model whose layout fails, or any made in
// read-only mode, goes again (error 5); one that cannot be made gives
// error 2.
void ApplyDynamicVolume(Engine::DiskEasyVol& pseudoDisk, bool wasCurrent) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    VirtFs* block = context.preparedFs;
    Engine::HolderIdentity identity;
    identity.id = context.preparedHolder ? context.preparedHolder->GetId() : 0;
    // A volume that takes over an earlier placement's id keeps its file-system code.
    if (context.preparedHolder && context.preparedHolder->IsPartition())
        identity.fileSystemCode = static_cast<Engine::PartitionHolder*>(context.preparedHolder)->fileSystemCode;
    const uint8_t letter = IsDriveLetter(op.reservation.letter) ? op.reservation.letter : op.rememberedLetter;
    identity.letter = IsDriveLetter(letter) && letter != kNoRememberedLetter ? letter : 0;
    if (context.preparedHolder) DropPreparedHolder(false, false);
    if (context.error != kDaOk) return;
    Engine::Holder* made = Fdisk::Old::CreateDynamicVolume(context.direct != 0, *op.copySource, identity,
                                                            op.copySource->length, pseudoDisk);
    if (!made || !made->IsPartition()) {
        context.error = kDaNoRoom;
        return;
    }
    auto* volume = static_cast<Engine::PartitionHolder*>(made);
    const bool owned = op.ownedBlock.get() == block;
    delete volume->userData;
    volume->userData = owned ? op.ownedBlock.release() : block->Clone();
    context.preparedFs = static_cast<VirtFs*>(volume->userData);
    context.preparedHolder = volume;
    ComputeLayout(false);
    if (!context.direct && (!op.layoutError.IsEmpty() || context.readOnly)) {
        // The model's volume goes: its space returns to the group's free space.
        context.lastError = op.layoutError;
        if (owned) op.ownedBlock.reset(static_cast<VirtFs*>(volume->userData));
        else delete volume->userData;
        volume->userData = nullptr;
        context.preparedFs = owned ? op.ownedBlock.get() : block;
        context.preparedHolder = nullptr;
        Fdisk::Old::MergeFreeSpace(pseudoDisk.holders, *volume, true);
        delete volume;
        context.error = kDaLayoutFailed;
        return;
    }
    // The copy writes the new volume: refused access shows then, as error 28.
    if (!context.readOnly) static_cast<void>(Engine::HolderRequestAccess(*volume, kAccessWrite, true));
    if (wasCurrent) context.SetPartition(volume);
}

}  // namespace

void Apply() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    VirtFs* block = context.preparedFs;
    if (!block) return;
    block->pending = context.parameters;
    block->typeByte = op.typeByte;
    block->driveLetter = op.driveLetter;
    block->letterGiven = op.letterGiven;
    block->alignmentRequest = op.alignmentRequest;
    block->exactPlacement = op.exactPlacement;
    block->writableOpen = op.writableOpen;
    const bool wasCurrent = context.preparedHolder == context.currentPartition;
    // A holder that stays where it is needs no new one.
    if (context.preparedHolder && context.preparedHolder->disk && !context.preparedHolder->disk->IsReady() &&
        CheckDisksReady(*context.preparedHolder))
        return;
    if (op.reusedHolder) {
        // The holder command 113 named takes the operation as it is.
        context.preparedHolder = op.reusedHolder;
        op.reuseFlag = 1;
        if (wasCurrent) context.SetPartition(op.reusedHolder);
        return;
    }
    Engine::PlainDisk* disk = TargetDisk();
    if (!disk) {
        // No partition table takes the new partition: a copy onto the
        // easy-volume disk becomes a new dynamic volume of the disk group.
        Engine::Disk* target = Engine::FindDiskByNumber(op.targetDisk);
        if (!target || !target->IsEasyVolDisk()) {
            context.error = kDaDiskUnusable;
            return;
        }
        if (!op.copySource) {
            context.error = kDaCannotPlace;
            return;
        }
        ApplyDynamicVolume(static_cast<Engine::DiskEasyVol&>(*target), wasCurrent);
        return;
    }
    // The holder of an earlier placement makes room; its tables are written
    // together with the new entry, so the disk never shows neither.  The new
    // holder keeps its id: a replay places once where recording placed
    // after every parameter, and recorded selections must name the same
    // partition in both.
    const uint32_t keptId = context.preparedHolder ? context.preparedHolder->GetId() : 0;
    if (context.preparedHolder) DropPreparedHolder(false, false);
    if (context.error != kDaOk) return;
    if (!(op.primary ? DiskTakesPrimary(*disk) : DiskTakesLogical(*disk))) {
        context.error = kDaCannotPlace;
        return;
    }
    const bool write = context.direct != 0;
    Common::Error writeError;
    const uint32_t slot = op.tableSlot < kAutomaticSlot ? op.tableSlot : 0xFFFFFFFFu;
    const uint64_t gap = op.primary ? op.newStart : op.offset;
    const uint32_t nextId = Engine::PeekObjectId();
    Engine::PartitionHolder* created = Engine::CreateHolder(op.newStart, gap, op.newLength, op.primary != 0, disk,
                                                            PreparedTypeByte(), nullptr, write, slot, &writeError);
    if (created && keptId != 0) {
        created->SetId(keptId);
        Engine::SetObjectIdCounter(int32_t(nextId));
    }
    if (FailWithIoError(op.kind, created ? created->GetId() : 0, writeError)) return;
    if (!created) {
        context.error = kDaNoRoom;
        return;
    }
    // The reserved letter (it stays reserved while the operation is open),
    // else the one the partition had.
    const uint8_t letter = IsDriveLetter(op.reservation.letter) ? op.reservation.letter : op.rememberedLetter;
    if (IsDriveLetter(letter) && letter != kNoRememberedLetter)
        Common::DropError(Engine::ChangeLetter(created, letter, false));  // letters are the platform's, never fatal
    if (op.active && op.primary && FailWithIoError(op.kind, created->GetId(), Engine::MakeActive(created, write)))
        return;
    if (op.restoreCode != 0 &&
        FailWithIoError(op.kind, created->GetId(), Engine::SetRestoreCode(created, op.restoreCode, write)))
        return;
    delete created->userData;
    created->userData = op.ownedBlock.get() == block ? op.ownedBlock.release() : block->Clone();
    context.preparedFs = static_cast<VirtFs*>(created->userData);
    context.preparedHolder = created;
    if (wasCurrent) context.SetPartition(created);
    RefreshDisk(disk);
}

void SetSource(Engine::Holder* holder) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    // A holder reused before is let go: the operation places anew.
    if (op.reusedHolder) {
        if (op.reuseFlag && context.preparedHolder == op.reusedHolder) {
            context.preparedHolder = nullptr;
            op.reuseFlag = 0;
        }
        op.reusedHolder = nullptr;
    }
    if (!holder) {
        // The place remembered before comes back.
        if (op.saved.valid) {
            op.targetDisk = op.saved.disk;
            op.requestedStart = op.saved.start;
            op.requestedLength = op.saved.length;
            op.primary = op.saved.primary;
        }
        ChooseAlignment();
        return;
    }
    if (context.preparedHolder && !(context.preparedHolder->disk && context.preparedHolder->disk->IsReady())) {
        context.error = kDaNotWritable;
        return;
    }
    if (!holder->IsPartition() || holder == op.copySource || holder == context.preparedHolder) {
        context.error = kDaNoPartition;
        return;
    }
    VirtFs* block = get_virt_fs(holder);
    if (block && block->fsState && block->fsKind != Resizer::kFsNone) {
        context.error = kDaNoPartition;
        return;
    }
    if (!holder->disk || (!holder->disk->IsReady() && !CheckDisksReady(*holder))) {
        context.error = kDaNotWritable;
        return;
    }
    uint64_t start = 0, length = 0;
    HolderRangeOf(*holder, start, length);
    op.saved.valid = 1;
    op.saved.disk = holder->disk->GetNumber();
    op.saved.start = start;
    op.saved.length = length;
    op.saved.offset = holder->start - start;
    op.saved.primary = holder->IsPrimary() ? 1 : 0;
    op.targetDisk = op.saved.disk;
    op.requestedStart = start;
    op.requestedLength = length;
    op.primary = op.saved.primary;
    op.active = holder->IsActive() ? 1 : 0;
    op.tableSlot = holder->index;
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    op.rememberedLetter = partition->GetLetter();
    op.sourceAlignment = EndsOnUnit(*holder) ? kAlignUnit : kAlignCylinder;
    // A volume whose own disk is not ready (one of the easy-volume disk)
    // stays and is reused as it is.
    if (!holder->disk->IsReady()) {
        op.reusedHolder = holder;
        ChooseAlignment();
        return;
    }
    // The partition whose place is taken goes for the operation: marked in
    // read-only mode, else deleted in the model (its record says so).
    if (context.readOnly) {
        Engine::MarkDeleted(partition, true);
    } else {
        Engine::Holder* current = context.currentPartition;
        context.currentPartition = holder;
        const auto kept = context.prepared.kind;
        DeleteCurrent(false, true);
        context.prepared.kind = kept;
        context.currentPartition = current;
    }
    ChooseAlignment();
}

void SetMergeSource(Engine::Holder* holder, bool merge) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (!holder || !holder->IsPartition() || holder == context.preparedHolder) {
        context.error = kDaNoPartition;
        return;
    }
    if (merge && !(holder->disk && holder->disk->IsReady())) {
        context.error = kDaNotWritable;
        return;
    }
    VirtFs* block = EnsureParameterBlock(holder);
    if (!block) {
        context.error = kDaNoPartition;
        return;
    }
    Common::Error error = block->OpenFileSystem(kFsOpenReadOnly, nullptr);
    if (!error.IsEmpty()) {
        context.lastError = error;
        context.error = kDaFileSystem;
        return;
    }
    if (context.recordOperations) op.third = MakeHolderImage(*holder);
    op.secondHolder = holder;
    op.secondFs = block;
    op.secondFsOwned = 0;
    if (!merge) return;
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    if (context.readOnly || context.direct) {
        Engine::MarkDeleted(partition, true);
    } else {
        // The partner leaves the model; its block stays with the operation.
        op.ownedSecond.reset(static_cast<VirtFs*>(block->Clone()));
        op.secondFs = op.ownedSecond.get();
        op.secondFsOwned = 1;
        op.secondHolder = nullptr;
        Engine::Holder* current = context.currentPartition;
        context.currentPartition = holder;
        DeleteCurrent(false, true);
        context.currentPartition = current;
    }
}

void SetMergeFolder(const char16_t* text) {
    VirtFs* block = Context().preparedFs;
    if (!block) return;
    if (!text) {
        block->SetMergeFolder(nullptr);
        return;
    }
    size_t units = 0;
    while (text[units] != 0) ++units;
    std::unique_ptr<char16_t[]> copy(new char16_t[units + 1]);
    std::memcpy(copy.get(), text, (units + 1) * sizeof(char16_t));
    block->SetMergeFolder(std::move(copy));
}

}  // namespace DaApi
