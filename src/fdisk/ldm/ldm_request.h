// One request for dynamic-disk space: a run of sectors wanted on one disk
// for one plex and column of a volume, optionally inside a window of the
// disk.  Volume requests ("OpRequest") and free-space requests share it.
#pragma once

#include <cstdint>
#include <deque>

namespace Fdisk {

struct LdmOpRequest {
    uint64_t diskKey = 0;       // the engine disk id, or the disk record's RID once converted
    uint64_t count = 0;         // sectors
    uint32_t plex = 0;          // the group (plex) index
    uint32_t column = 0;
    uint64_t windowStart = 0;   // placement: 0 and 0 leave it free
    uint64_t windowLength = 0;
};
static_assert(sizeof(LdmOpRequest) == 40, "a request is five 64-bit words");

using LdmOpRequests = std::deque<LdmOpRequest>;

}  // namespace Fdisk
