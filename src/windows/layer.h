// The Windows adaptation layer.
//
// Every Windows function that exists in a wide and a narrow form is called
// through one process-wide layer object, always with wide text.  On the NT
// family `LayerNT` calls the wide forms; on the 9x family `Layer9x` converts
// texts and text-bearing records to the narrow forms and back.  The layer
// also carries the functions that not every Windows version exports; they
// are resolved once at start-up and some have fallbacks.
//
// Each operation returns exactly what the Windows function returns and
// leaves the thread's last error as that function set it.
#pragma once

#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wincred.h>

#include <cstddef>
#include <memory>

namespace Windows {

// ---- entry points resolved at start-up -------------------------------------

using PFN_SHGetFileInfoW = DWORD_PTR(WINAPI*)(LPCWSTR, DWORD, SHFILEINFOW*, UINT, UINT);
using PFN_SHGetPathFromIDListW = BOOL(WINAPI*)(LPCITEMIDLIST, LPWSTR);
using PFN_Shell_NotifyIconW = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
using PFN_VerQueryValueW = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
using PFN_GetFileVersionInfoSizeW = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
using PFN_GetFileVersionInfoW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
using PFN_Process32W = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);
using PFN_Module32W = BOOL(WINAPI*)(HANDLE, LPMODULEENTRY32W);
using PFN_Process32A = BOOL(WINAPI*)(HANDLE, tagPROCESSENTRY32*);   // the narrow record
using PFN_Module32A = BOOL(WINAPI*)(HANDLE, tagMODULEENTRY32*);
using PFN_Wow64DisableWow64FsRedirection = BOOL(WINAPI*)(PVOID*);
using PFN_Wow64RevertWow64FsRedirection = BOOL(WINAPI*)(PVOID);
using PFN_GetNativeSystemInfo = VOID(WINAPI*)(LPSYSTEM_INFO);
using PFN_CredWriteW = BOOL(WINAPI*)(PCREDENTIALW, DWORD);
using PFN_CredReadW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, PCREDENTIALW*);
using PFN_CredDeleteW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD);
using PFN_CredFree = VOID(WINAPI*)(PVOID);
using PFN_CredEnumerateW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD*, PCREDENTIALW**);
using PFN_CredMarshalCredentialW = BOOL(WINAPI*)(CRED_MARSHAL_TYPE, PVOID, LPWSTR*);
using PFN_CredUnmarshalCredentialW = BOOL(WINAPI*)(LPCWSTR, PCRED_MARSHAL_TYPE, PVOID*);
using PFN_RegDeleteKeyExW = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);

// One pointer per optional entry point; null when the system lacks it.
struct EntryPoints {
    // Looking these functions up at run time makes a missing one a null pointer here rather than
    // an import that keeps the program from loading.
    PFN_SHGetFileInfoW SHGetFileInfoW;
    PFN_SHGetPathFromIDListW SHGetPathFromIDListW;
    PFN_Shell_NotifyIconW Shell_NotifyIconW;
    PFN_VerQueryValueW VerQueryValueW;
    PFN_GetFileVersionInfoSizeW GetFileVersionInfoSizeW;
    PFN_GetFileVersionInfoW GetFileVersionInfoW;
    PFN_Process32W Process32FirstW;
    PFN_Process32W Process32NextW;
    // The table has no pointer for a next module, and LayerNT has no method for one, so only the
    // first module of a snapshot is reachable here.
    PFN_Module32W Module32FirstW;
    // The narrow toolhelp functions (exported without a suffix).
    PFN_Process32A Process32FirstA;
    // The record is spelled tagPROCESSENTRY32 in the pointer type because PROCESSENTRY32 is a
    // macro for the wide record in a UNICODE build.
    PFN_Process32A Process32NextA;
    PFN_Module32A Module32FirstA;
    PFN_Wow64DisableWow64FsRedirection Wow64DisableWow64FsRedirection;
    PFN_Wow64RevertWow64FsRedirection Wow64RevertWow64FsRedirection;
    PFN_GetNativeSystemInfo GetNativeSystemInfo;
    // Older NT systems lack the Cred group, so running on LayerNT does not prove that these
    // pointers are set.
    PFN_CredWriteW CredWriteW;
    PFN_CredReadW CredReadW;
    PFN_CredDeleteW CredDeleteW;
    PFN_CredFree CredFree;
    PFN_CredEnumerateW CredEnumerateW;
    PFN_CredMarshalCredentialW CredMarshalCredentialW;
    PFN_CredUnmarshalCredentialW CredUnmarshalCredentialW;
    // Unlike RegDeleteKeyW it takes an access mask that picks the 32-bit or 64-bit registry view.
    PFN_RegDeleteKeyExW RegDeleteKeyExW;
};

// Looks an entry point up in an already loaded module ("shell32",
// "version", "kernel32", "advapi32"); null when it is missing.
using EntryResolver = FARPROC (*)(const char* module, const char* name);

// The resolver of a running process: GetModuleHandleA and GetProcAddress.
FARPROC ResolveFromLoadedModule(const char* module, const char* name);

// Resolves every optional entry point with `resolver` (null: the default)
// into the process-wide table.  Runs during start-up, before the layer is
// chosen; tests call it again to imitate another system.
void ResolveEntryPoints(EntryResolver resolver = nullptr);
// Read it after ResolveEntryPoints has run. A pointer copied out of the table keeps its old value
// if the table is resolved again.
const EntryPoints& ResolvedEntryPoints();

// ---- the layer ---------------------------------------------------------------

class LayerNT {
public:
    // Virtual because InitLayer deletes the earlier layer through a LayerNT pointer, and that
    // object may be a Layer9x.
    virtual ~LayerNT();
    // The Windows headers define most of these names as macros, so in a UNICODE build this method
    // is really called RegisterClassExW. Files that include this header need the same UNICODE
    // setting, or their calls name methods that the layer does not define.
    virtual ATOM RegisterClassEx(const WNDCLASSEXW* wc);
    // A window's class fixes the text form its messages arrive in, so a class registered through
    // the layer belongs with this default procedure; mixing the forms garbles texts such as the
    // one in WM_SETTEXT.
    virtual LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    virtual LONG GetWindowLong(HWND hwnd, int index);
    // LONG has 32 bits in a 64-bit build too, so a pointer does not fit. A result of 0 can also be
    // the previous value: call SetLastError(0) first and check GetLastError to tell failure apart.
    virtual LONG SetWindowLong(HWND hwnd, int index, LONG value);
    // Some messages carry text behind wp or lp, WM_SETTEXT for one, so a converting layer must
    // look at msg before it can treat the parameters.
    virtual LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    virtual BOOL SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // Returns before the message is handled, so lp must not point to a local buffer.
    virtual BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // The template is one packed block with its texts inside and its items aligned to four bytes,
    // so a text of another length moves everything behind it.
    virtual HWND CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent,
                                           DLGPROC proc, LPARAM param);
    // Fetch and dispatch through the same layer: the character code in WM_CHAR depends on the form
    // of the call that fetched it.
    virtual BOOL PeekMessage(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove);
    virtual LRESULT DispatchMessage(const MSG* msg);
    virtual UINT RegisterClipboardFormat(LPCWSTR name);
    virtual int GetClipboardFormatName(UINT format, LPWSTR name, int size);
    // FALSE means the end as well as failure, and only the last error, ERROR_NO_MORE_FILES at the
    // end, separates them.
    virtual BOOL FindNextFile(HANDLE find, LPWIN32_FIND_DATAW data);
    // Failure is INVALID_HANDLE_VALUE, not null. FindClose takes no text, so the layer has no
    // method for it.
    virtual HANDLE FindFirstFile(LPCWSTR name, LPWIN32_FIND_DATAW data);
    // Sizes are in characters. For C:\Temp a large buffer gives 7, while a buffer of 4 gives 8,
    // the room needed with the NUL.
    virtual DWORD GetCurrentDirectory(DWORD size, LPWSTR buffer);
    virtual BOOL SetCurrentDirectory(LPCWSTR path);
    virtual HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE tmpl);
    virtual BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item);
    virtual BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item);
    virtual DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                                LPWSTR buffer, DWORD size, va_list* args);
    virtual DWORD GetTempPath(DWORD size, LPWSTR buffer);
    // A unique of 0 also creates the file, which the caller must then delete. No size is passed,
    // so name needs MAX_PATH characters.
    virtual UINT GetTempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name);
    virtual DWORD GetLogicalDriveStrings(DWORD size, LPWSTR buffer);
    virtual UINT GetDriveType(LPCWSTR root);
    virtual UINT GetSystemDirectory(LPWSTR buffer, UINT size);
    virtual UINT GetWindowsDirectory(LPWSTR buffer, UINT size);
    virtual DWORD GetShortPathName(LPCWSTR long_path, LPWSTR short_path, DWORD size);
    virtual BOOL CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
    virtual BOOL RemoveDirectory(LPCWSTR path);
    // Failure is INVALID_FILE_ATTRIBUTES with every bit set, so check for it before testing a
    // flag, or a missing path passes for a directory.
    virtual DWORD GetFileAttributes(LPCWSTR path);
    virtual BOOL SetFileAttributes(LPCWSTR path, DWORD attributes);
    virtual BOOL DeleteFile(LPCWSTR path);
    virtual BOOL CopyFile(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);
    virtual BOOL MoveFile(LPCWSTR from, LPCWSTR to);
    virtual BOOL MoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags);
    // file_part is set to a place inside buffer, so it is valid only as long as buffer is.
    virtual DWORD GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part);
    virtual BOOL SetWindowText(HWND hwnd, LPCWSTR text);
    virtual void OutputDebugString(LPCWSTR text);
    // The registry methods return the error code itself, so compare with ERROR_SUCCESS instead of
    // asking GetLastError. sam also carries the KEY_WOW64_64KEY view request.
    virtual LONG RegOpenKeyEx(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
    virtual LONG RegCreateKeyEx(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls,
                                DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                                LPDWORD disposition);
    // name_size is overwritten with the length found, so reset it to the buffer size before each
    // call. Deleting keys while index counts up skips entries, so delete from the last index or
    // keep reading index 0.
    virtual LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                              LPDWORD reserved, LPWSTR cls, LPDWORD cls_size, PFILETIME time);
    // name_size counts characters but data_size counts bytes.
    virtual LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size,
                              LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
    // On the NT family a key with subkeys is refused; the 9x function removes the subkeys too.
    virtual LONG RegDeleteKey(HKEY key, LPCWSTR sub_key);
    virtual LONG RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                               const BYTE* data, DWORD size);
    virtual LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                 LPBYTE data, LPDWORD size);
    virtual LONG RegDeleteValue(HKEY key, LPCWSTR name);
    // The type behind data follows from action: SPI_GETWORKAREA fills a RECT,
    // SPI_GETNONCLIENTMETRICS a record that contains font names.
    virtual BOOL SystemParametersInfo(UINT action, UINT param, PVOID data, UINT win_ini);
    virtual HFONT CreateFontIndirect(const LOGFONTW* font);
    virtual BOOL GetTextMetrics(HDC dc, LPTEXTMETRICW metrics);
    virtual int EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW proc, LPARAM param,
                                   DWORD flags);
    virtual DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR buffer, DWORD size);
    virtual BOOL GetOpenFileName(LPOPENFILENAMEW ofn);
    virtual BOOL GetSaveFileName(LPOPENFILENAMEW ofn);
    // The low byte is the key and the high byte the shift state, so 'A' on a US layout gives
    // 0x0141; -1 means no key.
    virtual SHORT VkKeyScan(WCHAR ch);
    virtual SHORT VkKeyScanEx(WCHAR ch, HKL layout);
    virtual BOOL WinHelp(HWND hwnd, LPCWSTR file, UINT command, ULONG_PTR data);
    virtual HMODULE LoadLibrary(LPCWSTR name);
    virtual HMODULE LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags);
    // CreateProcessW may write into command_line, so it must be a writable buffer and not a
    // literal. The caller closes both handles in info.
    virtual BOOL CreateProcess(LPCWSTR application, LPWSTR command_line,
                               LPSECURITY_ATTRIBUTES process_sa, LPSECURITY_ATTRIBUTES thread_sa,
                               BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR directory,
                               LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
    virtual void GetStartupInfo(LPSTARTUPINFOW startup);
    // On success size counts the NUL here but not in GetComputerName: user anna gives 5, computer
    // PC01 gives 4.
    virtual BOOL GetUserName(LPWSTR buffer, LPDWORD size);
    virtual BOOL GetComputerName(LPWSTR buffer, LPDWORD size);
    virtual BOOL SetComputerName(LPCWSTR name);
    // A path that does not fit is cut and the result equals size, which tells the caller to retry
    // with more room.
    virtual DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size);
    virtual int GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR buffer, int size);
    virtual int GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                              LPWSTR buffer, int size);
    virtual int GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                              LPWSTR buffer, int size);
    virtual int GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format,
                                LPWSTR buffer, int size);
    // The result is no real module handle: above 32 means success, anything else is an error code.
    virtual HINSTANCE ShellExecute(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                   LPCWSTR directory, INT show);
    virtual BOOL ShellExecuteEx(SHELLEXECUTEINFOW* info);
    virtual DWORD_PTR SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size,
                                    UINT flags);
    virtual BOOL SHGetPathFromIDList(LPCITEMIDLIST list, LPWSTR path);
    virtual BOOL Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data);
    // dwSize must hold the record's size before the call, or the call fails.
    virtual BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry);
    virtual BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry);
    virtual BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32W entry);
    // Ask for the size first, read the block with GetFileVersionInfo, then query it with
    // VerQueryValue, and keep the block while its results are in use.
    virtual DWORD GetFileVersionInfoSize(LPCWSTR name, LPDWORD handle);
    virtual BOOL GetFileVersionInfo(LPCWSTR name, DWORD handle, DWORD size, LPVOID data);
    virtual BOOL VerQueryValue(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length);
    virtual BOOL CredWrite(PCREDENTIALW credential, DWORD flags);
    // The credential is one allocated block that the caller returns with CredFree and not with
    // delete.
    virtual BOOL CredRead(LPCWSTR target, DWORD type, DWORD flags, PCREDENTIALW* credential);
    virtual BOOL CredDelete(LPCWSTR target, DWORD type, DWORD flags);
    virtual void CredFree(PVOID buffer);
    virtual BOOL CredEnumerate(LPCWSTR filter, DWORD flags, DWORD* count,
                               PCREDENTIALW** credentials);
    virtual BOOL CredMarshalCredential(CRED_MARSHAL_TYPE type, PVOID credential,
                                       LPWSTR* marshaled);
    virtual BOOL CredUnmarshalCredential(LPCWSTR marshaled, PCRED_MARSHAL_TYPE type,
                                         PVOID* credential);
    virtual BOOL WriteConsole(HANDLE console, const VOID* buffer, DWORD count, LPDWORD written,
                              LPVOID reserved);
    virtual DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size);
    virtual BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value);
    virtual LONG RegDeleteKeyEx(HKEY key, LPCWSTR sub_key, REGSAM view, DWORD reserved);
    // Redirection is a per-thread state, so pass old_value to the revert call on the same thread,
    // and soon, since system library loads are affected meanwhile.
    virtual BOOL Wow64DisableWow64FsRedirection(PVOID* old_value);
    virtual BOOL Wow64RevertWow64FsRedirection(PVOID old_value);
    virtual void GetNativeSystemInfo(LPSYSTEM_INFO info);
};

// The narrow layer of the 9x family.
class Layer9x : public LayerNT {
public:
    // LayerNT methods that are not declared again here, namely the Cred group, RegDeleteKeyEx, the
    // two Wow64 methods and GetNativeSystemInfo, run the LayerNT body on this layer too.
    ATOM RegisterClassEx(const WNDCLASSEXW* wc) override;
    LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
    LONG GetWindowLong(HWND hwnd, int index) override;
    LONG SetWindowLong(HWND hwnd, int index, LONG value) override;
    LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL SendNotifyMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override;
    HWND CreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATEW tmpl, HWND parent,
                                   DLGPROC proc, LPARAM param) override;
    BOOL PeekMessage(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT remove) override;
    LRESULT DispatchMessage(const MSG* msg) override;
    UINT RegisterClipboardFormat(LPCWSTR name) override;
    int GetClipboardFormatName(UINT format, LPWSTR name, int size) override;
    // The narrow find record has another layout than the wide one, so data cannot go to the narrow
    // call as it is.
    BOOL FindNextFile(HANDLE find, LPWIN32_FIND_DATAW data) override;
    HANDLE FindFirstFile(LPCWSTR name, LPWIN32_FIND_DATAW data) override;
    DWORD GetCurrentDirectory(DWORD size, LPWSTR buffer) override;
    BOOL SetCurrentDirectory(LPCWSTR path) override;
    HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                      DWORD disposition, DWORD flags, HANDLE tmpl) override;
    BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR item) override;
    BOOL ModifyMenu(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCWSTR item) override;
    DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer,
                        DWORD size, va_list* args) override;
    DWORD GetTempPath(DWORD size, LPWSTR buffer) override;
    UINT GetTempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR name) override;
    DWORD GetLogicalDriveStrings(DWORD size, LPWSTR buffer) override;
    UINT GetDriveType(LPCWSTR root) override;
    UINT GetSystemDirectory(LPWSTR buffer, UINT size) override;
    UINT GetWindowsDirectory(LPWSTR buffer, UINT size) override;
    DWORD GetShortPathName(LPCWSTR long_path, LPWSTR short_path, DWORD size) override;
    BOOL CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) override;
    BOOL RemoveDirectory(LPCWSTR path) override;
    DWORD GetFileAttributes(LPCWSTR path) override;
    BOOL SetFileAttributes(LPCWSTR path, DWORD attributes) override;
    BOOL DeleteFile(LPCWSTR path) override;
    BOOL CopyFile(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) override;
    BOOL MoveFile(LPCWSTR from, LPCWSTR to) override;
    BOOL MoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) override;
    DWORD GetFullPathName(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* file_part) override;
    BOOL SetWindowText(HWND hwnd, LPCWSTR text) override;
    void OutputDebugString(LPCWSTR text) override;
    LONG RegOpenKeyEx(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM sam, PHKEY result) override;
    LONG RegCreateKeyEx(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result,
                        LPDWORD disposition) override;
    // On a double-byte code page bytes and characters differ: two kanji are 4 bytes but 2
    // characters, so name_size needs translating both ways.
    LONG RegEnumKeyEx(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPWSTR cls, LPDWORD cls_size, PFILETIME time) override;
    LONG RegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size) override;
    LONG RegDeleteKey(HKEY key, LPCWSTR sub_key) override;
    // Only the text types may be converted; REG_BINARY and REG_DWORD data must pass byte for byte.
    // WideToAnsi stops at the first NUL, so a REG_MULTI_SZ list needs more than one call.
    LONG RegSetValueEx(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD size) override;
    LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size) override;
    LONG RegDeleteValue(HKEY key, LPCWSTR name) override;
    BOOL SystemParametersInfo(UINT action, UINT param, PVOID data, UINT win_ini) override;
    HFONT CreateFontIndirect(const LOGFONTW* font) override;
    BOOL GetTextMetrics(HDC dc, LPTEXTMETRICW metrics) override;
    // proc expects wide records, while the narrow function delivers narrow ones, so proc cannot be
    // handed over directly.
    int EnumFontFamiliesEx(HDC dc, LPLOGFONTW font, FONTENUMPROCW proc, LPARAM param,
                           DWORD flags) override;
    DWORD ExpandEnvironmentStrings(LPCWSTR source, LPWSTR buffer, DWORD size) override;
    BOOL GetOpenFileName(LPOPENFILENAMEW ofn) override;
    BOOL GetSaveFileName(LPOPENFILENAMEW ofn) override;
    SHORT VkKeyScan(WCHAR ch) override;
    SHORT VkKeyScanEx(WCHAR ch, HKL layout) override;
    BOOL WinHelp(HWND hwnd, LPCWSTR file, UINT command, ULONG_PTR data) override;
    HMODULE LoadLibrary(LPCWSTR name) override;
    HMODULE LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) override;
    BOOL CreateProcess(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_sa,
                       LPSECURITY_ATTRIBUTES thread_sa, BOOL inherit, DWORD flags,
                       LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                       LPPROCESS_INFORMATION info) override;
    void GetStartupInfo(LPSTARTUPINFOW startup) override;
    BOOL GetUserName(LPWSTR buffer, LPDWORD size) override;
    BOOL GetComputerName(LPWSTR buffer, LPDWORD size) override;
    BOOL SetComputerName(LPCWSTR name) override;
    DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) override;
    int GetLocaleInfo(LCID locale, LCTYPE type, LPWSTR buffer, int size) override;
    int GetTimeFormat(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format,
                      LPWSTR buffer, int size) override;
    int GetDateFormat(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format,
                      LPWSTR buffer, int size) override;
    int GetNumberFormat(LCID locale, DWORD flags, LPCWSTR value, const NUMBERFMTW* format,
                        LPWSTR buffer, int size) override;
    HINSTANCE ShellExecute(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                           LPCWSTR directory, INT show) override;
    BOOL ShellExecuteEx(SHELLEXECUTEINFOW* info) override;
    DWORD_PTR SHGetFileInfo(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size,
                            UINT flags) override;
    BOOL SHGetPathFromIDList(LPCITEMIDLIST list, LPWSTR path) override;
    BOOL Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAW data) override;
    // The narrow record is smaller than the wide one, so each form needs its own dwSize.
    BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32W entry) override;
    BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32W entry) override;
    BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32W entry) override;
    DWORD GetFileVersionInfoSize(LPCWSTR name, LPDWORD handle) override;
    BOOL GetFileVersionInfo(LPCWSTR name, DWORD handle, DWORD size, LPVOID data) override;
    BOOL VerQueryValue(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) override;
    BOOL WriteConsole(HANDLE console, const VOID* buffer, DWORD count, LPDWORD written,
                      LPVOID reserved) override;
    DWORD GetEnvironmentVariable(LPCWSTR name, LPWSTR buffer, DWORD size) override;
    // A null value deletes the variable, so null has to stay distinct from an empty text.
    BOOL SetEnvironmentVariable(LPCWSTR name, LPCWSTR value) override;
};

// ---- the process-wide layer ------------------------------------------------

// A LayerNT on the NT family (GetVersion below 0x80000000), else a Layer9x.
LayerNT* CreateLayer();
// Installs `layer` (owned) as the process-wide layer, deleting any earlier one.
void InitLayer(LayerNT* layer);
// The installed layer; installs CreateLayer() on first use.
LayerNT& Layer();
// Start-up: resolves the entry points, chooses and installs the layer and
// registers its removal at process exit.
void StartLayer();

// ---- text conversions with the ANSI code page ------------------------------

// Converts up to and including the first NUL inside `source_size` bytes
// (else the whole size); returns the characters written.
int AnsiToWide(wchar_t* destination, int destination_size, const char* source, int source_size);
// The other direction; returns the bytes written.
int WideToAnsi(char* destination, int destination_size, const wchar_t* source, int source_size);
// A new narrow copy (3 bytes per character plus 1), null for null; free
// with delete[].
void NewAnsiFromWide(char** out, const wchar_t* text);
// A new wide copy of (length + 1) characters, null for null; delete[].
void NewWideFromAnsi(wchar_t** out, const char* text);

// An owning narrow copy in which every UTF-16 unit is cut to its low byte;
// for texts known to be ASCII.  Always NUL-terminated; null for null.
std::unique_ptr<char[]> NarrowFromWide(const wchar_t* text, size_t length);

}  // namespace Windows
