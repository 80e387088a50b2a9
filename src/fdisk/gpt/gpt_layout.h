// On-disk form of the GUID partition table (UEFI, chapter
// "GUID Partition Table (GPT) Disk Layout"): a header sector and an array of
// partition entries, kept twice (primary behind the protective MBR, backup
// at the end of the disk).  All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/layout.h"

namespace Fdisk {
namespace Gpt {

using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

constexpr char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kRevision = 0x00010000;

// The header (the rest of its sector is zero when written, ignored when read).
struct HeaderRecord {
    char signature[8];           // "EFI PART"
    Le32 revision;
    Le32 headerSize;             // bytes covered by the header CRC
    Le32 headerCrc;              // CRC-32 of the header with this field zero
    Le32 reserved;
    Le64 myLba;                  // sector of this header
    Le64 alternateLba;           // sector of the other header
    Le64 firstUsableLba;
    Le64 lastUsableLba;
    uint8_t diskGuid[16];
    Le64 entryArrayLba;          // first sector of this copy's entry array
    Le32 entryCount;
    Le32 entrySize;
    Le32 entryArrayCrc;          // CRC-32 of count x size bytes

    bool HasSignature() const { return std::memcmp(signature, kSignature, sizeof kSignature) == 0; }
    uint64_t ArrayBytes() const { return uint64_t(entryCount) * entrySize; }
};
static_assert(sizeof(HeaderRecord) == 92, "the defined header is 92 bytes");
static_assert(offsetof(HeaderRecord, headerCrc) == 16, "header CRC");
static_assert(offsetof(HeaderRecord, myLba) == 24, "own LBA");
static_assert(offsetof(HeaderRecord, alternateLba) == 32, "alternate LBA");
static_assert(offsetof(HeaderRecord, firstUsableLba) == 40, "first usable");
static_assert(offsetof(HeaderRecord, diskGuid) == 56, "disk GUID");
static_assert(offsetof(HeaderRecord, entryArrayLba) == 72, "array LBA");
static_assert(offsetof(HeaderRecord, entryCount) == 80, "entry count");
static_assert(offsetof(HeaderRecord, entryArrayCrc) == 88, "array CRC");
static_assert(Common::Layout::kIsRecord<HeaderRecord>, "plain bytes");

constexpr uint32_t kNameUnits = 36;

// One partition entry.
struct EntryRecord {
    uint8_t typeGuid[16];        // all zero: unused
    uint8_t uniqueGuid[16];
    Le64 firstLba;
    Le64 lastLba;                // inclusive
    Le64 attributes;             // bit 0: required partition
    Le16 name[kNameUnits];       // UTF-16, zero-terminated when shorter

    bool operator==(const EntryRecord& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
    bool operator!=(const EntryRecord& other) const { return !(*this == other); }
};
static_assert(sizeof(EntryRecord) == 128, "a GPT entry is 128 bytes");
static_assert(offsetof(EntryRecord, firstLba) == 32, "first LBA");
static_assert(offsetof(EntryRecord, attributes) == 48, "attributes");
static_assert(offsetof(EntryRecord, name) == 56, "name");
static_assert(Common::Layout::kIsRecord<EntryRecord>, "plain bytes");

constexpr uint32_t kHeaderBytes = sizeof(HeaderRecord);
constexpr uint32_t kEntryBytes = sizeof(EntryRecord);
constexpr uint64_t kRequiredAttribute = 1;

constexpr uint32_t kNewEntryCount = 128;
constexpr uint32_t kNewArrayBytes = 16384;
// The largest array this engine reads: more entries than any tool makes.
constexpr uint32_t kMaxEntryCount = 16384;

}  // namespace Gpt
}  // namespace Fdisk
