// The blocks of split and merge exchanged with clients, the mark of a
// partition a split takes space from, the step scope and the context's
// slots.
#include "da_api/split_merge/split_merge.h"

#include <cstring>
#include <new>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_state.h"
#include "da_api/operation/resize_run.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "engine/holder.h"
#include "fdisk/fdisk_error.h"

namespace DaApi {

using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

namespace {

// Copies a record of the block's form out of a client's block: the block's
// size word bounds what is read; a block smaller than the form is ignored.
template <typename Block>
bool ReadBlock(ByteView block, Block& out) {
    if (block.Empty()) return false;
    const auto size = block.Le32At(0);
    // For the 58-byte split result block, a size word of 57 is refused, while 58 or 64 is accepted
    // and only the first 58 bytes are read.
    if (!size || *size < sizeof(Block)) return false;
    return block.Read(0, out);
}

// Sets the size word itself, so the getters below leave it at 0. The caller owns the block; null
// means the allocation failed.
template <typename Block>
uint8_t* NewBlock(const Block& record) {
    uint8_t* block = DaApiAllocBlock(uint32_t(sizeof(Block)));
    if (!block) return nullptr;
    Block copy = record;
    copy.size = uint32_t(sizeof(Block));
    MutableByteView(block, sizeof(Block)).Write(0, copy);
    return block;
}

// Goes field by field, as the record holds little-endian words and the counters native ones.
// TakeCounts is its reverse: a counter added to one and not to the other would be lost on the way
// through a block.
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

}  // namespace

// ---- the hooks -------------------------------------------------------------

void MarkTakenBySplit(Engine::Holder* holder) {
    // When no parameter block can be had, the partition stays unmarked and the caller is not told.
    if (VirtFs* block = EnsureParameterBlock(holder)) block->unusableMark = 1;
}

// Both values are saved before the body overwrites them. The switches have opposite senses: 0
// turns recordOperations off, 1 turns noRecord on.
SplitMergeStepScope::SplitMergeStepScope()
    : recordOperations_(Context().recordOperations), noRecord_(Module().noRecord) {
    Context().recordOperations = 0;
    Module().noRecord = 1;
}

// Puts back what was found, not fixed defaults, so scopes can nest: an inner one restores 0 and 1,
// the outer one the original values. They must end in the reverse order of their making.
SplitMergeStepScope::~SplitMergeStepScope() {
    Context().recordOperations = recordOperations_;
    Module().noRecord = noRecord_;
}

SplitMergeSlots& SplitMergeState() {
    static SplitMergeSlots slots;
    return slots;
}

// Destroys both operations, so a pointer taken from the slots earlier must not be used afterwards.
void ResetSplitMerge() {
    SplitMergeSlots& slots = SplitMergeState();
    slots.split.reset();
    slots.merge.reset();
    slots.emulating = 0;
    // The run's progress value and handed-on position go with the context.
    ResetRunState();
}

}  // namespace DaApi

namespace parter_operation {

using namespace DaApi;

// ---- split ---------------------------------------------------------------

uint64_t Split::GetEstimateSize() const { return uint64_t(resultFields[6]) | uint64_t(resultFields[7]) << 32; }

uint8_t* Split::GetParameterBlock() const {
    SplitParameterBlock block{};
    for (int i = 0; i < 3; ++i) block.placements[i] = placements[i];
    return NewBlock(block);
}

// Reads into a local block first: a refused block leaves the placements as they were, never half
// replaced. The other setters keep the same rule.
void Split::SetParameterBlock(ByteView view) {
    SplitParameterBlock block{};
    if (!ReadBlock(view, block)) return;
    for (int i = 0; i < 3; ++i) placements[i] = block.placements[i];
}

uint8_t* Split::GetResultBlock() const {
    SplitResultBlock block{};
    block.counts = CountsRecord(counters);
    // Fields 6 and 7 carry the low and high half of the estimate size: 0 and 1 stand for
    // 4294967296.
    for (int i = 0; i < 8; ++i) block.fields[i] = resultFields[i];
    block.last = uint8_t(lastWord);
    return NewBlock(block);
}

void Split::SetResultBlock(ByteView view) {
    SplitResultBlock block{};
    if (!ReadBlock(view, block)) return;
    TakeCounts(block.counts, counters);
    for (int i = 0; i < 8; ++i) resultFields[i] = block.fields[i];
    // Only the low byte travels in the block, the upper 24 bits stay: 0x102 with a received 7
    // becomes 0x107.
    lastWord = (lastWord & ~0xFFu) | block.last;
}

// ---- merge ---------------------------------------------------------------

uint8_t* Merge::GetParameterBlock() const {
    MergeParameterBlock block{};
    block.availableSectors = availableSectors;
    return NewBlock(block);
}

// The value is a count of sectors, and the block does not carry bytesPerSector; the receiver must
// know the sector size from elsewhere.
void Merge::SetParameterBlock(ByteView view) {
    MergeParameterBlock block{};
    if (!ReadBlock(view, block)) return;
    availableSectors = block.availableSectors;
}

uint8_t* Merge::GetResultBlock() const {
    MergeResultBlock block{};
    block.counts = CountsRecord(counters);
    block.expectedUsed = expectedUsed;
    // GetEstimateSize answers this same value, so a merge that takes the block over through
    // SetResultBlock reports the sender's estimate.
    block.client = clientValue;
    return NewBlock(block);
}

void Merge::SetResultBlock(ByteView view) {
    MergeResultBlock block{};
    if (!ReadBlock(view, block)) return;
    TakeCounts(block.counts, counters);
    expectedUsed = block.expectedUsed;
    clientValue = block.client;
}

}  // namespace parter_operation
