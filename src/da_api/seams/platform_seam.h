// What the command interface asks of the platform it runs on: the version
// family read at the first open, the trim of the process working set before
// the resizers register, and the free space the system reports for the path
// of a mounted volume.  Native builds run the engine over images: they count
// as the newest family, have nothing to trim and no system-mounted volumes.
#pragma once

#include <cstdint>

namespace DaApi {

struct PlatformVersion {
    bool nt = true;         // the NT family
    bool newFamily = true;  // NT 5.0 or later; on the 9x family a build above 1000
};
PlatformVersion ReadPlatformVersion();

// Keeps the minimum of the process working set and raises its maximum;
// nothing when the present sizes cannot be read.
void TrimWorkingSet();

// The free bytes of the volume mounted at `path` (zero-terminated); false
// when the system cannot tell.  `ntFamily` chooses the system's calls.
using FreeSpaceProbe = bool (*)(const char16_t* path, bool ntFamily, uint64_t& freeBytes);
bool PlatformFreeBytes(const char16_t* path, bool ntFamily, uint64_t& freeBytes);
// Test hook: replaces the platform's probe (null puts it back).
void SetFreeSpaceProbe(FreeSpaceProbe probe);

// The platform's own probe (platform_seam_win32.cpp / _posix.cpp).
bool NativeFreeBytes(const char16_t* path, bool ntFamily, uint64_t& freeBytes);

}  // namespace DaApi
