#include "loader/running_windows.h"

#include <windows.h>

#include "config/registry/win_reg_key.h"
#include "os_inspection/os_kinds.h"

namespace LoaderActivator {

bool ReadRunningWindowsFacts(RunningWindowsFacts& facts) {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    if (!GetVersionExA(&version)) return false;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    facts.kind = qzv::os_kind_from_windows_version(version.dwMajorVersion, version.dwMinorVersion);
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    if (length == 0 || length > MAX_PATH) return false;
    facts.windows_directory.assign(reinterpret_cast<const char16_t*>(folder), length);
    return true;
}

std::unique_ptr<Fdisk::RegKey> OpenRunningSystemKey(bool read_only) {
    return Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, u"System", read_only);
}

}  // namespace LoaderActivator
