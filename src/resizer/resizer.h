// What the resizer layer offers the file-system drivers: a bit array and
// bit helpers over byte arrays (least significant bit first), the record of
// a partition handed to the layer, and the query that answers a processor
// value for it (for ext3 and ext4: a device with the journal applied).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "fdisk/simple_disk.h"

namespace resizer {

class Bitmap {
public:
    // Sets the count and clears every bit.
    void Resize(uint32_t bits);
    // Raises a range error (0x4000D) for a bit at or beyond the count.
    void Set(uint32_t bit, bool value);
    bool Test(uint32_t bit) const;
    uint32_t Count() const { return bits_; }
    const uint8_t* Bytes() const { return bytes_.data(); }
    // The first set bit at or after `start` and below min(limit, count), or -1.
    int64_t FindSet(uint32_t start, uint32_t limit) const;

private:
    uint32_t bits_ = 0;
    std::vector<uint8_t> bytes_;
};

// Set bits in [first, end).
uint32_t CountBits(const uint8_t* bytes, uint32_t first, uint32_t end);
void ClearBits(uint8_t* bytes, uint32_t first, uint32_t end);
// Index of the (n+1)-th clear bit at or after `first`; bits at and beyond
// `end` count as clear, so `end` comes back when the range holds too few.
uint32_t FindNthClearBit(const uint8_t* bytes, uint32_t first, uint32_t end, uint32_t n);
// Index of the n-th set bit (n from 0) in [first, limit), or -1.
int64_t FindNthSetBit(const uint8_t* bytes, uint32_t first, uint32_t limit, uint32_t n);

enum PartitionKind : uint32_t {
    kKindExt3 = 0x10,
    kKindExt4 = 0x20,
};

struct PartitionInfo {
    Fdisk::SimpleDisk* disk = nullptr;
    uint64_t start = 0;        // first sector of the volume
    uint64_t length = 0;       // sectors
    uint32_t kindMask = 0;
};

// For ext3/ext4 (mask 0x30): reads the volume's journal and answers a new
// Ext3BlockRemapDisk (the caller owns it) through `value`, or 0 when the
// journal holds nothing to replay.  A journal it cannot replay exactly
// (external, unknown incompatible features, damaged) gives an error.
void QueryProcessorValue(Common::Error& error, const PartitionInfo& info, uintptr_t& value);

}  // namespace resizer
