/*
 * Routes free-space queries to a replaceable probe, or to the native one while none is set; null
 * or empty paths fail first.
 */
#include "da_api/seams/platform_seam.h"

namespace DaApi {

namespace {
FreeSpaceProbe g_freeSpaceProbe = nullptr;
}  // namespace

bool PlatformFreeBytes(const char16_t* path, bool ntFamily, uint64_t& freeBytes) {
    freeBytes = 0;
    if (!path || !*path) return false;
    return g_freeSpaceProbe ? g_freeSpaceProbe(path, ntFamily, freeBytes) : NativeFreeBytes(path, ntFamily, freeBytes);
}

void SetFreeSpaceProbe(FreeSpaceProbe probe) { g_freeSpaceProbe = probe; }

}  // namespace DaApi
