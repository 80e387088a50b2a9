/*
 * Answers the delay-load helper's two hooks from one map of import names to paths. Registration
 * fills the map, with paths read from the registry or with the computed path of the raw-disk
 * library. The notify hook looks a name up just before the helper loads it, and the failure hook
 * looks it up again to name the path in the error it throws. A path therefore has to be registered
 * before the first call into its library, because the helper does not ask again while the library
 * stays loaded.
 */
#include "delay_load/delay_load_controller.h"

#include <shlobj.h>

#include <string>

#include "common/catalog_entries.h"
#include "common/delay_load_error.h"
#include "common/error.h"
#include "common/message_catalog.h"
#include "windows/layer.h"
#include "windows/registry_location.h"
#include "winsys/wow64.h"

#define WZT_SOURCE_ID 0x00C01701

namespace Windows {
namespace {

std::wstring AsWide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::u16string AsU16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// Borrows the buffer of `text`, so the pointer is good only while that string lives unchanged.
const wchar_t* AsWideChars(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The settings key, fetched once; null when the branding has none.
const char16_t* SettingsKey() {
    // A null answer is kept as well, so without a key every later settings lookup fails at once.
    static const char16_t* key = GetBrandingString("reg_common_components");
    return key;
}

HMODULE LoadFromPath(const std::u16string& path) {
    // The library's own dependencies are looked for in its folder.
    return Layer().LoadLibraryEx(AsWideChars(path), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

std::u16string SystemFolderPath(const std::u16string& name) {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    // On success the length excludes the terminator; a buffer that is too small gives the size
    // needed instead, with nothing usable in the buffer. The empty result tells the notify hook to
    // skip this attempt.
    if (length == 0 || length >= MAX_PATH) return std::u16string();
    std::u16string path = AsU16(std::wstring(buffer, length));
    if (path.back() != u'\\') path += u'\\';
    return path + name;
}

[[noreturn]] void RaiseLibraryError(const std::u16string& path, DWORD cause) {
    Common::Error error(Common::MakeDelayLoadLibraryError(WZT_SITE(1), Common::kErrorDelayLoadLibrary, path.c_str()));
    error.AddWin32Cause(int32_t(cause));
    throw error;
}

}  // namespace

std::u16string DelayLoadLibraryName(const DelayLoadInfo* info) {
    std::u16string name;
    if (!info || !info->szDll) return name;
    // Going through unsigned char stops sign extension: byte 0xE9 becomes unit 0x00E9, not 0xFFE9.
    for (const char* p = info->szDll; *p; ++p) name += char16_t(static_cast<unsigned char>(*p));
    return name;
}

// Overwrites both hook pointers without saving them. The controller must exist before a loader
// object saves and replaces them; built later, it would push the loader's hooks out of the chain.
DelayLoadControllerImpl::DelayLoadControllerImpl() {
    __pfnDliNotifyHook2 = DelayLoadNotifyHook;
    __pfnDliFailureHook2 = DelayLoadFailureHook;
}

// The hooks stay set: a library first used after this point finds no path
// and is searched for by name.
DelayLoadControllerImpl::~DelayLoadControllerImpl() { libraries_.clear(); }

bool DelayLoadControllerImpl::RegisterFromSettings(const std::u16string& name) {
    const char16_t* key = SettingsKey();
    if (!key) return false;
    const Common::RegistryLocation settings(HKEY_LOCAL_MACHINE);
    const std::wstring keyPath(reinterpret_cast<const wchar_t*>(key));
    if (!settings.KeyExists(keyPath, 0, true)) return false;
    // The empty default makes a missing value and an empty one end alike, with nothing registered.
    const std::wstring path = settings.ReadExpandedString(keyPath, AsWide(name), std::wstring());
    if (path.empty()) return false;
    Register(name, AsU16(path), nullptr);
    return true;
}

// For a known name only the path changes. The confined flag stays, so a path from the settings
// cannot lift a confinement.
void DelayLoadControllerImpl::Register(const std::u16string& name, const std::u16string& path, bool* isNew) {
    auto found = libraries_.find(name);
    if (isNew) *isNew = found == libraries_.end();
    if (found == libraries_.end())
        libraries_.emplace(name, Entry{path, false});
    else
        found->second.path = path;
}

// Replaces the whole entry. An empty path is still a registration: FindPath then returns a pointer
// to an empty string, not null.
void DelayLoadControllerImpl::RegisterConfined(const std::u16string& name, const std::u16string& path) {
    libraries_[name] = Entry{path, true};
}

bool DelayLoadControllerImpl::IsConfined(const std::u16string& name) const {
    auto found = libraries_.find(name);
    return found != libraries_.end() && found->second.confined;
}

// The pointer leads into the map. Adding other names leaves it valid, but registering the same
// name again changes the text behind it.
const std::u16string* DelayLoadControllerImpl::FindPath(const std::u16string& name) const {
    auto found = libraries_.find(name);
    return found == libraries_.end() ? nullptr : &found->second.path;
}

void DelayLoadControllerImpl::UnloadAll() {
    for (const auto& library : libraries_) {
        // Keeping the low byte reverses DelayLoadLibraryName, giving the helper the import name's
        // own bytes to compare.
        std::string narrow;
        for (char16_t unit : library.first) narrow += char(unit & 0xFF);
        // Libraries the helper never loaded report FALSE; nothing to do then.
        __FUnloadDelayLoadedDLL2(narrow.c_str());
    }
}

DelayLoadController& GetDelayLoadController() {
    static DelayLoadControllerImpl controller;
    return controller;
}

// A null return lets the helper carry on by itself; any other value is taken as the handle of the
// loaded library.
FARPROC WINAPI DelayLoadNotifyHook(unsigned code, PDelayLoadInfo info) {
    if (code != dliNotePreLoadLibrary) return nullptr;
    DelayLoadController& controller = GetDelayLoadController();
    const std::u16string name = DelayLoadLibraryName(info);
    const std::u16string* path = controller.FindPath(name);
    if (!path) return nullptr;
    HMODULE module = path->empty() ? nullptr : LoadFromPath(*path);
    if (module || !controller.IsConfined(name)) return reinterpret_cast<FARPROC>(module);
    // A confined library that is not in its folder: the system folder, and
    // never the search by name that the helper would fall back to.
    const DWORD registeredError = path->empty() ? ERROR_MOD_NOT_FOUND : GetLastError();
    const std::u16string systemPath = SystemFolderPath(name);
    module = systemPath.empty() ? nullptr : LoadFromPath(systemPath);
    // Reports the registered path with the error of the first attempt, saved before the second
    // could overwrite it. With an empty path the cause is ERROR_MOD_NOT_FOUND.
    if (!module) RaiseLibraryError(*path, registeredError);
    return reinterpret_cast<FARPROC>(module);
}

FARPROC WINAPI DelayLoadFailureHook(unsigned code, PDelayLoadInfo info) {
    const std::u16string name = DelayLoadLibraryName(info);
    const std::u16string* registered = GetDelayLoadController().FindPath(name);
    const std::u16string path = registered ? *registered : std::u16string();
    const DWORD cause = info ? info->dwLastError : 0;
    if (code == dliFailLoadLib) RaiseLibraryError(path, cause);
    if (code != dliFailGetProc) return nullptr;
    Common::Error error;
    // A null record takes this branch with an empty function name, so the ordinal branch can read
    // `info` freely.
    if (!info || info->dlp.fImportByName) {
        const char* function = info && info->dlp.szProcName ? info->dlp.szProcName : "";
        error = Common::Error(Common::MakeDelayLoadFunctionError(WZT_SITE(2), Common::kErrorDelayLoadFunction,
                                                                 path.c_str(), function));
    } else {
        error = Common::Error(Common::MakeDelayLoadOrdinalError(WZT_SITE(3), Common::kErrorDelayLoadOrdinal,
                                                                path.c_str(), info->dlp.dwOrdinal));
    }
    error.AddWin32Cause(int32_t(cause));
    throw error;
}

void RegisterLibrariesFromSettings(const char16_t* list) {
    std::u16string name;
    for (const char16_t* p = list; p && *p; ++p) {
        if (*p != u',') {
            name += *p;
            continue;
        }
        // The start-up caller does not look at the result.
        GetDelayLoadController().RegisterFromSettings(name + u".dll");
        name.clear();
    }
    // The last name has no comma after it: "a,b" registers a.dll in the loop and b.dll here. A
    // null list or a trailing comma leaves nothing to do.
    if (!name.empty()) GetDelayLoadController().RegisterFromSettings(name + u".dll");
}

std::u16string ProductRawDiskFolder() {
    wchar_t common[MAX_PATH] = {};
    // The folder the product's 32-bit installer used: the "(x86)" common
    // files on 64-bit Windows, as the tool's own steps see them.
    if (FAILED(SHGetFolderPathW(nullptr, Tool::Wow64FolderId(CSIDL_PROGRAM_FILES_COMMON), nullptr,
                                SHGFP_TYPE_CURRENT, common)))
        return std::u16string();
    std::u16string folder = AsU16(common);
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    // Without a brand name its folder level is left out, and FrzCore sits directly under the
    // common files.
    const char16_t* brand = Common::MessageText(Common::kMsgBrandName);
    if (brand && *brand) folder += std::u16string(brand) + u"\\";
    return folder + u"FrzCore";
}

void RegisterRawDiskLibrary() {
    const std::u16string folder = ProductRawDiskFolder();
    // An empty folder is passed on as an empty path, which sends the notify hook straight to the
    // system folder.
    GetDelayLoadController().RegisterConfined(u"frzcore.dll", folder.empty() ? folder : folder + u"\\frzcore.dll");
}

}  // namespace Windows
