// The library's unmovable files: plain files at the paths given, kept open
// by handle.  The driver that would pin their sectors is not there; the
// sector of a byte is made up from a setting, so callers see a stable map.
//
// Deletions are written to the call log (setting Log of the library).
// Settings, under HKLM\Software\WztStandins\frzcore\Unmovable (read on each
// call):
//   FirstSector (dword)  the sector reported for byte 0 of every file
//                        (counted from the data area), 4096 when missing;
//                        byte p lies in sector FirstSector + p / 512
//   Refuse (dword)       calls that fail: 0x1 create, 0x2 read, 0x4 write,
//                        0x8 flush, 0x10 set size, 0x20 sector, 0x40 close,
//                        0x80 delete
//   Status (dword)       what a refused call answers, 0xC0000185 when missing
#include <map>
#include <string>

#include "standin_state.h"

using Frz::Status;

namespace {

constexpr Status kStatusInvalidHandle = 0xC0000008;
constexpr Status kStatusInvalidParameter = 0xC000000D;
constexpr Status kStatusNotFound = 0xC0000034;
constexpr DWORD kDefaultFirstSector = 4096;
constexpr DWORD kDefaultRefusal = 0xC0000185;

enum Call : DWORD {
    kCreate = 0x1, kRead = 0x2, kWrite = 0x4, kFlush = 0x8, kSetSize = 0x10, kSector = 0x20, kClose = 0x40,
    kDelete = 0x80,
};

struct Settings {
    DWORD firstSector = kDefaultFirstSector;
    DWORD refuse = 0;
    DWORD status = kDefaultRefusal;
};

DWORD Value(HKEY key, const wchar_t* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return fallback;
    return value;
}

Settings ReadSettings() {
    Settings s;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WztStandins\\frzcore\\Unmovable", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return s;
    s.firstSector = Value(key, L"FirstSector", kDefaultFirstSector);
    s.refuse = Value(key, L"Refuse", 0);
    s.status = Value(key, L"Status", kDefaultRefusal);
    RegCloseKey(key);
    return s;
}

struct Files {
    CRITICAL_SECTION lock;
    std::map<uint32_t, HANDLE> open;
    uint32_t next = 1;
    Files() { InitializeCriticalSection(&lock); }
};

Files& Table() {
    static Files files;
    return files;
}

class Lock {
public:
    Lock() { EnterCriticalSection(&Table().lock); }
    ~Lock() { LeaveCriticalSection(&Table().lock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

HANDLE Find(uint32_t handle) {
    auto found = Table().open.find(handle);
    return found == Table().open.end() ? INVALID_HANDLE_VALUE : found->second;
}

bool SeekTo(HANDLE file, uint64_t position) {
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(position);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

extern "C" {

FRZ_API Status FRZ_CALL sbCreateUnmovableFile(const char16_t* path, uint32_t mode, uint32_t* handle) {
    const Settings s = ReadSettings();
    if (s.refuse & kCreate) return s.status;
    if (!path || !handle || mode != 0) return kStatusInvalidParameter;
    HANDLE file = CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kStatusNotFound;
    Lock lock;
    *handle = Table().next++;
    Table().open[*handle] = file;
    return 0;
}

FRZ_API Status FRZ_CALL sbReadUnmovableFile(uint32_t handle, uint64_t position, uint32_t count, void* buffer,
                                            uint32_t* done) {
    const Settings s = ReadSettings();
    if (s.refuse & kRead) return s.status;
    Lock lock;
    HANDLE file = Find(handle);
    if (file == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    DWORD got = 0;
    if (!done || !SeekTo(file, position) || !ReadFile(file, buffer, count, &got, nullptr)) return kStatusInvalidParameter;
    *done = got;
    return 0;
}

FRZ_API Status FRZ_CALL sbWriteUnmovableFile(uint32_t handle, uint64_t position, uint32_t count, const void* buffer,
                                             uint32_t* done) {
    const Settings s = ReadSettings();
    if (s.refuse & kWrite) return s.status;
    Lock lock;
    HANDLE file = Find(handle);
    if (file == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    DWORD put = 0;
    if (!done || !SeekTo(file, position) || !WriteFile(file, buffer, count, &put, nullptr)) return kStatusInvalidParameter;
    *done = put;
    return 0;
}

FRZ_API Status FRZ_CALL sbFlushUnmovableFile(uint32_t handle) {
    const Settings s = ReadSettings();
    if (s.refuse & kFlush) return s.status;
    Lock lock;
    HANDLE file = Find(handle);
    if (file == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    return FlushFileBuffers(file) ? 0 : kStatusInvalidParameter;
}

FRZ_API Status FRZ_CALL sbSetSizeUnmovableFile(uint32_t handle, uint64_t size) {
    const Settings s = ReadSettings();
    if (s.refuse & kSetSize) return s.status;
    Lock lock;
    HANDLE file = Find(handle);
    if (file == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    return SeekTo(file, size) && SetEndOfFile(file) ? 0 : kStatusInvalidParameter;
}

FRZ_API Status FRZ_CALL sbGetSectorUnmovableFile(uint32_t handle, uint64_t position, uint64_t* sector) {
    const Settings s = ReadSettings();
    if (s.refuse & kSector) return s.status;
    Lock lock;
    if (Find(handle) == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    if (!sector) return kStatusInvalidParameter;
    *sector = s.firstSector + position / 512;
    return 0;
}

FRZ_API Status FRZ_CALL sbCloseUnmovableFile(uint32_t handle) {
    const Settings s = ReadSettings();
    if (s.refuse & kClose) return s.status;
    Lock lock;
    HANDLE file = Find(handle);
    if (file == INVALID_HANDLE_VALUE) return kStatusInvalidHandle;
    CloseHandle(file);
    Table().open.erase(handle);
    return 0;
}

FRZ_API Status FRZ_CALL sbDeleteUnmovableFile(const char16_t* path) {
    const Settings s = ReadSettings();
    Status status = 0;
    if (s.refuse & kDelete)
        status = s.status;
    else if (!path)
        status = kStatusInvalidParameter;
    else if (!DeleteFileW(Wide(path)))
        status = kStatusNotFound;
    // The call log shows which files the caller had deleted as unmovable.
    FrzStandin::LogCall("sbDeleteUnmovableFile", path ? FrzStandin::Narrow(Wide(path)) : std::string("(null)"), status);
    return status;
}

}  // extern "C"
