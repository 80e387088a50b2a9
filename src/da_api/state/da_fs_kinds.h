// File-system kinds and partition type bytes, and the file-system codes of
// the queries answered from a volume's file-system parameters.
#pragma once

#include <cstdint>

#include "da_api/seams/partition_parameters.h"

namespace DaApi {

// All of the kind functions marked so answer 0 while the resizers are not
// registered.
uint32_t fs_kind_of_partition_type(uint8_t type);  // 0 when not registered
uint8_t partition_type_of_fs_kind(uint32_t kind, bool lba, uint64_t sectors, uint32_t optionWord);
bool is_type_of_fs_kind(uint32_t kind, uint8_t type);  // false when not registered
uint32_t max_label_length(uint32_t kind);
uint32_t serial_length(uint32_t kind);
bool fs_kind_counts_free(uint32_t kind);
bool is_windows_fs_type(uint8_t type);

// The small tests of kinds.
bool IsLinuxNativeKind(uint32_t kind);   // 1 to 6 and 9
bool IsWindowsKind(uint32_t kind);       // 10 to 13
bool IsExtKind(uint32_t kind);           // 4 to 6
bool IsFatKind(uint32_t kind);           // 12 and 13
bool IsJournalledKind(uint32_t kind);    // 2 and 4 to 8
bool IsResizableLinuxKind(uint32_t kind);  // 2 to 6

// The file-system keyword of a kind ("none", "fat16", ...); null for none.
const char* FsKindKeyword(uint32_t kind);

// `DaApiQueryObjectInfo`: sets `known` false for a code it does not answer
// (error 6 for the caller).
uint64_t DaApiQueryObjectInfo(int32_t code, const PartitionParameters& parameters, bool& known);

}  // namespace DaApi
