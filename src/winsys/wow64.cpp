/*
 * Makes a 64-bit build see folders, registry keys and key security as a 32-bit program under WOW64
 * does; a 32-bit build mostly leaves this to the system. RegistryView is the shared switch behind
 * CurrentViewFlags, while accesses without a chosen view take DefaultViewFlags. g_Wow64ViewFlag
 * and g_Wow64ViewAccess stay false and 0 until InitWow64View runs, so it has to come before their
 * first use.
 */
#include "winsys/wow64.h"

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

namespace Tool {

bool g_Wow64ViewFlag;
uint32_t g_Wow64ViewAccess;

int Wow64FolderId(int csidl) {
#ifdef _WIN64
    switch (csidl) {
    case CSIDL_PROGRAM_FILES: return CSIDL_PROGRAM_FILESX86;
    case CSIDL_PROGRAM_FILES_COMMON: return CSIDL_PROGRAM_FILES_COMMONX86;
    default: return csidl;
    }
#else
    return csidl;
#endif
}

bool RegistryView = false;

bool RunsUnderWow64() {
#ifdef _WIN64
    // A 64-bit process runs only on 64-bit Windows, where the 32-bit
    // program would be a WOW64 process.
    return true;
#else
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    // Looked up once and kept. A system without the function, or a failing call, counts as not
    // WOW64.
    static IsWow64ProcessFn fn = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process")));
    BOOL wow = FALSE;
    return fn && fn(GetCurrentProcess(), &wow) && wow;
#endif
}

uint32_t CurrentViewFlags() { return RegistryView ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

uint32_t DefaultViewFlags() {
#ifdef _WIN64
    return KEY_WOW64_32KEY;
#else
    return 0;
#endif
}

namespace {

#ifdef _WIN64
// Opens a "MACHINE\..." or "USERS\..." key in the 32-bit view.
LONG OpenNamedKey(const wchar_t* objectName, REGSAM access, HKEY* key) {
    std::wstring name = objectName ? objectName : L"";
    struct Root { const wchar_t* prefix; HKEY root; };
    static const Root roots[] = {{L"MACHINE\\", HKEY_LOCAL_MACHINE}, {L"USERS\\", HKEY_USERS},
                                 {L"CURRENT_USER\\", HKEY_CURRENT_USER}, {L"CLASSES_ROOT\\", HKEY_CLASSES_ROOT}};
    for (const Root& r : roots) {
        size_t n = wcslen(r.prefix);
        // The prefix is compared without regard to case, and something must follow it: "MACHINE\"
        // alone, or a null name, ends in ERROR_INVALID_PARAMETER.
        if (name.size() > n && _wcsnicmp(name.c_str(), r.prefix, n) == 0)
            return RegOpenKeyExW(r.root, name.c_str() + n, 0, access | KEY_WOW64_32KEY, key);
    }
    return ERROR_INVALID_PARAMETER;
}
#endif

}  // namespace

uint32_t SetNamedKeySecurity(const wchar_t* objectName, uint32_t securityInformation, void* owner, void* dacl) {
#ifdef _WIN64
    // The key is opened with just the rights the requested parts need, since asking for
    // WRITE_OWNER when only the DACL changes could be refused needlessly. Opening it here instead
    // of by name is what selects the 32-bit view.
    REGSAM access = 0;
    if (securityInformation & OWNER_SECURITY_INFORMATION) access |= WRITE_OWNER;
    if (securityInformation & DACL_SECURITY_INFORMATION) access |= WRITE_DAC;
    HKEY key = nullptr;
    if (LONG error = OpenNamedKey(objectName, access, &key)) return DWORD(error);
    DWORD result = SetSecurityInfo(key, SE_REGISTRY_KEY, securityInformation, static_cast<PSID>(owner), nullptr,
                                   static_cast<PACL>(dacl), nullptr);
    RegCloseKey(key);
    return result;
#else
    return SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), SE_REGISTRY_KEY, securityInformation,
                                 static_cast<PSID>(owner), nullptr, static_cast<PACL>(dacl), nullptr);
#endif
}

uint32_t GetNamedKeyDacl(const wchar_t* objectName, void** descriptor, void** dacl) {
    *descriptor = nullptr;
    *dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL list = nullptr;
#ifdef _WIN64
    HKEY key = nullptr;
    if (LONG error = OpenNamedKey(objectName, READ_CONTROL, &key)) return DWORD(error);
    DWORD result = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr, &sd);
    // The descriptor is a separate allocation, so it outlives the key handle.
    RegCloseKey(key);
#else
    DWORD result = GetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &list, nullptr, &sd);
#endif
    if (result) return result;
    // `dacl` points into the descriptor, so freeing the descriptor ends both. A null DACL with a
    // result of 0 means the key has none.
    if (!sd) return ERROR_INVALID_SECURITY_DESCR;
    *descriptor = sd;
    *dacl = list;
    return 0;
}

namespace {

typedef BOOL(WINAPI* DisableRedirectionFn)(PVOID*);
typedef BOOL(WINAPI* RevertRedirectionFn)(PVOID);

template <class Fn>
Fn Kernel32Entry(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), name)));
}

}  // namespace

FileSystemRedirectionOff::FileSystemRedirectionOff() {
#ifndef _WIN64
    static DisableRedirectionFn disable = Kernel32Entry<DisableRedirectionFn>("Wow64DisableWow64FsRedirection");
    // off_ records that the switch succeeded, so the destructor reverts only with a state the
    // system filled in. The setting belongs to the thread, so the object must be destroyed on the
    // thread that created it.
    off_ = disable && disable(&old_);
#endif
}

FileSystemRedirectionOff::~FileSystemRedirectionOff() {
#ifndef _WIN64
    static RevertRedirectionFn revert = Kernel32Entry<RevertRedirectionFn>("Wow64RevertWow64FsRedirection");
    if (off_ && revert) revert(old_);
#endif
}

uint32_t ExplicitViewFlags(uint32_t flags) { return flags ? flags : DefaultViewFlags(); }

void InitWow64View() {
    DWORD version = GetVersion();
    // The low word holds the major version in its low byte and the minor in its high byte: 0x0105
    // is 5.1 and passes, 0x0005 is 5.0 and does not.
    unsigned major = LOBYTE(LOWORD(version)), minor = HIBYTE(LOWORD(version));
    g_Wow64ViewFlag = major > 5 || (major == 5 && minor >= 1);
    g_Wow64ViewAccess = g_Wow64ViewFlag ? KEY_WOW64_64KEY : 0;
}

}  // namespace Tool
