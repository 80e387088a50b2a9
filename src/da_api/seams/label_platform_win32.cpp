#include <windows.h>

#include "da_api/seams/label_platform.h"

namespace DaApi {

namespace {

// A label of up to 32 characters in the OEM code page, with its terminator.
constexpr int kOemLabelBytes = 33;

}  // namespace

bool NativeSetVolumeLabel(const char16_t* rootPath, const char16_t* label, bool ntFamily) {
    if (ntFamily)
        return ::SetVolumeLabelW(reinterpret_cast<LPCWSTR>(rootPath), reinterpret_cast<LPCWSTR>(label)) != FALSE;
    // The 9x family names the volume by its drive root and takes the label
    // in the OEM code page; a character without a mapping becomes '?'.
    const char root[4] = {char(rootPath[0]), ':', '\\', 0};
    char oem[kOemLabelBytes + 1] = {};
    const int written = ::WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<LPCWSTR>(label), -1, oem, kOemLabelBytes,
                                              "?", nullptr);
    if (written == 0) return false;
    return ::SetVolumeLabelA(root, oem) != FALSE;
}

}  // namespace DaApi
