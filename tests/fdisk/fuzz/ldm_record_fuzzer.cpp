// Fuzz target: the database record codec.  The input is a record's blocks
// (cut to whole 128-byte blocks, at most 64): decoded, and when understood
// sized, encoded and decoded again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fdisk/ldm/ldm_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t blocks = size / 128;
    if (blocks == 0 || blocks > 64) return 0;
    Fdisk::LdmRecord record{uint32_t(blocks)};
    std::memcpy(record.Blocks().data(), data, blocks * 128);
    if (record.Unpack() != Fdisk::LdmUnpackResult::kAccepted) return 0;
    const uint64_t rid = record.rid;
    record.CountFragments();
    record.Pack();
    if (record.Unpack() != Fdisk::LdmUnpackResult::kAccepted || record.rid != rid) __builtin_trap();
    return 0;
}
