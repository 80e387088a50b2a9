// Ramdisk add-ons for the Wine tests.  Built twice: WZT_ADDON_RESULT 0 writes
// "sub/x" and "top" into the folder it is given, 1 writes "partial" and
// fails.
#include <windows.h>

#include <cstdint>
#include <string>

namespace {

bool WriteText(const std::wstring& path, const char* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const BOOL written = WriteFile(file, text, DWORD(lstrlenA(text)), &done, nullptr);
    CloseHandle(file);
    return written != FALSE;
}

}  // namespace

extern "C" __declspec(dllexport) int32_t __cdecl AppendToRamdiskRegistry(const wchar_t* folder) {
    const std::wstring base(folder);
#if WZT_ADDON_RESULT == 0
    CreateDirectoryW((base + L"sub").c_str(), nullptr);
    if (!WriteText(base + L"sub\\x", "from the add-on\n")) return 2;
    if (!WriteText(base + L"top", "top\n")) return 2;
    return 0;
#else
    WriteText(base + L"partial", "partial\n");
    return 1;
#endif
}
