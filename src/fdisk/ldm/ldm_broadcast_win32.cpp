// The drive-arrival broadcast after a conversion through the disk service.
#include <windows.h>
#include <dbt.h>

#include <cstdio>

#include "fdisk/ldm/ldm_ways.h"

namespace Fdisk {

namespace {

using BroadcastFunction = long(WINAPI*)(DWORD flags, DWORD* recipients, UINT message, WPARAM w, LPARAM l);

// Looked up once, in the user interface library the process already has;
// none when it has not.
BroadcastFunction Broadcast() {
    static const BroadcastFunction function = [] {
        HMODULE user = GetModuleHandleA("user32.dll");
        return user ? reinterpret_cast<BroadcastFunction>(
                          reinterpret_cast<void*>(GetProcAddress(user, "BroadcastSystemMessage")))
                    : nullptr;
    }();
    return function;
}

}  // namespace

void LdmBroadcastDriveArrival() {
    const BroadcastFunction broadcast = Broadcast();
    if (!broadcast) return;
    DEV_BROADCAST_VOLUME notice{};
    notice.dbcv_size = sizeof notice;   // 20
    notice.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    notice.dbcv_reserved = 0;
    notice.dbcv_unitmask = GetLogicalDrives();
    notice.dbcv_flags = 0;
    DWORD recipients = BSM_ALLDESKTOPS;
    const long result = broadcast(BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, &recipients, WM_DEVICECHANGE,
                                  DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&notice));
    const unsigned long error = GetLastError();
    std::fprintf(stderr, " * BroadcastSystemMessage returns %li %lu %lu *\n", result, error,
                 static_cast<unsigned long>(recipients));
    std::fflush(stderr);
}

}  // namespace Fdisk
