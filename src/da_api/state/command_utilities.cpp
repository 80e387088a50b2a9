#include "da_api/state/command_utilities.h"

#include "da_api/state/virt_fs.h"
#include "engine/chs_align.h"
#include "engine/disk.h"
#include "engine/holder.h"

namespace DaApi {

namespace {
constexpr uint32_t kLastAlignmentRequest = 8;
}  // namespace

uint32_t FilterAlignmentRequest(uint32_t value) { return value <= kLastAlignmentRequest ? value : kAlignNone; }

uint32_t AlignmentOfHolder(const Engine::Holder* holder) {
    if (!holder) return kAlignNone;
    const uint32_t unit = holder->disk ? Engine::AlignmentUnitSectors(*holder->disk) : 0;
    const uint64_t end = holder->start + holder->length;
    return unit != 0 && end % unit == 0 ? kAlignUnit : kAlignCylinder;
}

uint32_t NormalizeAlignment(uint32_t value) {
    return value == kAlignCylinder || value == kAlignUnit ? value : kAlignNone;
}

void SetExpectedUsage(Engine::Holder* holder, uint64_t usedSectors) {
    VirtFs* block = get_virt_fs(holder);
    if (!block) return;
    block->expectedUsage = 1;
    if (usedSectors == 0) return;
    // A count the partition cannot hold, or a block size of 0, leaves no
    // free blocks rather than a wrapped or divided-by-zero count.
    if (block->sectorsPerBlock == 0 || usedSectors > holder->length) {
        block->blocksFree = 0;
        return;
    }
    // The count is kept to 32 bits, as the block counts of the file systems
    // that split and merge handle are.
    block->blocksFree = uint32_t((holder->length - usedSectors) / block->sectorsPerBlock);
}

void SetParameterKey(PartitionParameters& record, int32_t diskNumber, uint64_t start, uint64_t length) {
    record.diskNumber = diskNumber;
    record.start = start;
    record.length = length;
}

ParameterKey SaveParameterKey(const PartitionParameters& record) {
    return ParameterKey{record.diskNumber, record.start, record.length};
}

void RestoreParameterKey(PartitionParameters& record, const ParameterKey& saved) {
    SetParameterKey(record, saved.diskNumber, saved.start, saved.length);
}

void CopyParametersKeepingKey(PartitionParameters& to, const PartitionParameters& from) {
    const ParameterKey key = SaveParameterKey(to);
    to = from;
    RestoreParameterKey(to, key);
}

}  // namespace DaApi
