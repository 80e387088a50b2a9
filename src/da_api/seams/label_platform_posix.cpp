// Native builds: the engine works on images, which no system has mounted.
#include "da_api/seams/label_platform.h"

namespace DaApi {

bool NativeSetVolumeLabel(const char16_t* /*rootPath*/, const char16_t* /*label*/, bool /*ntFamily*/) { return false; }

}  // namespace DaApi
