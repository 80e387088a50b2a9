// On-disk records of Reiser4 format 40 with 4096-byte blocks and of its
// wandered-log journal, as the reiser4progs sources and the format's public
// notes describe them.  All integers are little-endian; the processor uses
// the lower half of every 64-bit block number and count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace resizer::reiser4 {

using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

constexpr uint32_t kBlockBytes = 4096;
// The master superblock sits at byte 65536, whatever the block size.
constexpr uint32_t kMasterOffset = 65536;
// Bits of one bitmap block: the first 4 bytes hold its Adler-32 checksum.
constexpr uint32_t kGroupBlocks = kBlockBytes * 8 - 32;
// Fixed blocks after the master superblock (m + 1 .. m + 5).
constexpr uint32_t kFormatOffset = 1;
constexpr uint32_t kBitmapOffset = 2;
constexpr uint32_t kJournalHeaderOffset = 3;
constexpr uint32_t kJournalFooterOffset = 4;
constexpr uint32_t kStatusOffset = 5;
constexpr uint32_t kFirstDataOffset = 6;

constexpr char kMasterMagic[] = "ReIsEr4";            // first 7 bytes compared
constexpr char kFormatMagic[] = "ReIsEr40FoRmAt";     // first 14 bytes compared
constexpr char kStatusMagic[] = "ReiSeR4StATusBl";    // first 15 bytes compared
constexpr char kTxMagic[] = "TxMagic4";
constexpr char kLogMagic[] = "LogMagc4";

struct MasterSuper {
    char magic[16];
    Le16 diskPlugin;
    Le16 blockSize;
    uint8_t uuid[16];
    uint8_t label[16];
};
static_assert(sizeof(MasterSuper) == 52);
static_assert(offsetof(MasterSuper, blockSize) == 18 && offsetof(MasterSuper, uuid) == 20);
static_assert(offsetof(MasterSuper, label) == 36);

struct FormatSuper {
    Le64 blockCount;
    Le64 freeBlocks;
    Le64 rootBlock;
    Le64 nextObjectId;
    Le64 fileCount;
    Le64 flushes;
    Le32 mkfsId;
    char magic[16];
};
static_assert(sizeof(FormatSuper) == 68);
static_assert(offsetof(FormatSuper, nextObjectId) == 24 && offsetof(FormatSuper, fileCount) == 32);
static_assert(offsetof(FormatSuper, magic) == 52);

struct JournalHeader {
    Le64 lastCommitted;    // head block of the last committed transaction
};
static_assert(sizeof(JournalHeader) == 8);

struct JournalFooter {
    Le64 lastFlushed;      // head block of the last transaction copied home
    Le64 freeBlocks;
    Le64 fileCount;
    Le64 nextObjectId;
};
static_assert(sizeof(JournalFooter) == 32);

struct TxHead {
    char magic[8];
    Le64 id;
    Le32 total;            // the most log record blocks walked
    Le32 padding;
    Le64 previous;         // head block of the previous transaction
    Le64 firstLog;
    Le64 freeBlocks;
    Le64 fileCount;
    Le64 nextObjectId;
};
static_assert(sizeof(TxHead) == 64);
static_assert(offsetof(TxHead, total) == 16 && offsetof(TxHead, previous) == 24 && offsetof(TxHead, firstLog) == 32);

struct LogRecord {
    char magic[8];
    Le32 id;
    Le32 total;
    Le32 serial;
    Le32 padding;
    Le64 next;             // the next log record, or the head after the last one
};
static_assert(sizeof(LogRecord) == 32);

struct WanderEntry {
    Le64 home;
    Le64 wandered;         // 0 ends the record's entries
};
static_assert(sizeof(WanderEntry) == 16);

constexpr uint32_t kWanderEntries = (kBlockBytes - sizeof(LogRecord)) / sizeof(WanderEntry);
static_assert(kWanderEntries == 254);

}  // namespace resizer::reiser4
