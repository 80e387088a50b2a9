#include "winsys/registry_helpers.h"

#include <aclapi.h>

#include "winsys/security.h"
#include "winsys/wow64.h"

namespace Tool {

namespace {

typedef LONG(WINAPI* RegDeleteKeyExFn)(HKEY, LPCWSTR, REGSAM, DWORD);

RegDeleteKeyExFn LookUp(const wchar_t* module) {
    HMODULE handle = GetModuleHandleW(module);   // queried, never loaded here
    return handle ? reinterpret_cast<RegDeleteKeyExFn>(
                        reinterpret_cast<void*>(GetProcAddress(handle, "RegDeleteKeyExW")))
                  : nullptr;
}

RegDeleteKeyExFn DeleteKeyExForCurrentView() { static RegDeleteKeyExFn fn = LookUp(L"Advapi32"); return fn; }
RegDeleteKeyExFn DeleteKeyExForExplicitView() { static RegDeleteKeyExFn fn = LookUp(L"advapi32.dll"); return fn; }

// The sub-key loop of a tree deletion gives up after this many passes even
// while each pass still deletes something: a bound against a tree that
// grows while it is deleted.
constexpr int kMaxSubKeyPasses = 4096;

}  // namespace

LONG DeleteRegistryKeyInView(HKEY parent, const wchar_t* name, REGSAM view, bool viaAdvapi32Dll) {
    while (name && *name == L'\\') ++name;
    if (!name || !*name) return ERROR_INVALID_PARAMETER;   // never the parent itself
    RegDeleteKeyExFn fn = viaAdvapi32Dll ? DeleteKeyExForExplicitView() : DeleteKeyExForCurrentView();
    if (fn) return fn(parent, name, ExplicitViewFlags(view), 0);
    return RegDeleteKeyW(parent, name);
}

LONG DeleteRegistryTree(HKEY parent, const wchar_t* name, REGSAM view) {
    // The open calls read "\CLSID\{...}" relative to the parent, the delete
    // call refuses it (ERROR_BAD_PATHNAME): both get the name without its
    // leading backslashes, so that such a key goes as a whole.
    while (name && *name == L'\\') ++name;
    if (!name || IsBlank(FromWin(name))) return ERROR_INVALID_PARAMETER;
    view = ExplicitViewFlags(view);
    if (GetVersion() & 0x80000000u) return RegDeleteKeyW(parent, name);   // the 9x family deletes trees

    LONG result = DeleteRegistryKeyInView(parent, name, view);
    if (result == ERROR_SUCCESS) return result;

    bool readOk = false;
    bool held = TokenHasPrivilege("SeSecurityPrivilege", nullptr, &readOk);
    SetPrivilege("SeSecurityPrivilege", nullptr, true);

    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name, 0, WRITE_OWNER | view, &key) == ERROR_SUCCESS) {
        auto* user = static_cast<TOKEN_USER*>(GetTokenInformationBlock(TokenUser, nullptr));
        if (user) {
            SetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, user->User.Sid, nullptr, nullptr,
                            nullptr);
            LocalFree(user);
        }
        RegCloseKey(key);
    }
    SetPrivilege("SeSecurityPrivilege", nullptr, held);

    result = RegOpenKeyExW(parent, name, 0, WRITE_DAC | view, &key);
    if (result != ERROR_SUCCESS) return result;
    {
        SecurityAttributesHolder holder;
        const AccessEntry entry = {L"!CurUser", KEY_ALL_ACCESS, CONTAINER_INHERIT_ACE};
        BuildSecurityAttributes(holder, &entry, 1);
        if (!holder.error && holder.attributes.lpSecurityDescriptor)
            RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, holder.attributes.lpSecurityDescriptor);
        RegCloseKey(key);
    }

    result = DeleteRegistryKeyInView(parent, name, view);
    if (result == ERROR_SUCCESS) return result;

    result = RegOpenKeyExW(parent, name, 0, DELETE | KEY_ENUMERATE_SUB_KEYS | view, &key);
    if (result != ERROR_SUCCESS) return result;
    // Each pass walks the sub-keys from index 0 and deletes what it can; a
    // pass that deletes nothing ends the loop (a sub-key that survives its
    // own deletion would otherwise be met for ever).
    for (int pass = 0; pass < kMaxSubKeyPasses; ++pass) {
        bool deleted = false;
        for (DWORD index = 0;;) {
            wchar_t sub[256];
            DWORD length = 256;
            LONG enumResult = RegEnumKeyExW(key, index, sub, &length, nullptr, nullptr, nullptr, nullptr);
            if (enumResult == ERROR_NO_MORE_ITEMS) break;
            if (enumResult != ERROR_SUCCESS) {
                ++index;
                continue;
            }
            if (DeleteRegistryTree(key, sub, view) == ERROR_SUCCESS) {
                deleted = true;   // the indexes moved: start again at 0
                index = 0;
            } else {
                ++index;
            }
        }
        if (!deleted) break;
    }
    RegCloseKey(key);
    return DeleteRegistryKeyInView(parent, name, view);
}

LONG ReadMachineString(const char* subKey, const wchar_t* valueName, wchar_t (&out)[264]) {
    HKEY key = nullptr;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_QUERY_VALUE | g_Wow64ViewAccess, &key);
    if (result != ERROR_SUCCESS) return result;
    DWORD type = 0, size = sizeof out;
    result = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
    RegCloseKey(key);
    // Every type ends terminated, so that callers always get a text.
    if (result == ERROR_SUCCESS) out[263] = 0;
    return result;
}

void DeleteKeyTreeEach::operator()(const WText& name) const {
    DeleteRegistryTree(key, WinText(name), CurrentViewFlags());
}

void DeleteValueEach::operator()(const WText& name) const { RegDeleteValueW(key, WinText(name)); }
void DeleteValueEach::operator()(const std::wstring& name) const { RegDeleteValueW(key, name.c_str()); }

void DeleteKeyEach::operator()(const WText& name) const {
    if (IsBlank(name)) return;
    DeleteRegistryKeyInView(parent, WinText(name), CurrentViewFlags(), false);
}

}  // namespace Tool
