// Checking one GPT header copy: a parser over the sector's bytes that does
// no I/O and says, for a refused copy, which check refused it and with
// which value.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "fdisk/gpt/gpt_layout.h"

namespace Fdisk {
namespace Gpt {

// Why a header copy is not used.
enum class HeaderRefusal : uint32_t {
    None = 0,
    ReadFailed,          // the sector could not be read
    OutsideDisk,         // the copy's sector lies beyond the disk
    Signature,           // not "EFI PART"
    HeaderSize,          // below 92 or above the sector size
    HeaderCrc,           // the header checksum does not match
    EntrySize,           // not 128
    EntryCount,          // 0 or more than this engine reads
    OwnLba,              // the header does not name its own sector
    UsableRange,         // first usable 0, above last usable, or beyond the disk
    AlternateLba,        // 0, this header's own sector, beyond the disk, or
                         // touching the usable range or this copy's array
    ArrayLocation,       // this copy's array touches sector 0, a header or
                         // the usable range, or runs past the disk
    AlternateArrayLocation,  // the other copy's array, as placed from the
                         // alternate LBA, does the same
    ArrayCrc,            // the entry array's checksum does not match
};

// Short English name of a refusal, for the log.
const char* HeaderRefusalText(HeaderRefusal refusal);

// Where a copy lies relative to the other one.
enum class HeaderCopy : uint32_t {
    Primary,    // at the region start; the other copy follows the usable area
    Alternate,  // at the region end; the other copy precedes the usable area
};

// The verdict on one copy: accepted (refusal None) or the check and value
// that refused it.
struct HeaderVerdict {
    HeaderRefusal refusal = HeaderRefusal::None;
    uint64_t value = 0;
    // A primary copy whose alternate LBA lies past the disk's end: the
    // backup copy is missing (a disk made smaller); the copy is usable and
    // the backup belongs at the disk's last sector.
    bool backupMissing = false;

    bool Accepted() const { return refusal == HeaderRefusal::None; }
};

// The disk facts a header is checked against.
struct DiskShape {
    uint64_t lastSector = 0;
    uint32_t sectorSize = 512;
};

// Number of whole sectors an array of `bytes` bytes takes (rounded up).
uint64_t ArraySectors(uint64_t bytes, uint32_t sectorSize);

// Checks the header in `sector`, read from `lba`, as the given copy.  On
// acceptance `out` holds its 92 bytes; on refusal `out` holds them too when
// the signature matched (for the log), else it is untouched.
HeaderVerdict CheckHeader(Common::Layout::ByteView sector, uint64_t lba, HeaderCopy copy, const DiskShape& disk,
                          HeaderRecord& out);

}  // namespace Gpt
}  // namespace Fdisk
