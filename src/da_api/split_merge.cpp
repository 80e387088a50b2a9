// The split and merge operations as far as the command interface holds
// them: their blocks, the check and its error words, the free-space rule,
// the emulation and the run.  What they move comes from the mover list,
// which the resizer seam stands for.
#include "da_api/split_merge.h"

#include <cstring>
#include <new>

#include "da_api/da_callbacks.h"
#include "da_api/da_handlers.h"
#include "da_api/da_state.h"
#include "da_api/resize_run.h"
#include "da_api/resizer_seam.h"
#include "da_api/virt_fs.h"
#include "engine/holder.h"
#include "fdisk/fdisk_error.h"

namespace DaApi {

using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

namespace {

// The free space every move keeps at the least (23 MiB), and the reserve in
// percent of what it writes.
constexpr uint64_t kMinimumFreeBytes = 0x1700000;
constexpr double kReservePercent = 3.0;

// Object-notification events around a check (opening, closing a scope).
constexpr uint64_t kScopeOpens = 0;
constexpr uint64_t kScopeCloses = 1;
constexpr uint64_t kScopeFlag = 1;

// Copies a record of the block's form out of a client's block: the block's
// size word bounds what is read; a block smaller than the form is ignored.
template <typename Block>
bool ReadBlock(ByteView block, Block& out) {
    if (block.Empty()) return false;
    const auto size = block.Le32At(0);
    if (!size || *size < sizeof(Block)) return false;
    return block.Read(0, out);
}

template <typename Block>
uint8_t* NewBlock(const Block& record) {
    uint8_t* block = DaApiAllocBlock(uint32_t(sizeof(Block)));
    if (!block) return nullptr;
    Block copy = record;
    copy.size = uint32_t(sizeof(Block));
    MutableByteView(block, sizeof(Block)).Write(0, copy);
    return block;
}

MoveCountsRecord CountsRecord(const MoveCounters& counters) {
    MoveCountsRecord record{};
    record.sparse = counters.sparse;
    record.links = counters.links;
    record.encrypted = counters.encrypted;
    record.compressed = counters.compressed;
    record.inUse = counters.inUse;
    return record;
}

void TakeCounts(const MoveCountsRecord& record, MoveCounters& counters) {
    counters.sparse = record.sparse;
    counters.links = record.links;
    counters.encrypted = record.encrypted;
    counters.compressed = record.compressed;
    counters.inUse = record.inUse;
}

// The client's object notification around a check: the scope's events name
// the source partition.
class NotificationScope {
public:
    explicit NotificationScope(uint64_t id) : id_(uint32_t(id)) { DaApiNotify(id_, 0, kScopeOpens, kScopeFlag); }
    ~NotificationScope() { DaApiNotify(id_, 0, kScopeCloses, kScopeFlag); }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

private:
    uint64_t id_;
};

// The client is not called back while a run works on the disks: the step
// and notification slots are emptied and put back afterwards.
class SavedCallbacks {
public:
    SavedCallbacks() : saved_(DaApiGetCallbacks()) {
        DaApiCallbacks quiet = saved_;
        quiet.step = nullptr;
        quiet.notify = nullptr;
        DaApiSetCallbacks(quiet);
    }
    ~SavedCallbacks() { DaApiSetCallbacks(saved_); }
    SavedCallbacks(const SavedCallbacks&) = delete;
    SavedCallbacks& operator=(const SavedCallbacks&) = delete;

private:
    DaApiCallbacks saved_;
};

}  // namespace

uint8_t* DaApiAllocBlock(uint32_t size) {
    if (size < sizeof(uint32_t)) return nullptr;
    uint8_t* block = new (std::nothrow) uint8_t[size]();
    if (block) MutableByteView(block, size).PutLe32(0, size);
    return block;
}

void DaApiFreeBlock(const void* block) { delete[] static_cast<const uint8_t*>(block); }

// ---- the common part ------------------------------------------------------

uint32_t SplitMergeOperation::KindOf(uint64_t id) {
    Engine::Holder* holder = FindHolderById(uint32_t(id));
    const VirtFs* block = get_virt_fs(holder);
    return block ? block->fsKind : Resizer::kFsNone;
}

bool SplitMergeOperation::Prepare() {
    SplitMergeStepScope scope;
    lastError = Resizer::PrepareFileMoves(KindOf(sourceId), KindOf(destinationId));
    if (!lastError.IsEmpty()) {
        status = kSmPrepareFailed;
        return false;
    }
    status = kSmReady;
    return true;
}

uint32_t SplitMergeOperation::Check(bool preCheck) {
    phase = preCheck ? kPhasePreCheck : kPhaseFileCheck;
    NotificationScope scope(sourceId);
    const bool prepared = Prepare();
    if (phase == kPhaseFileCheck && counters.encrypted != 0) {
        status = kSmPrepareFailed;
        return kSmErrorEncrypted;
    }
    if (status == kSmFreeBelowMinimum) return kSmErrorFreeSpace;
    if (status == kSmFreeHalf || status == kSmFreeQuarter || status == kSmFreeBelowQuarter)
        return kSmErrorFreeSpaceRisk;
    return prepared ? uint32_t(kDaOk) : uint32_t(kSmErrorPrepare);
}

uint64_t SplitMergeOperation::Emulate() {
    phase = kPhaseEmulate;
    SplitMergeStepScope scope;
    // Files in use move only while the system starts: the change needs a
    // restart.
    if (counters.inUse != 0)
        Module().rebootReasons |= GetCommandCode() == 94 ? kRebootForSplit : kRebootForMerge;
    // The emulated change is the movers' and the resizes' between them.
    lastError = Resizer::PrepareFileMoves(KindOf(sourceId), KindOf(destinationId));
    if (!lastError.IsEmpty()) return 0;
    return destinationId;
}

uint64_t SplitMergeOperation::Commit() {
    SavedCallbacks quiet;
    phase = kPhaseCommit;
    {
        NotificationScope scope(sourceId);
        if (!Prepare()) return 0;
    }
    if (status == kSmDone || status == kSmDoneNotAll) return destinationId;
    lastError = Fdisk::Error(0x7D, 20, 0x70024, u"Merging is unavailable.");
    DaFailureRecord record;
    record.objectId = uint32_t(sourceId);
    record.operationCode = GetCommandCode();
    record.error = lastError;
    DaApiReportError(record);
    return 0;
}

bool SplitMergeOperation::CheckFreeSpace(uint64_t available) {
    const uint64_t reserve = uint64_t(kReservePercent * double(writeSize_) / 100.0 + 1.0);
    if (available < kMinimumFreeBytes) {
        status = kSmFreeBelowMinimum;
        return false;
    }
    if (available < reserve + kMinimumFreeBytes) {
        if (available >= (reserve >> 1) + kMinimumFreeBytes) status = kSmFreeHalf;
        else if (available >= (reserve >> 2) + kMinimumFreeBytes) status = kSmFreeQuarter;
        else status = kSmFreeBelowQuarter;
        return false;
    }
    status = kSmReady;
    return true;
}

void SplitMergeOperation::AddPath(const char16_t* path) {
    if (path) paths.emplace_back(path);
}

void SplitMergeOperation::AddExcludedPath(const char16_t* path) {
    if (path) excludedPaths.emplace_back(path);
}

void SplitMergeOperation::SetTargetDirectory(const char16_t* path) { targetDirectory = path ? path : u""; }

// ---- split ---------------------------------------------------------------

uint64_t SplitOperation::GetEstimateSize() const { return uint64_t(resultFields[6]) | uint64_t(resultFields[7]) << 32; }

uint8_t* SplitOperation::GetParameterBlock() const {
    SplitParameterBlock block{};
    for (int i = 0; i < 3; ++i) block.placements[i] = placements[i];
    return NewBlock(block);
}

void SplitOperation::SetParameterBlock(ByteView view) {
    SplitParameterBlock block{};
    if (!ReadBlock(view, block)) return;
    for (int i = 0; i < 3; ++i) placements[i] = block.placements[i];
}

uint8_t* SplitOperation::GetResultBlock() const {
    SplitResultBlock block{};
    block.counts = CountsRecord(counters);
    for (int i = 0; i < 8; ++i) block.fields[i] = resultFields[i];
    block.last = uint8_t(lastWord);
    return NewBlock(block);
}

void SplitOperation::SetResultBlock(ByteView view) {
    SplitResultBlock block{};
    if (!ReadBlock(view, block)) return;
    TakeCounts(block.counts, counters);
    for (int i = 0; i < 8; ++i) resultFields[i] = block.fields[i];
    lastWord = (lastWord & ~0xFFu) | block.last;
}

// ---- merge ---------------------------------------------------------------

uint8_t* MergeOperation::GetParameterBlock() const {
    MergeParameterBlock block{};
    block.availableSectors = availableSectors;
    return NewBlock(block);
}

void MergeOperation::SetParameterBlock(ByteView view) {
    MergeParameterBlock block{};
    if (!ReadBlock(view, block)) return;
    availableSectors = block.availableSectors;
}

uint8_t* MergeOperation::GetResultBlock() const {
    MergeResultBlock block{};
    block.counts = CountsRecord(counters);
    block.expectedUsed = expectedUsed;
    block.client = clientValue;
    return NewBlock(block);
}

void MergeOperation::SetResultBlock(ByteView view) {
    MergeResultBlock block{};
    if (!ReadBlock(view, block)) return;
    TakeCounts(block.counts, counters);
    expectedUsed = block.expectedUsed;
    clientValue = block.client;
}

// ---- the hooks -------------------------------------------------------------

void MarkTakenBySplit(Engine::Holder* holder) {
    if (VirtFs* block = EnsureParameterBlock(holder)) block->unusableMark = 1;
}

SplitMergeStepScope::SplitMergeStepScope()
    : recordOperations_(Context().recordOperations), noRecord_(Module().noRecord) {
    Context().recordOperations = 0;
    Module().noRecord = 1;
}

SplitMergeStepScope::~SplitMergeStepScope() {
    Context().recordOperations = recordOperations_;
    Module().noRecord = noRecord_;
}

SplitMergeSlots& SplitMergeState() {
    static SplitMergeSlots slots;
    return slots;
}

void ResetSplitMerge() {
    SplitMergeSlots& slots = SplitMergeState();
    slots.split.reset();
    slots.merge.reset();
    slots.emulating = 0;
    // The run's progress value and handed-on position go with the context.
    ResetRunState();
}

}  // namespace DaApi
