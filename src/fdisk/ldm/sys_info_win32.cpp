// The system's answers on Windows.  The WOW64 query is looked up at run time
// (older systems lack it).
#include "fdisk/ldm/sys_info.h"

#include <windows.h>

#include <cstdio>

namespace Fdisk {
namespace SysInfo {

namespace {

Wow64Answer IsWow64() {
    using IsWow64Function = BOOL(WINAPI*)(HANDLE, PBOOL);
    // GetModuleHandleA adds no reference, so there is nothing to free.
    HMODULE kernel = GetModuleHandleA("kernel32");
    const auto function =
        kernel ? reinterpret_cast<IsWow64Function>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")))
               : nullptr;
    if (!function) return Wow64Answer::kMissing;
    BOOL wow64 = FALSE;
    // Kept apart from kMissing because GetPlatform throws on a failed query but takes a missing
    // one for x86.
    if (!function(GetCurrentProcess(), &wow64)) return Wow64Answer::kFailed;
    return wow64 ? Wow64Answer::kYes : Wow64Answer::kNo;
}

bool GetVersionAnswer(bool extended, VersionAnswer& answer) {
    OSVERSIONINFOEXA info = {};
    // The size tells the system which record is passed. The plain record is the leading part of
    // the extended one, so one buffer serves both; a system that refuses the larger size makes
    // QueryVersion retry with the smaller.
    info.dwOSVersionInfoSize = extended ? sizeof(OSVERSIONINFOEXA) : sizeof(OSVERSIONINFOA);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return false;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    answer.major = info.dwMajorVersion;
    answer.minor = info.dwMinorVersion;
    answer.build = info.dwBuildNumber;
    answer.platformId = info.dwPlatformId;
    answer.servicePackText.assign(info.szCSDVersion, strnlen(info.szCSDVersion, sizeof info.szCSDVersion));
    // The plain query does not fill these fields, so the answer keeps its own values.
    if (extended) {
        answer.servicePackMajor = info.wServicePackMajor;
        answer.servicePackMinor = info.wServicePackMinor;
        answer.suiteMask = info.wSuiteMask;
        answer.productType = info.wProductType;
    }
    return true;
}

int MediaCenterMetric() { return GetSystemMetrics(SM_MEDIACENTER); }

bool ProductType(std::string& text) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    // A registry text may lack its terminator, hence the bounded strnlen below. A value over 80
    // bytes makes the read fail, and the function answers false.
    char buffer[80] = {};
    DWORD size = sizeof buffer;
    const LONG read = RegQueryValueExA(key, "ProductType", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the result is checked, so both outcomes release the key.
    RegCloseKey(key);
    if (read != ERROR_SUCCESS) return false;
    text.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

bool HasServicePack6a() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    // Flushed at once, so the line is not held back in the stream's buffer.
    std::fflush(stdout);
}

uint64_t SystemTime() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

}  // namespace

const SystemCalls& DefaultSystemCalls() {
    // Built once on the first call; the returned reference stays valid until the program ends.
    static const SystemCalls calls = [] {
        SystemCalls c;
        c.sixtyFourBitProgram = sizeof(void*) == 8;
        c.isWow64Process = IsWow64;
        c.getVersion = GetVersionAnswer;
        c.mediaCenterMetric = MediaCenterMetric;
        c.productType = ProductType;
        c.hasServicePack6a = HasServicePack6a;
        c.print = Print;
        c.systemTime = SystemTime;
        return c;
    }();
    return calls;
}

}  // namespace SysInfo
}  // namespace Fdisk
