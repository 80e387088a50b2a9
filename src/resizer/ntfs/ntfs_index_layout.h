// Offsets of the index structures (index root value, index header, index
// entry, index block) that the index rewriting of a filtered copy builds.
// The public NTFS documentation of the Linux-NTFS project describes them.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

// Index entry: file reference or view data offsets (0), length (8), key length (10), flags (12), key (16).
constexpr uint32_t kIndexEntryLength = 8;
constexpr uint32_t kIndexEntryKeyLength = 10;
constexpr uint32_t kIndexEntryFlags = 12;
constexpr uint32_t kIndexEntryKey = 0x10;
constexpr uint32_t kIndexEntryHasChild = 1;   // the last 8 bytes are the child node's VCN
constexpr uint32_t kIndexEntryLast = 2;       // the end entry of a node
constexpr uint32_t kIndexEndEntryBytes = 16;
constexpr uint32_t kIndexChildBytes = 8;
// Index header: first entry, bytes in use, bytes allocated (all from the header), flags (bit 0: children).
constexpr uint32_t kIndexHeaderFirst = 0;
constexpr uint32_t kIndexHeaderInUse = 4;
constexpr uint32_t kIndexHeaderAllocated = 8;
constexpr uint32_t kIndexHeaderFlags = 12;
// The index header follows the first 16 bytes of an index root's value.
constexpr uint32_t kIndexRootHeader = 0x10;
// Index block: VCN at 0x10, header at 0x18, update sequence array at 0x28.
constexpr uint32_t kIndexBlockVcn = 0x10;
constexpr uint32_t kIndexBlockHeader = 0x18;
constexpr uint32_t kIndexBlockUsa = 0x28;

}  // namespace resizer::ntfs
