// Stand-in for the maker's operational-context library "trellan.dll".
//
// It answers that there is no operational context, so callers run the path
// they take on a machine without one, while the library itself is found,
// loaded and called as on a machine where the product is installed.
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) bool __stdcall GetOperationalContext(void** context, uint32_t /*flags*/) {
    if (context) *context = nullptr;
    return false;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
