#include "delay_load/raw_disk_loader.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/sync.h"
#include "config/resource_stream.h"
#include "delay_load/delay_load_controller.h"
#include "windows/layer.h"

namespace Windows {
namespace {

// Process-wide state.  The loader object and the folder text are used on the
// main thread only; the hook count and the saved hooks under the lock, since
// the hooks may run on any thread.
DelayLoadedLibrary* g_CurrentLibrary = nullptr;
std::u16string g_TempFolder;
Common::CriticalSection g_LoaderLock;
uint32_t g_HookCount = 0;
PfnDliHook g_SavedNotifyHook = nullptr;
PfnDliHook g_SavedFailureHook = nullptr;

bool IsNineX() { return (GetVersion() & 0x80000000u) != 0; }

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The framework's fast conversion: each byte one unit and back, the low byte
// of each unit.
std::u16string Widen(const char* text) {
    std::u16string wide;
    for (; text && *text; ++text) wide += char16_t(static_cast<unsigned char>(*text));
    return wide;
}

std::string Narrow(const std::u16string& text) {
    std::string narrow;
    for (char16_t unit : text) narrow += char(unit & 0xFF);
    return narrow;
}

// The descriptor name of the program's delay imports that equals `name`
// without regard to case, or `name` itself.
std::u16string ImportSpelling(const std::u16string& name) {
    const unsigned char* base = ImageBaseAddress();
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT) return name;
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    if (entry.VirtualAddress == 0 || entry.Size == 0) return name;
    const std::string wanted = Narrow(name);
    for (auto* d = reinterpret_cast<const ImgDelayDescr*>(base + entry.VirtualAddress); d->rvaDLLName; ++d) {
        const char* spelling = (d->grAttrs & dlattrRva) ? reinterpret_cast<const char*>(base + d->rvaDLLName)
                                                        : reinterpret_cast<const char*>(uintptr_t(d->rvaDLLName));
        if (std::strlen(spelling) == wanted.size() && _memicmp(spelling, wanted.data(), wanted.size()) == 0)
            return Widen(spelling);
    }
    return name;
}

// Makes `folder` (ending with '\') and its missing parents.
DWORD CreateFolderChain(const std::u16string& folder) {
    std::u16string path = folder;
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    if (Layer().CreateDirectory(W(path), nullptr)) return 0;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return 0;
    if (error != ERROR_PATH_NOT_FOUND) return error;
    const size_t cut = path.rfind(u'\\');
    if (cut == std::u16string::npos || cut == 0) return error;
    const DWORD parent = CreateFolderChain(path.substr(0, cut + 1));
    if (parent) return parent;
    if (Layer().CreateDirectory(W(path), nullptr)) return 0;
    error = GetLastError();
    return error == ERROR_ALREADY_EXISTS ? 0 : error;
}

// Removes a file (or folder) at once or, failing that, at the next restart.
bool RemoveNowOrAtRestart(const std::u16string& path, bool folder) {
    if (folder ? Layer().RemoveDirectory(W(path)) : Layer().DeleteFile(W(path))) return true;
    return Layer().MoveFileEx(W(path), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

DWORD CopyMember(const std::u16string& name, const std::u16string& target) {
    std::unique_ptr<sized_input_file> member(open_resource_stream(name));
    if (!member) return ERROR_FILE_NOT_FOUND;
    const uint64_t size = member->failed() ? UINT64_MAX : member->size();
    if (size == UINT64_MAX) return ERROR_READ_FAULT;
    if (size > 0x7FFFFFFF) return ERROR_NOT_ENOUGH_MEMORY;
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[size_t(size) + 1]);
    if (!data) return ERROR_NOT_ENOUGH_MEMORY;
    uint32_t done = 0;
    member->read(data.get(), uint32_t(size), &done);
    if (member->failed() || done != size) return ERROR_READ_FAULT;
    HANDLE file = Layer().CreateFile(W(target), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
    if (file == INVALID_HANDLE_VALUE) return ERROR_PATH_NOT_FOUND;
    DWORD written = 0;
    const bool ok = WriteFile(file, data.get(), DWORD(size), &written, nullptr) && written == size;
    CloseHandle(file);
    return ok ? 0 : ERROR_WRITE_FAULT;
}

}  // namespace

const std::u16string& LoaderTempFolder() { return g_TempFolder; }
DelayLoadedLibrary* CurrentSnapshotLibrary() { return g_CurrentLibrary; }

DWORD CreateLoaderTempFolder() {
    if (!g_TempFolder.empty()) return 0;
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = Layer().GetTempPath(MAX_PATH, temp);
    if (length == 0 || length > MAX_PATH) return GetLastError();
    wchar_t tick[16];
    wsprintfW(tick, L"%X", GetTickCount());
    std::u16string folder(reinterpret_cast<const char16_t*>(temp), length);
    if (folder.back() != u'\\') folder += u'\\';
    folder += u"dl";
    folder += reinterpret_cast<const char16_t*>(tick);
    folder += u'\\';
    // The text stays set even when the folder cannot be made: later copies
    // of the process then fail on their files.
    g_TempFolder = folder;
    return CreateFolderChain(folder);
}

DelayLoadedLibrary::DelayLoadedLibrary(std::vector<std::u16string> names) : names_(std::move(names)) {
    {
        Common::CriticalSectionLock lock(g_LoaderLock);
        if (g_HookCount == 0) {
            g_SavedNotifyHook = __pfnDliNotifyHook2;
            g_SavedFailureHook = __pfnDliFailureHook2;
            __pfnDliNotifyHook2 = LoaderNotifyHook;
            __pfnDliFailureHook2 = LoaderFailureHook;
        }
        ++g_HookCount;
    }
    if (!names_.empty()) names_[0] = ImportSpelling(names_[0]);
}

DelayLoadedLibrary::~DelayLoadedLibrary() {
    // Nothing to report from a destructor; UnloadSnapshotLibrary reports
    // the result of its own clean-up run.
    UnloadAndClean();
    Common::CriticalSectionLock lock(g_LoaderLock);
    if (--g_HookCount == 0) {
        __pfnDliNotifyHook2 = g_SavedNotifyHook;
        __pfnDliFailureHook2 = g_SavedFailureHook;
        g_SavedNotifyHook = nullptr;
        g_SavedFailureHook = nullptr;
    }
}

DWORD DelayLoadedLibrary::Load(uint32_t flags) {
    DWORD result = 0;
    if (flags & kLoadCopyFirst) {
        result = CopyToTemp();
        if (result == 0) result = LoadImports();
    } else {
        result = LoadImports();
    }
    if (result == 0) return 0;
    if (!(flags & kLoadCopyOnFailure) || (flags & kLoadCopyFirst)) return result;
    // The first load failed: unload whatever half-loaded, retry from a copy.
    Unload();
    result = CopyToTemp();
    if (result == 0 && (flags & kLoadFromTempFolder)) {
        if (!Layer().SetCurrentDirectory(W(g_TempFolder))) result = GetLastError();
    }
    return result == 0 ? LoadImports() : result;
}

DWORD DelayLoadedLibrary::LoadImports() {
    if (names_.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    const std::string name = Narrow(names_[0]);
    try {
        return DWORD(__HrLoadAllImportsForDll(name.c_str()));
    } catch (const delay_load_failed&) {
        return ERROR_FILE_NOT_FOUND;
    }
}

DWORD DelayLoadedLibrary::Unload() {
    if (names_.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    const std::string name = Narrow(names_[0]);
    if (__FUnloadDelayLoadedDLL2(name.c_str())) return 0;
    return GetLastError();
}

DWORD DelayLoadedLibrary::CopyToTemp() {
    const DWORD folder = CreateLoaderTempFolder();
    if (folder) return folder;
    for (const std::u16string& name : names_) {
        const DWORD result = CopyMember(name, g_TempFolder + name);
        if (result) return result;   // files already copied stay
    }
    return 0;
}

DWORD DelayLoadedLibrary::UnloadAndClean() {
    const DWORD unloaded = Unload();
    if (unloaded) return unloaded;
    if (g_TempFolder.empty()) return 0;
    for (const std::u16string& name : names_) {
        if (!RemoveNowOrAtRestart(g_TempFolder + name, false)) {
            // A failure that leaves no error code ends the file loop only.
            const DWORD error = GetLastError();
            if (error) return error;
            break;
        }
    }
    std::u16string folder = g_TempFolder;
    folder.pop_back();
    if (!RemoveNowOrAtRestart(folder, true)) return GetLastError();
    g_TempFolder.clear();
    return 0;
}

FARPROC WINAPI LoaderNotifyHook(unsigned code, PDelayLoadInfo info) {
    if (code != dliNotePreLoadLibrary) return nullptr;
    const std::u16string name = DelayLoadLibraryName(info);
    // A confined library is never loaded by its bare name, which Windows
    // would look for in the program's folder and the current folder too; the
    // controller loads it from its own folder.
    const bool bareNameRefused = g_TempFolder.empty() && GetDelayLoadController().IsConfined(name);
    if (!bareNameRefused) {
        const std::u16string path = g_TempFolder + name;
        HMODULE module = Layer().LoadLibraryEx(W(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module) return reinterpret_cast<FARPROC>(module);
    }
    PfnDliHook saved = nullptr;
    {
        Common::CriticalSectionLock lock(g_LoaderLock);
        saved = g_SavedNotifyHook;
    }
    if (saved && saved != LoaderNotifyHook) return saved(code, info);
    throw delay_load_failed{};
}

FARPROC WINAPI LoaderFailureHook(unsigned code, PDelayLoadInfo info) {
    PfnDliHook saved = nullptr;
    {
        Common::CriticalSectionLock lock(g_LoaderLock);
        saved = g_SavedFailureHook;
    }
    if (saved && saved != LoaderFailureHook) return saved(code, info);
    throw delay_load_failed{};
}

DWORD LoadSnapshotLibrary(uint32_t flags) {
    if (g_CurrentLibrary) return 0;
    std::vector<std::u16string> names{u"frzcore.dll"};
    if (IsNineX()) names.push_back(u"frzman.vxd");
    g_CurrentLibrary = new (std::nothrow) DelayLoadedLibrary(std::move(names));
    if (!g_CurrentLibrary) return ERROR_NOT_ENOUGH_MEMORY;
    return g_CurrentLibrary->Load(IsNineX() ? flags | kLoadFromTempFolder : flags);
}

DWORD UnloadSnapshotLibrary() {
    if (!g_CurrentLibrary) return 0;
    const DWORD result = g_CurrentLibrary->UnloadAndClean();
    delete g_CurrentLibrary;
    g_CurrentLibrary = nullptr;
    return result;
}

}  // namespace Windows
