/*
 * Refuses null pointers and an empty root path before either the replacement setter or the native
 * call runs; an empty label still passes through.
 */
#include "da_api/seams/label_platform.h"

namespace DaApi {

namespace {
VolumeLabelSetter g_labelSetter = nullptr;
}  // namespace

bool PlatformSetVolumeLabel(const char16_t* rootPath, const char16_t* label, bool ntFamily) {
    if (!rootPath || !*rootPath || !label) return false;
    return g_labelSetter ? g_labelSetter(rootPath, label, ntFamily) : NativeSetVolumeLabel(rootPath, label, ntFamily);
}

void SetVolumeLabelSetter(VolumeLabelSetter setter) { g_labelSetter = setter; }

}  // namespace DaApi
