// Small routines the commands share: the expected usage of a partition after
// a split or merge, the filters of alignment requests and operation kinds,
// and saving and restoring the range key of a parameter record.
#pragma once

#include <cstdint>

#include "da_api/seams/partition_parameters.h"

namespace Engine {
class Holder;
}

namespace DaApi {

// Alignment requests of command 109: 6 (cylinder) and 8 (alignment unit),
// or 0 for none.
enum AlignmentKind : uint32_t {
    kAlignNone = 0,
    kAlignCylinder = 6,
    kAlignUnit = 8,
};

// Command 109 keeps values below 9; anything else is no request.
uint32_t FilterAlignmentRequest(uint32_t value);
// The alignment a partition already has: 8 when its end lies on an
// alignment unit, else 6; 0 without a partition.
uint32_t AlignmentOfHolder(const Engine::Holder* holder);
// Keeps 6 and 8; anything else becomes 0.
uint32_t NormalizeAlignment(uint32_t value);

// Marks the partition's parameter block as holding the usage a split or
// merge expects; with `usedSectors` the free blocks follow from it (none
// when the block has no block size or more is used than the partition has).
void SetExpectedUsage(Engine::Holder* holder, uint64_t usedSectors);

// The range a parameter record describes: its disk, start and length.
struct ParameterKey {
    int32_t diskNumber = 0;
    uint64_t start = 0;
    uint64_t length = 0;
};

void SetParameterKey(PartitionParameters& record, int32_t diskNumber, uint64_t start, uint64_t length);
ParameterKey SaveParameterKey(const PartitionParameters& record);
void RestoreParameterKey(PartitionParameters& record, const ParameterKey& saved);
// Copies `from` over `to` but keeps `to`'s range.
void CopyParametersKeepingKey(PartitionParameters& to, const PartitionParameters& from);

}  // namespace DaApi
