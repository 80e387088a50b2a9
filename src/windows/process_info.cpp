/*
 * Asks ntdll for system tables and process details, and follows pointers through another process's
 * memory to its image path. The two query functions take their entry points from cached records,
 * which are filled on first use through one replaceable resolver. NT status codes pass through
 * ntdll's own translation, so callers see Windows error numbers. The image path is built on the
 * process query: its basic information leads to the environment block, that to the parameters, and
 * those to the text.
 */
#include "windows/process_info.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Windows {

namespace {

using ZwQuerySystemInformation_fn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using ZwQueryInformationProcess_fn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using RtlNtStatusToDosError_fn = ULONG(NTAPI*)(LONG);

// The cast makes the constant a negative LONG, the same signed type the entry points return, so
// the comparison in the retry loop matches.
constexpr LONG kStatusInfoLengthMismatch = LONG(0xC0000004);

// Null when either the module or the entry is missing; the query functions turn that into
// ERROR_PROC_NOT_FOUND. GetModuleHandleA adds no reference, so there is nothing to release.
FARPROC FromNtdll(const char* name) {
    HMODULE module = ::GetModuleHandleA("ntdll.dll");
    return module ? ::GetProcAddress(module, name) : nullptr;
}

NtdllResolver g_resolver = FromNtdll;

// Each pair is looked up once, each with its own bit, so that a missing
// entry is not looked up again.  Two threads doing it at once store the
// same values.
struct SystemQueryEntries {
    bool looked_up = false;
    ZwQuerySystemInformation_fn query = nullptr;
    RtlNtStatusToDosError_fn to_error = nullptr;
} g_system;

struct ProcessQueryEntries {
    bool looked_up = false;
    ZwQueryInformationProcess_fn query = nullptr;
    RtlNtStatusToDosError_fn to_error = nullptr;
} g_process;

// T must be the exact signature and calling convention of the named entry, as nothing checks it.
// The step through void* keeps compilers from warning about a cast between unlike function types.
template <typename T>
T Lookup(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(g_resolver(name)));
}

const SystemQueryEntries& SystemEntries() {
    if (!g_system.looked_up) {
        g_system.query = Lookup<ZwQuerySystemInformation_fn>("ZwQuerySystemInformation");
        g_system.to_error = Lookup<RtlNtStatusToDosError_fn>("RtlNtStatusToDosError");
        g_system.looked_up = true;
    }
    return g_system;
}

const ProcessQueryEntries& ProcessEntries() {
    if (!g_process.looked_up) {
        g_process.query = Lookup<ZwQueryInformationProcess_fn>("ZwQueryInformationProcess");
        g_process.to_error = Lookup<RtlNtStatusToDosError_fn>("RtlNtStatusToDosError");
        g_process.looked_up = true;
    }
    return g_process;
}

// The layouts of the published structures for this program's pointer size:
// on a 32-bit build the process parameters are the word at offset 16 of the
// first 28 bytes of the environment block, and the image path is the counted
// string at offset 56 of the first 144 bytes of the parameters.
#ifdef _WIN64
constexpr ULONG kBasicInformationSize = 48;
constexpr size_t kPebOffset = 8;           // in the basic information
constexpr size_t kPebBytes = 0x28;
constexpr size_t kParametersOffset = 0x20;
constexpr size_t kParametersBytes = 0x70;
constexpr size_t kImagePathOffset = 0x60;
constexpr size_t kStringPointerOffset = 8;
#else
constexpr ULONG kBasicInformationSize = 24;
constexpr size_t kPebOffset = 4;
constexpr size_t kPebBytes = 28;
constexpr size_t kParametersOffset = 16;
constexpr size_t kParametersBytes = 144;
constexpr size_t kImagePathOffset = 56;
constexpr size_t kStringPointerOffset = 4;
#endif

// Copies the bytes because `bytes + offset` need not be aligned for a pointer. The value is an
// address in the other process and must never be dereferenced here, only handed to
// ReadProcessMemory.
uintptr_t PointerAt(const uint8_t* bytes, size_t offset) {
    uintptr_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

void ResetProcessQueryEntryPoints(NtdllResolver resolver) {
    g_resolver = resolver ? resolver : FromNtdll;
    // Fresh records clear `looked_up`; without this the pointers from the former resolver would
    // stay in use.
    g_system = SystemQueryEntries();
    g_process = ProcessQueryEntries();
}

DWORD QuerySystemInformation(ULONG information_class, void** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    const SystemQueryEntries& e = SystemEntries();
    if (!e.query || !e.to_error) return ERROR_PROC_NOT_FOUND;
    // No returned length is asked for; the size doubles until the table fits. A table of 1000
    // bytes is tried with 32, 64, 128, 256, 512 and then 1024 bytes.
    ULONG size = 32;
    void* buffer = std::malloc(size);
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    LONG status = e.query(information_class, buffer, size, nullptr);
    while (status == kStatusInfoLengthMismatch) {
        std::free(buffer);
        // The last size tried is 0x80000000; doubling that would wrap the 32-bit size to 0.
        if (size > 0x40000000u) return ERROR_NOT_ENOUGH_MEMORY;
        size *= 2;
        buffer = std::malloc(size);
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        status = e.query(information_class, buffer, size, nullptr);
    }
    // Any other nonzero status ends the loop too; the buffer is freed here and `*out` stays null.
    if (status != 0) {
        std::free(buffer);
        return e.to_error(status);
    }
    *out = buffer;
    return e.to_error(status);
}

void FreeSystemInformation(void* buffer) { std::free(buffer); }

// Makes a single attempt with the caller's buffer: unlike the system query, a wrong length comes
// back as an error and is not retried.
DWORD QueryProcessInformation(HANDLE process, ULONG information_class, void* buffer,
                              ULONG length) {
    const ProcessQueryEntries& e = ProcessEntries();
    if (!e.query || !e.to_error) return ERROR_PROC_NOT_FOUND;
    return e.to_error(e.query(process, information_class, buffer, length, nullptr));
}

DWORD ReadProcessImagePath(HANDLE process, wchar_t** out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    uint8_t basic[kBasicInformationSize] = {};
    DWORD error = QueryProcessInformation(process, 0, basic, kBasicInformationSize);
    if (error != 0) return error;
    uint8_t peb[kPebBytes];
    SIZE_T got = 0;
    // ReadProcessMemory fails when part of the range cannot be read, so success means the whole
    // block arrived and `got` needs no check.
    if (!::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(PointerAt(basic, kPebOffset)), peb,
                             sizeof peb, &got))
        return ::GetLastError();
    uint8_t parameters[kParametersBytes];
    if (!::ReadProcessMemory(process,
                             reinterpret_cast<LPCVOID>(PointerAt(peb, kParametersOffset)),
                             parameters, sizeof parameters, &got))
        return ::GetLastError();
    uint16_t length;
    std::memcpy(&length, parameters + kImagePathOffset, sizeof length);
    uintptr_t text = PointerAt(parameters, kImagePathOffset + kStringPointerOffset);
    // The counted string's length is in bytes, without a NUL. Length 10 gives 6 characters of
    // room, 10 bytes read and the NUL at index 5; an odd 11 gives the same room, and the NUL
    // overwrites the stray last byte.
    wchar_t* path = new (std::nothrow) wchar_t[length / 2 + 1];
    if (!path) return ERROR_NOT_ENOUGH_MEMORY;
    // An empty path skips the read, since its text pointer need not be valid, and comes back as an
    // empty text with success.
    if (length != 0 &&
        !::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(text), path, length, &got)) {
        // Fetched before delete[], which could change the thread's last error.
        DWORD read_error = ::GetLastError();
        delete[] path;
        return read_error;
    }
    // The NUL goes at the byte offset `length` with its lowest bit cleared.
    path[(length & ~1u) / 2] = 0;
    *out = path;
    return 0;
}

}  // namespace Windows
