// The delay-load helper of the program: binds a delay-imported function on its
// first call, binds a whole library at once and unloads one again.
//
// The toolchain's own helper cannot serve here: its import libraries carry no
// copy of the original import table ("unload IAT"), so it can never unload a
// library, and it finds libraries only through the image's delay-import
// directory, which the toolchain's linker leaves empty.  This helper keeps its
// own copy of each library's unbound table, taken before the first entry of
// that library is bound, and walks the descriptors the directory names (the
// build fills the directory in after linking, see tools/pe_delay_directory.py).
//
// Hooks and their notification codes follow the documented delay-load
// interface (delayimp.h): 0 start, 1 before loading the library, 2 before
// looking a function up, 3 the library failed to load, 4 the function is
// missing, 5 end.
#include "windows/delay_import/delay_hooks.h"

#include <cstring>
#include <new>

extern "C" {
PfnDliHook __pfnDliNotifyHook2 = nullptr;
PfnDliHook __pfnDliFailureHook2 = nullptr;
}

// The descriptors the linker gathers from the delay-import libraries lie in
// sections named ".text$2", which the linker sorts by name.  This marker comes
// right before them and the zero descriptor right after them, so that the
// descriptor table is one contiguous, terminated array; the post-link step
// finds it by the marker and records it as the image's delay-import directory.
// Both are writable data, as the libraries' descriptor sections are: a linker
// that gathers sections by name and kind as well (LLVM's) then puts the three
// side by side too, instead of the marker among the read-only data.
__attribute__((section(".text$1wzt"), used, aligned(16)))
unsigned char wzt_delay_import_marker[16] = {'W', 'Z', 'T', '-', 'D', 'E', 'L', 'A',
                                             'Y', '-', 'I', 'M', 'P', 'O', 'R', 'T'};
__attribute__((section(".text$2wzt"), used, aligned(16)))
unsigned char wzt_delay_import_terminator[sizeof(ImgDelayDescr)] = {0};

namespace {

// Descriptor fields are image-relative when attribute bit 0 is set (every
// current tool), absolute addresses otherwise.
template <class T>
T FromReference(const ImgDelayDescr* descriptor, RVA value) {
    if (value == 0) return nullptr;
    if (descriptor->grAttrs & dlattrRva)
        return reinterpret_cast<T>(reinterpret_cast<uintptr_t>(ImageBaseAddress()) + value);
    return reinterpret_cast<T>(uintptr_t(value));
}

const ImgDelayDescr* FirstDescriptor() {
    const unsigned char* base = ImageBaseAddress();
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT) return nullptr;
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    if (entry.VirtualAddress == 0 || entry.Size == 0) return nullptr;
    return reinterpret_cast<const ImgDelayDescr*>(base + entry.VirtualAddress);
}

size_t CountImports(const IMAGE_THUNK_DATA* table) {
    size_t count = 0;
    while (table && table[count].u1.Function) ++count;
    return count;
}

// One library bound through this helper, with its table as it was before
// binding, so that unloading can put the table back.
struct UnloadRecord {
    const ImgDelayDescr* descriptor;
    FARPROC* savedTable;
    size_t count;
    UnloadRecord* next;
};

UnloadRecord* g_UnloadList = nullptr;
// A spin lock: it needs no initialisation (the helper may run before any
// constructor) and no system call newer than the oldest supported system.
volatile LONG g_UnloadLock = 0;
void LockUnloadList() {
    while (InterlockedCompareExchange(&g_UnloadLock, 1, 0) != 0) Sleep(0);
}
void UnlockUnloadList() { InterlockedExchange(&g_UnloadLock, 0); }

UnloadRecord* FindRecord(const ImgDelayDescr* descriptor) {
    for (UnloadRecord* r = g_UnloadList; r; r = r->next)
        if (r->descriptor == descriptor) return r;
    return nullptr;
}

// Called before the library's first binding, while its table still holds the
// entry stubs only.
void RememberUnboundTable(const ImgDelayDescr* descriptor) {
    LockUnloadList();
    if (!FindRecord(descriptor)) {
        auto* table = FromReference<FARPROC*>(descriptor, descriptor->rvaIAT);
        const size_t count = CountImports(reinterpret_cast<const IMAGE_THUNK_DATA*>(table));
        auto* record = new (std::nothrow) UnloadRecord{descriptor, nullptr, count, nullptr};
        if (record) {
            record->savedTable = new (std::nothrow) FARPROC[count ? count : 1];
            if (record->savedTable) {
                std::memcpy(record->savedTable, table, count * sizeof(FARPROC));
                record->next = g_UnloadList;
                g_UnloadList = record;
            } else {
                delete record;
            }
        }
    }
    UnlockUnloadList();
}

// Writes into the import table, which the linker may have placed in a
// read-only section.
void WriteTableEntry(FARPROC* entry, FARPROC value) {
    DWORD oldProtection = 0;
    const bool changed = VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &oldProtection) != 0;
    *entry = value;
    if (changed) VirtualProtect(entry, sizeof *entry, oldProtection, &oldProtection);
}

void RestoreTable(const UnloadRecord& record) {
    auto* table = FromReference<FARPROC*>(record.descriptor, record.descriptor->rvaIAT);
    DWORD oldProtection = 0;
    const size_t bytes = record.count * sizeof(FARPROC);
    const bool changed = VirtualProtect(table, bytes, PAGE_READWRITE, &oldProtection) != 0;
    std::memcpy(table, record.savedTable, bytes);
    if (changed) VirtualProtect(table, bytes, oldProtection, &oldProtection);
}

// The exception raised when no failure hook supplies an answer, with the
// facility and codes of the documented interface.
constexpr DWORD kDelayLoadFacility = 0x6D;
DWORD DelayLoadException(DWORD win32Code) {
    return (ERROR_SEVERITY_ERROR) | (kDelayLoadFacility << 16) | win32Code;
}

}  // namespace

extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* entry) {
    DelayLoadInfo info{};
    info.cb = sizeof info;
    info.pidd = descriptor;
    info.ppfn = entry;
    info.szDll = FromReference<LPCSTR>(descriptor, descriptor->rvaDLLName);
    auto* moduleSlot = FromReference<HMODULE*>(descriptor, descriptor->rvaHmod);
    auto* table = FromReference<FARPROC*>(descriptor, descriptor->rvaIAT);
    auto* names = FromReference<const IMAGE_THUNK_DATA*>(descriptor, descriptor->rvaINT);
    const size_t index = size_t(entry - table);
    const ULONG_PTR nameEntry = names[index].u1.AddressOfData;
    info.dlp.fImportByName = !IMAGE_SNAP_BY_ORDINAL(nameEntry);
    if (info.dlp.fImportByName)
        info.dlp.szProcName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
                                  ImageBaseAddress() + RVA(nameEntry))->Name;
    else
        info.dlp.dwOrdinal = DWORD(IMAGE_ORDINAL(nameEntry));

    HMODULE module = *moduleSlot;
    info.hmodCur = module;
    FARPROC result = nullptr;
    if (__pfnDliNotifyHook2) result = __pfnDliNotifyHook2(dliStartProcessing, &info);
    if (!result) {
        if (!module) {
            if (__pfnDliNotifyHook2)
                module = reinterpret_cast<HMODULE>(__pfnDliNotifyHook2(dliNotePreLoadLibrary, &info));
            if (!module) module = LoadLibraryExA(info.szDll, nullptr, 0);
            if (!module) {
                info.dwLastError = GetLastError();
                if (__pfnDliFailureHook2)
                    module = reinterpret_cast<HMODULE>(__pfnDliFailureHook2(dliFailLoadLib, &info));
                if (!module) {
                    DelayLoadInfo* argument = &info;
                    RaiseException(DelayLoadException(ERROR_MOD_NOT_FOUND), 0, 1,
                                   reinterpret_cast<ULONG_PTR*>(&argument));
                    return nullptr;
                }
            }
            RememberUnboundTable(descriptor);
            HMODULE previous = reinterpret_cast<HMODULE>(
                InterlockedExchangePointer(reinterpret_cast<PVOID*>(moduleSlot), module));
            // Another thread bound the library meanwhile: drop our extra load.
            if (previous == module) FreeLibrary(module);
        }
        info.hmodCur = module;
        if (__pfnDliNotifyHook2) result = __pfnDliNotifyHook2(dliNotePreGetProcAddress, &info);
        if (!result) {
            result = info.dlp.fImportByName
                         ? GetProcAddress(module, info.dlp.szProcName)
                         : GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t(info.dlp.dwOrdinal)));
        }
        if (!result) {
            info.dwLastError = GetLastError();
            if (__pfnDliFailureHook2) result = __pfnDliFailureHook2(dliFailGetProc, &info);
            if (!result) {
                DelayLoadInfo* argument = &info;
                RaiseException(DelayLoadException(ERROR_PROC_NOT_FOUND), 0, 1,
                               reinterpret_cast<ULONG_PTR*>(&argument));
                return nullptr;
            }
        }
        WriteTableEntry(entry, result);
    }
    if (__pfnDliNotifyHook2) {
        info.hmodCur = module;
        info.pfnCur = result;
        __pfnDliNotifyHook2(dliNoteEndProcessing, &info);
    }
    return result;
}

// Binds every import of the library named `dll` (compared without regard to
// case, as the documented helper does).  0x8007007E when the program does not
// delay-import such a library.
extern "C" HRESULT WINAPI __HrLoadAllImportsForDll(LPCSTR dll) {
    const ImgDelayDescr* descriptor = FirstDescriptor();
    const size_t length = dll ? std::strlen(dll) : 0;
    for (; descriptor && descriptor->rvaDLLName; ++descriptor) {
        auto* name = FromReference<LPCSTR>(descriptor, descriptor->rvaDLLName);
        if (std::strlen(name) == length && _memicmp(name, dll, length) == 0) break;
    }
    if (!descriptor || !descriptor->rvaDLLName) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    auto* table = FromReference<FARPROC*>(descriptor, descriptor->rvaIAT);
    const size_t count = CountImports(reinterpret_cast<const IMAGE_THUNK_DATA*>(table));
    for (size_t i = 0; i < count; ++i) __delayLoadHelper2(descriptor, table + i);
    return S_OK;
}

// Unloads a library bound through this helper (its name compared exactly) and
// puts its unbound table back, so that the next call loads it again.  FALSE
// when no such library is loaded.
extern "C" BOOL WINAPI __FUnloadDelayLoadedDLL2(LPCSTR dll) {
    const size_t length = dll ? std::strlen(dll) : 0;
    LockUnloadList();
    UnloadRecord** link = &g_UnloadList;
    for (; *link; link = &(*link)->next) {
        auto* name = FromReference<LPCSTR>((*link)->descriptor, (*link)->descriptor->rvaDLLName);
        if (std::strlen(name) == length && std::memcmp(name, dll, length) == 0) break;
    }
    UnloadRecord* record = *link;
    if (record) *link = record->next;
    UnlockUnloadList();
    if (!record) return FALSE;
    auto* moduleSlot = FromReference<HMODULE*>(record->descriptor, record->descriptor->rvaHmod);
    RestoreTable(*record);
    HMODULE module = *moduleSlot;
    *moduleSlot = nullptr;
    if (module) FreeLibrary(module);
    delete[] record->savedTable;
    delete record;
    return TRUE;
}
