/*
 * Answers the loader's questions about the running Windows through the Win32 API, the registry
 * wrapper and the NT directory classes. Each function asks the system afresh and shares no state
 * with the others; only the installation of the directory factory is done once and lasts.
 */
#include "loader/running_windows.h"

#include <windows.h>

#include "config/registry/win_reg_key.h"
#include "file/nt_dir.h"
#include "file/win32_dir.h"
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
    // The kind is stored before the folder is known, so after a false return `facts` may be half
    // filled and is not to be used.
    facts.kind = qzv::os_kind_from_windows_version(version.dwMajorVersion, version.dwMinorVersion);
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
    // Zero is a failure. When the buffer is too small the call returns the size it needs, so a
    // length above MAX_PATH means `folder` holds no path.
    if (length == 0 || length > MAX_PATH) return false;
    facts.windows_directory.assign(reinterpret_cast<const char16_t*>(folder), length);
    return true;
}

bool ReadNativeProcessorArchitecture(uint32_t& architecture) {
    SYSTEM_INFO info{};
    // Windows 2000 has no native form: there the plain one is the native one.
    using NativeInfo = void(WINAPI*)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto native = kernel ? reinterpret_cast<NativeInfo>(reinterpret_cast<void*>(
                               GetProcAddress(kernel, "GetNativeSystemInfo")))
                         : nullptr;
    if (native)
        native(&info);
    else
        GetSystemInfo(&info);
    architecture = info.wProcessorArchitecture;
    return true;
}

std::unique_ptr<Fdisk::RegKey> OpenRunningSystemKey(bool read_only) {
    return Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, u"System", read_only);
}

// The factory is installed on the first call, before current_dir() is asked. A current directory
// that is no rio_dir gives null.
rio_dir* RunningWindowsCurrentDirectory() {
    // The program runs on the NT family only: its directories are the NT ones.
    static const bool nt_root = (install_nt_root_dir_factory(), true);
    (void)nt_root;
    return dynamic_cast<rio_dir*>(current_dir());
}

}  // namespace LoaderActivator
