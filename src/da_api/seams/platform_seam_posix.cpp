// Native builds: the engine works on images, which no system has mounted.
#include "da_api/seams/platform_seam.h"

namespace DaApi {

PlatformVersion ReadPlatformVersion() { return PlatformVersion(); }

void TrimWorkingSet() {}

bool NativeFreeBytes(const char16_t* /*path*/, bool /*ntFamily*/, uint64_t& freeBytes) {
    freeBytes = 0;
    return false;
}

}  // namespace DaApi
