// The system's own label call for a volume it has mounted: the label step
// uses it when the volume is in the system's hands (mounted in a file
// system the system knows, or held so that no lock is granted).  Native
// builds work on images, which no system has mounted: the call fails.
#pragma once

namespace DaApi {

// Sets the label (zero-terminated) of the volume mounted at `rootPath`;
// false when the system refuses.  The 9x family (`ntFamily` clear) is
// asked by drive root ("X:\") with the label in the OEM code page.
using VolumeLabelSetter = bool (*)(const char16_t* rootPath, const char16_t* label, bool ntFamily);
bool PlatformSetVolumeLabel(const char16_t* rootPath, const char16_t* label, bool ntFamily);
// Test hook: replaces the system's call (null puts it back).
void SetVolumeLabelSetter(VolumeLabelSetter setter);

// The platform's own call (label_platform_win32.cpp / _posix.cpp).
bool NativeSetVolumeLabel(const char16_t* rootPath, const char16_t* label, bool ntFamily);

}  // namespace DaApi
