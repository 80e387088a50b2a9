/*
 * Forwards Windows API calls through one replaceable object, so callers pass wide strings and
 * leave the choice of implementation to start-up. StartLayer fills a shared table of function
 * pointers, installs a LayerNT or Layer9x according to the running system, and registers its
 * removal at exit; callers then reach the object through Layer(). Most LayerNT methods pass their
 * arguments straight to the wide API function. The rest go through the table, because their
 * functions may be absent at run time, and they report failure or fall back when a slot is null.
 * The table and the layer pointer are separate state: replacing the layer leaves the resolved
 * addresses in place.
 */
#include "windows/layer.h"

#include <cstdlib>

namespace Windows {

namespace {

// Static storage makes this zero-initialised, so before ResolveEntryPoints runs the table-based
// methods see null slots and take their missing-function branch.
EntryPoints g_entry_points;
// Owning pointer: InitLayer deletes the previous object when it stores a new one. Null means that
// none is installed, and Layer() then creates one.
LayerNT* g_layer = nullptr;

// T is deduced from the slot, so the slot's declared type alone fixes the signature used for later
// calls. Nothing compares it with the real export: a wrong parameter list or calling convention in
// EntryPoints still compiles and breaks at the call.
template <typename T>
void resolve(EntryResolver resolver, const char* module, const char* name, T& slot) {
    // The address is stored even when it is null, so resolving again overwrites a slot found
    // earlier instead of keeping it. The step through void* avoids the warning some compilers give
    // for a direct cast between unlike function pointer types.
    slot = reinterpret_cast<T>(reinterpret_cast<void*>(resolver(module, name)));
}

}  // namespace

// Default resolver. It looks only at modules already mapped into the process and neither loads one
// nor adds a reference, so a DLL that is not loaded gives null just as a missing export does.
FARPROC ResolveFromLoadedModule(const char* module, const char* name) {
    // A name without an extension gets .dll appended by the system, so "shell32" finds
    // shell32.dll.
    HMODULE handle = ::GetModuleHandleA(module);
    return handle ? ::GetProcAddress(handle, name) : nullptr;
}

// Fills the whole table in one pass through a single resolver. A caller can supply its own
// resolver to replace addresses or to simulate missing functions; null selects the lookup in
// loaded modules. Failures are not reported here: they stay as null slots, which the methods test
// when called.
void ResolveEntryPoints(EntryResolver resolver) {
    if (!resolver) resolver = ResolveFromLoadedModule;
    EntryPoints& e = g_entry_points;
    resolve(resolver, "shell32", "SHGetFileInfoW", e.SHGetFileInfoW);
    resolve(resolver, "shell32", "SHGetPathFromIDListW", e.SHGetPathFromIDListW);
    resolve(resolver, "shell32", "Shell_NotifyIconW", e.Shell_NotifyIconW);
    // With the default resolver, these three slots stay null unless version.dll is already loaded
    // at this moment. Loading it later has no effect until the table is resolved again.
    resolve(resolver, "version", "VerQueryValueW", e.VerQueryValueW);
    resolve(resolver, "version", "GetFileVersionInfoSizeW", e.GetFileVersionInfoSizeW);
    resolve(resolver, "version", "GetFileVersionInfoW", e.GetFileVersionInfoW);
    resolve(resolver, "kernel32", "Process32FirstW", e.Process32FirstW);
    resolve(resolver, "kernel32", "Process32NextW", e.Process32NextW);
    resolve(resolver, "kernel32", "Module32FirstW", e.Module32FirstW);
    // The ANSI tool help exports have no A suffix, unlike the slots that hold them.
    // "Process32First" therefore belongs in Process32FirstA, and putting it in the W slot would
    // fill a wide structure with narrow text.
    resolve(resolver, "kernel32", "Process32First", e.Process32FirstA);
    resolve(resolver, "kernel32", "Process32Next", e.Process32NextA);
    resolve(resolver, "kernel32", "Module32First", e.Module32FirstA);
    // These two switches work as a pair, but each slot is resolved and tested by itself.
    resolve(resolver, "kernel32", "Wow64DisableWow64FsRedirection",
            e.Wow64DisableWow64FsRedirection);
    resolve(resolver, "kernel32", "Wow64RevertWow64FsRedirection", e.Wow64RevertWow64FsRedirection);
    resolve(resolver, "kernel32", "GetNativeSystemInfo", e.GetNativeSystemInfo);
    resolve(resolver, "advapi32", "CredWriteW", e.CredWriteW);
    resolve(resolver, "advapi32", "CredReadW", e.CredReadW);
    resolve(resolver, "advapi32", "CredDeleteW", e.CredDeleteW);
    resolve(resolver, "advapi32", "CredFree", e.CredFree);
    resolve(resolver, "advapi32", "CredEnumerateW", e.CredEnumerateW);
    resolve(resolver, "advapi32", "CredMarshalCredentialW", e.CredMarshalCredentialW);
    resolve(resolver, "advapi32", "CredUnmarshalCredentialW", e.CredUnmarshalCredentialW);
    resolve(resolver, "advapi32", "RegDeleteKeyExW", e.RegDeleteKeyExW);
}

// Returns the live table and not a snapshot, so a reference kept by a caller shows the new
// addresses after another ResolveEntryPoints.
const EntryPoints& ResolvedEntryPoints() { return g_entry_points; }

// ---- the process-wide layer ------------------------------------------------

LayerNT* CreateLayer() {
    // GetVersion leaves the top bit clear on the NT family and sets it on Windows 9x, so the
    // unsigned comparison is a test of that bit. Windows 2000 build 2195 gives 0x08930005, which
    // is below 0x80000000 and selects LayerNT. The object comes from new and belongs to the
    // caller, normally by way of InitLayer.
    if (::GetVersion() < 0x80000000u) return new LayerNT;
    return new Layer9x;
}

// Takes ownership of the argument, which must come from new or be null. Do not pass the layer that
// is already installed: it would be deleted while g_layer still pointed to it. References obtained
// earlier from Layer() dangle after this call.
void InitLayer(LayerNT* layer) {
    LayerNT* old = g_layer;
    // The pointer is switched before the old object is deleted, so g_layer does not refer to an
    // object under destruction.
    g_layer = layer;
    // A Layer9x is also deleted through this LayerNT pointer, which requires a virtual destructor
    // in LayerNT. Deleting null does nothing, so the first installation needs no special case.
    delete old;
}

// Creates the layer on first use if none was installed, but does not fill the entry point table.
// Code that gets here without StartLayer or ResolveEntryPoints has working direct forwards, while
// LayerNT's table-based methods act as if their functions were missing.
LayerNT& Layer() {
    if (!g_layer) g_layer = CreateLayer();
    return *g_layer;
}

namespace {
// atexit accepts only a function without parameters, hence this wrapper around InitLayer.
void RemoveLayerAtExit() { InitLayer(nullptr); }
}  // namespace

// A repeated call resolves again, replaces the layer and registers the exit handler once more. The
// additional handler run then finds null and deletes nothing.
void StartLayer() {
    ResolveEntryPoints();
    InitLayer(CreateLayer());
    std::atexit(RemoveLayerAtExit);
}

// ---- LayerNT: the wide forms ---------------------------------------------

LayerNT::~LayerNT() = default;

// In these direct forwards nothing runs after the API call, so its result and the thread's last
// error reach the caller unchanged. Keep it that way when adding code: a later API call could
// overwrite the error before the caller reads it.
ATOM LayerNT::RegisterClassEx(const WNDCLASSEXW* wc) { return ::RegisterClassExW(wc); }
LRESULT LayerNT::DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}
// LONG is 32 bits wide even in a 64-bit build, so this pair suits styles and other 32-bit values
// but cannot carry a pointer there.
LONG LayerNT::GetWindowLong(HWND hwnd, int index) { return ::GetWindowLongW(hwnd, index); }
LONG LayerNT::SetWindowLong(HWND hwnd, int index, LONG value) {
    return ::SetWindowLongW(hwnd, index, value);
}
LRESULT LayerNT::SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::SendMessageW(hwnd, msg, wp, lp);
}
BOOL LayerNT::SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::SendNotifyMessageW(hwnd, msg, wp, lp);
}
BOOL LayerNT::PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return ::PostMessageW(hwnd, msg, wp, lp);
}
HWND LayerNT::CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent,
                                        DLGPROC proc, LPARAM param) {
    return ::CreateDialogIndirectParamW(instance, tmpl, parent, proc, param);
}
// The wide peek and the wide dispatch belong together: both treat character messages as UTF-16, so
// text is not squeezed through the ANSI code page between them.
BOOL LayerNT::PeekMessage(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    return ::PeekMessageW(msg, hwnd, first, last, remove);
}
LRESULT LayerNT::DispatchMessage(const MSG* msg) { return ::DispatchMessageW(msg); }
UINT LayerNT::RegisterClipboardFormat(LPCWSTR name) { return ::RegisterClipboardFormatW(name); }
int LayerNT::GetClipboardFormatName(UINT format, LPWSTR name, int size) {
    return ::GetClipboardFormatNameW(format, name, size);
}
BOOL LayerNT::FindNextFile(HANDLE find, LPWIN32_FIND_DATAW data) {
    return ::FindNextFileW(find, data);
}
HANDLE LayerNT::FindFirstFile(LPCWSTR name, LPWIN32_FIND_DATAW data) {
    return ::FindFirstFileW(name, data);
}
// Sizes for text buffers such as this one count WCHARs, not bytes: for WCHAR buffer[260] pass 260,
// not the 520 that sizeof gives.
DWORD LayerNT::GetCurrentDirectory(DWORD size, LPWSTR buffer) {
    return ::GetCurrentDirectoryW(size, buffer);
}
BOOL LayerNT::SetCurrentDirectory(LPCWSTR path) { return ::SetCurrentDirectoryW(path); }
HANDLE LayerNT::CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                           DWORD disposition, DWORD flags, HANDLE tmpl) {
    return ::CreateFileW(name, access, share, sa, disposition, flags, tmpl);
}
// Whether item really points to text depends on flags; with MF_BITMAP, for instance, it carries a
// bitmap handle. It is passed on without being read, and code added here must not treat it as a
// string unconditionally.
BOOL LayerNT::AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item) {
    return ::AppendMenuW(menu, flags, id, item);
}
BOOL LayerNT::ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item) {
    return ::ModifyMenuW(menu, position, flags, id, item);
}
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is in fact the address of a pointer cast to LPWSTR.
// The system stores its own allocation there, and the caller releases it with LocalFree.
DWORD LayerNT::FormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                             LPWSTR buffer, DWORD size, va_list* args) {
    return ::FormatMessageW(flags, source, id, language, buffer, size, args);
}
DWORD LayerNT::GetTempPath(DWORD size, LPWSTR buffer) { return ::GetTempPathW(size, buffer); }
UINT LayerNT::GetTempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name) {
    return ::GetTempFileNameW(path, prefix, unique, name);
}
DWORD LayerNT::GetLogicalDriveStrings(DWORD size, LPWSTR buffer) {
    return ::GetLogicalDriveStringsW(size, buffer);
}
UINT LayerNT::GetDriveType(LPCWSTR root) { return ::GetDriveTypeW(root); }
UINT LayerNT::GetSystemDirectory(LPWSTR buffer, UINT size) {
    return ::GetSystemDirectoryW(buffer, size);
}
UINT LayerNT::GetWindowsDirectory(LPWSTR buffer, UINT size) {
    return ::GetWindowsDirectoryW(buffer, size);
}
DWORD LayerNT::GetShortPathName(LPCWSTR long_path, LPWSTR short_path, DWORD size) {
    return ::GetShortPathNameW(long_path, short_path, size);
}
BOOL LayerNT::CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
    return ::CreateDirectoryW(path, sa);
}
BOOL LayerNT::RemoveDirectory(LPCWSTR path) { return ::RemoveDirectoryW(path); }
DWORD LayerNT::GetFileAttributes(LPCWSTR path) { return ::GetFileAttributesW(path); }
BOOL LayerNT::SetFileAttributes(LPCWSTR path, DWORD attributes) {
    return ::SetFileAttributesW(path, attributes);
}
BOOL LayerNT::DeleteFile(LPCWSTR path) { return ::DeleteFileW(path); }
BOOL LayerNT::CopyFile(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
    return ::CopyFileW(from, to, fail_if_exists);
}
BOOL LayerNT::MoveFile(LPCWSTR from, LPCWSTR to) { return ::MoveFileW(from, to); }
BOOL LayerNT::MoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
    return ::MoveFileExW(from, to, flags);
}
DWORD LayerNT::GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) {
    return ::GetFullPathNameW(name, size, buffer, file_part);
}
BOOL LayerNT::SetWindowText(HWND hwnd, LPCWSTR text) { return ::SetWindowTextW(hwnd, text); }
void LayerNT::OutputDebugString(LPCWSTR text) { ::OutputDebugStringW(text); }
LONG LayerNT::RegOpenKeyEx(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result) {
    return ::RegOpenKeyExW(key, sub_key, options, sam, result);
}
LONG LayerNT::RegCreateKeyEx(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options,
                             REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                             LPDWORD disposition) {
    return ::RegCreateKeyExW(key, sub_key, reserved, cls, options, sam, sa, result, disposition);
}
LONG LayerNT::RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                           LPDWORD reserved, LPWSTR cls, LPDWORD cls_size, PFILETIME time) {
    return ::RegEnumKeyExW(key, index, name, name_size, reserved, cls, cls_size, time);
}
// Two units meet in this call: name_size counts characters, while data_size counts bytes. Both are
// updated by the call, so a loop over index has to reset them to the buffer capacities before each
// round.
LONG LayerNT::RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                           LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    return ::RegEnumValueW(key, index, name, name_size, reserved, type, data, data_size);
}
// Also the fallback of RegDeleteKeyEx, so a change here affects that method on systems without the
// newer function.
LONG LayerNT::RegDeleteKey(HKEY key, LPCWSTR sub_key) { return ::RegDeleteKeyW(key, sub_key); }
// The size is in bytes and, for string types, includes the terminator: L"abc" stored as REG_SZ is
// 4 WCHARs, so 8 bytes.
LONG LayerNT::RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                            DWORD size) {
    return ::RegSetValueExW(key, name, reserved, type, data, size);
}
LONG LayerNT::RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                              LPDWORD size) {
    return ::RegQueryValueExW(key, name, reserved, type, data, size);
}
LONG LayerNT::RegDeleteValue(HKEY key, LPCWSTR name) { return ::RegDeleteValueW(key, name); }
BOOL LayerNT::SystemParametersInfo(UINT action, UINT param, PVOID data, UINT win_ini) {
    return ::SystemParametersInfoW(action, param, data, win_ini);
}
HFONT LayerNT::CreateFontIndirect(const LOGFONTW* font) { return ::CreateFontIndirectW(font); }
BOOL LayerNT::GetTextMetrics(HDC dc, LPTEXTMETRICW metrics) {
    return ::GetTextMetricsW(dc, metrics);
}
int LayerNT::EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW proc, LPARAM param,
                                DWORD flags) {
    return ::EnumFontFamiliesExW(dc, font, proc, param, flags);
}
DWORD LayerNT::ExpandEnvironmentStrings(LPCWSTR source, LPWSTR buffer, DWORD size) {
    return ::ExpandEnvironmentStringsW(source, buffer, size);
}
BOOL LayerNT::GetOpenFileName(LPOPENFILENAMEW ofn) { return ::GetOpenFileNameW(ofn); }
BOOL LayerNT::GetSaveFileName(LPOPENFILENAMEW ofn) { return ::GetSaveFileNameW(ofn); }
SHORT LayerNT::VkKeyScan(WCHAR ch) { return ::VkKeyScanW(ch); }
SHORT LayerNT::VkKeyScanEx(WCHAR ch, HKL layout) { return ::VkKeyScanExW(ch, layout); }
BOOL LayerNT::WinHelp(HWND hwnd, LPCWSTR file, UINT command, ULONG_PTR data) {
    return ::WinHelpW(hwnd, file, command, data);
}
HMODULE LayerNT::LoadLibrary(LPCWSTR name) { return ::LoadLibraryW(name); }
HMODULE LayerNT::LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) {
    return ::LoadLibraryExW(name, file, flags);
}
// CreateProcessW may write into command_line, and no copy is made here, so the caller must supply
// a writable buffer and not a string literal.
BOOL LayerNT::CreateProcess(LPCWSTR application, LPWSTR command_line,
                            LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                            BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                            LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    return ::CreateProcessW(application, command_line, process_sa, thread_sa, inherit, flags,
                            environment, directory, startup, info);
}
void LayerNT::GetStartupInfo(LPSTARTUPINFOW startup) { ::GetStartupInfoW(startup); }
BOOL LayerNT::GetUserName(LPWSTR buffer, LPDWORD size) { return ::GetUserNameW(buffer, size); }
BOOL LayerNT::GetComputerName(LPWSTR buffer, LPDWORD size) {
    return ::GetComputerNameW(buffer, size);
}
BOOL LayerNT::SetComputerName(LPCWSTR name) { return ::SetComputerNameW(name); }
DWORD LayerNT::GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
    return ::GetModuleFileNameW(module, buffer, size);
}
int LayerNT::GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR buffer, int size) {
    return ::GetLocaleInfoW(locale, type, buffer, size);
}
int LayerNT::GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                           LPWSTR buffer, int size) {
    return ::GetTimeFormatW(locale, flags, time, format, buffer, size);
}
int LayerNT::GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                           LPWSTR buffer, int size) {
    return ::GetDateFormatW(locale, flags, date, format, buffer, size);
}
int LayerNT::GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format,
                             LPWSTR buffer, int size) {
    return ::GetNumberFormatW(locale, flags, value, format, buffer, size);
}
// The returned HINSTANCE is not a real module handle but a status number: values above 32 mean
// success. ShellExecuteEx differs by returning a BOOL.
HINSTANCE LayerNT::ShellExecute(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                LPCWSTR directory, INT show) {
    return ::ShellExecuteW(hwnd, operation, file, parameters, directory, show);
}
BOOL LayerNT::ShellExecuteEx(SHELLEXECUTEINFOW* info) { return ::ShellExecuteExW(info); }

// The entry points resolved at start-up: a missing one answers with the
// function's own failure result and ERROR_PROC_NOT_FOUND.
DWORD_PTR LayerNT::SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size,
                                 UINT flags) {
    // The slot is read on each call and not cached, so a new resolution takes effect at once. On
    // the missing branch info is not written, and the caller must check the result before using
    // it.
    if (!g_entry_points.SHGetFileInfoW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    return g_entry_points.SHGetFileInfoW(path, attributes, info, size, flags);
}
BOOL LayerNT::SHGetPathFromIDList(LPCITEMIDLIST list, LPWSTR path) {
    if (!g_entry_points.SHGetPathFromIDListW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.SHGetPathFromIDListW(list, path);
}
BOOL LayerNT::Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) {
    if (!g_entry_points.Shell_NotifyIconW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.Shell_NotifyIconW(message, data);
}
// Only the W slot is consulted: if it is null the call fails, even when the ANSI slot was
// resolved. Process32Next tests its own slot in the same way.
BOOL LayerNT::Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    if (!g_entry_points.Process32FirstW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.Process32FirstW(snapshot, entry);
}
BOOL LayerNT::Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) {
    if (!g_entry_points.Process32NextW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.Process32NextW(snapshot, entry);
}
BOOL LayerNT::Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) {
    if (!g_entry_points.Module32FirstW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.Module32FirstW(snapshot, entry);
}
DWORD LayerNT::GetFileVersionInfoSize(LPCWSTR name, LPDWORD handle) {
    // Zero is also the API's own failure value, so a caller that stops on a zero size handles a
    // missing function without another check.
    if (!g_entry_points.GetFileVersionInfoSizeW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return 0;
    }
    return g_entry_points.GetFileVersionInfoSizeW(name, handle);
}
BOOL LayerNT::GetFileVersionInfo(LPCWSTR name, DWORD handle, DWORD size, LPVOID data) {
    if (!g_entry_points.GetFileVersionInfoW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.GetFileVersionInfoW(name, handle, size, data);
}
// On success, buffer points into block and not to a separate allocation, so block must outlive
// each use of the result. On the missing branch buffer and length keep their old values.
BOOL LayerNT::VerQueryValue(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
    if (!g_entry_points.VerQueryValueW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.VerQueryValueW(block, sub_block, buffer, length);
}
BOOL LayerNT::CredWrite(PCREDENTIALW credential, DWORD flags) {
    if (!g_entry_points.CredWriteW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredWriteW(credential, flags);
}
// On success the system allocates the credential, and the caller releases it through CredFree. On
// the missing branch the pointer is not set, so it must not be freed unless the caller initialised
// it.
BOOL LayerNT::CredRead(LPCWSTR target, DWORD type, DWORD flags, PCREDENTIALW* credential) {
    if (!g_entry_points.CredReadW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredReadW(target, type, flags, credential);
}
BOOL LayerNT::CredDelete(LPCWSTR target, DWORD type, DWORD flags) {
    if (!g_entry_points.CredDeleteW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredDeleteW(target, type, flags);
}
void LayerNT::CredFree(PVOID buffer) {
    // Has no result to report failure with, so a missing function makes this a silent no-op that
    // also leaves the last error alone.
    if (g_entry_points.CredFree) g_entry_points.CredFree(buffer);
}
// The array and the credentials it points to form one allocation: a single CredFree on the array
// releases them all, and the elements must not be freed one by one.
BOOL LayerNT::CredEnumerate(LPCWSTR filter, DWORD flags, DWORD* count,
                            PCREDENTIALW** credentials) {
    if (!g_entry_points.CredEnumerateW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredEnumerateW(filter, flags, count, credentials);
}
// The marshaled string is allocated by the system as well and goes back through CredFree, as does
// the structure CredUnmarshalCredential returns.
BOOL LayerNT::CredMarshalCredential(CRED_MARSHAL_TYPE type, PVOID credential, LPWSTR* marshaled) {
    if (!g_entry_points.CredMarshalCredentialW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredMarshalCredentialW(type, credential, marshaled);
}
BOOL LayerNT::CredUnmarshalCredential(LPCWSTR marshaled, PCRED_MARSHAL_TYPE type,
                                      PVOID* credential) {
    if (!g_entry_points.CredUnmarshalCredentialW) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return g_entry_points.CredUnmarshalCredentialW(marshaled, type, credential);
}

// The void pointer hides the element type from the compiler: buffer must hold UTF-16 text and
// count is in WCHARs, so L"hello" is written with 5, not 10.
BOOL LayerNT::WriteConsole(HANDLE console, const VOID* buffer, DWORD count, LPDWORD written,
                           LPVOID reserved) {
    return ::WriteConsoleW(console, buffer, count, written, reserved);
}
DWORD LayerNT::GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) {
    return ::GetEnvironmentVariableW(name, buffer, size);
}
BOOL LayerNT::SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) {
    return ::SetEnvironmentVariableW(name, value);
}

// Fallbacks: without the view-aware deletion the key is deleted in the
// default view; without the redirection switches the call fails and the
// argument is left alone; without the native information the emulated one.
LONG LayerNT::RegDeleteKeyEx(HKEY key, LPCWSTR sub_key, REGSAM view, DWORD reserved) {
    // The fallback drops view and reserved, so a request for KEY_WOW64_32KEY has no effect there.
    // Both branches return a registry status code, where ERROR_SUCCESS is 0, and callers test them
    // alike.
    if (!g_entry_points.RegDeleteKeyExW) return RegDeleteKey(key, sub_key);
    return g_entry_points.RegDeleteKeyExW(key, sub_key, view, reserved);
}
BOOL LayerNT::Wow64DisableWow64FsRedirection(PVOID* old_value) {
    // Unlike the credential and shell methods, this branch does not set the last error, so
    // GetLastError would give an older value. Pass old_value to the revert call only after TRUE,
    // since FALSE leaves it without a saved state.
    if (!g_entry_points.Wow64DisableWow64FsRedirection) return FALSE;
    return g_entry_points.Wow64DisableWow64FsRedirection(old_value);
}
BOOL LayerNT::Wow64RevertWow64FsRedirection(PVOID old_value) {
    if (!g_entry_points.Wow64RevertWow64FsRedirection) return FALSE;
    return g_entry_points.Wow64RevertWow64FsRedirection(old_value);
}
void LayerNT::GetNativeSystemInfo(LPSYSTEM_INFO info) {
    // The method returns void, so a caller cannot tell which source was used; both branches
    // therefore hand info to a function that fills the same structure.
    if (!g_entry_points.GetNativeSystemInfo) {
        ::GetSystemInfo(info);
        return;
    }
    g_entry_points.GetNativeSystemInfo(info);
}

}  // namespace Windows
