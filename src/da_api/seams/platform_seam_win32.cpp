/*
 * Asks the Windows kernel for the version family, the working set limits and a volume's free
 * bytes. The free-space query follows the caller's family flag: a wide call on the full path for
 * NT, ANSI calls on a drive root otherwise. It reads the path unchecked, and a failed query leaves
 * zero bytes.
 */
#include <windows.h>

#include "da_api/seams/platform_seam.h"

namespace DaApi {

namespace {

constexpr DWORD kLargeBuild = 1000;
constexpr SIZE_T kWorkingSetMaximum = 0xFFFFF000;

using GetDiskFreeSpaceExAFn = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
using GetDiskFreeSpaceExWFn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);

// The kernel's entries are looked up once: the oldest systems lack the
// extended call.
FARPROC KernelEntry(const char* name) {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? ::GetProcAddress(kernel, name) : nullptr;
}

bool FreeBytesNt(const char16_t* path, uint64_t& freeBytes) {
    // Resolved on the first call and then kept, a null result included.
    static const auto entry = reinterpret_cast<GetDiskFreeSpaceExWFn>(
        reinterpret_cast<void*>(KernelEntry("GetDiskFreeSpaceExW")));
    if (!entry) return false;
    ULARGE_INTEGER available, total, free;
    if (!entry(reinterpret_cast<LPCWSTR>(path), &available, &total, &free)) return false;
    // The volume's whole free space; the share a disk quota leaves the caller is in available.
    freeBytes = free.QuadPart;
    return true;
}

// The 9x family asks by drive root: the path's first character and ":\".
bool FreeBytes9x(const char16_t* path, uint64_t& freeBytes) {
    const char root[4] = {char(path[0]), ':', '\\', 0};
    static const auto entry = reinterpret_cast<GetDiskFreeSpaceExAFn>(
        reinterpret_cast<void*>(KernelEntry("GetDiskFreeSpaceExA")));
    if (entry) {
        ULARGE_INTEGER available, total, free;
        if (!entry(root, &available, &total, &free)) return false;
        freeBytes = free.QuadPart;
        return true;
    }
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!::GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return false;
    // Widening the first factor keeps the product in 64 bits: 64 sectors of 512 bytes times 200000
    // clusters is 6553600000, past 32 bits.
    freeBytes = uint64_t(sectorsPerCluster) * bytesPerSector * freeClusters;
    return true;
}

}  // namespace

PlatformVersion ReadPlatformVersion() {
    PlatformVersion version;
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // On failure the defaults stand: NT, new family.
    if (!::GetVersionExA(&info)) return version;
    version.nt = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
    // On 9x the high word of the build number repeats the version, so it is masked off: 0x040A07CE
    // gives 1998, above 1000.
    version.newFamily = version.nt ? info.dwMajorVersion >= 5 : (info.dwBuildNumber & 0xFFFF) > kLargeBuild;
    return version;
}

void TrimWorkingSet() {
    SIZE_T minimum = 0, maximum = 0;
    const HANDLE process = ::GetCurrentProcess();
    if (!::GetProcessWorkingSetSize(process, &minimum, &maximum)) return;
    // A refusal leaves the sizes as they were; nothing depends on them.
    ::SetProcessWorkingSetSize(process, minimum, kWorkingSetMaximum);
}

bool NativeFreeBytes(const char16_t* path, bool ntFamily, uint64_t& freeBytes) {
    freeBytes = 0;
    return ntFamily ? FreeBytesNt(path, freeBytes) : FreeBytes9x(path, freeBytes);
}

}  // namespace DaApi
