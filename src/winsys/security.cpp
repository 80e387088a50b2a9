/*
 * Wraps the Windows access model: tokens and privileges, SID texts, and DACLs that are built,
 * loaded, merged or applied. A SecurityAttributesHolder is filled by BuildSecurityAttributes or
 * LoadNamedSecurity and can then take further entries through MergeExplicitEntries; its daclOwned
 * flag tells a separately allocated DACL from one inside a loaded descriptor. The service
 * functions use no holder: they read a service's DACL by name, then set an entry or search for
 * one. Cleanup calls may overwrite the last error, so several functions save it first.
 */
#include "winsys/security.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "common/layout.h"
#include "winsys/nine_x_win32.h"

namespace Tool {

namespace {

typedef DWORD(WINAPI* SetEntriesInAclFn)(ULONG, PEXPLICIT_ACCESS_W, PACL, PACL*);

// GetModuleHandleW loads nothing, so advapi32 must already be in the process. A missing export
// gives null, which the callers report as ERROR_PROC_NOT_FOUND.
SetEntriesInAclFn LookUpSetEntriesInAcl() {
    return reinterpret_cast<SetEntriesInAclFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32"), "SetEntriesInAclW")));
}

// Three users of the entry, each with its own remembered look-up.
SetEntriesInAclFn SetEntriesForDescriptors() { static SetEntriesInAclFn fn = LookUpSetEntriesInAcl(); return fn; }
SetEntriesInAclFn SetEntriesForGrant() { static SetEntriesInAclFn fn = LookUpSetEntriesInAcl(); return fn; }

std::wstring WithoutLocalPrefix(const wchar_t* account) {
    if (account && account[0] == L'.' && account[1] == L'\\') return account + 2;
    return account ? account : L"";
}

}  // namespace

// An impersonating thread is judged by its own token. The process token stands in for
// ERROR_NO_TOKEN alone: after another failure, such as a refused access, falling back would
// silently answer for a different identity.
HANDLE OpenEffectiveToken(DWORD access, BOOL openAsSelf) {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), access, openAsSelf, &token)) return token;
    if (GetLastError() != ERROR_NO_TOKEN) return INVALID_HANDLE_VALUE;
    if (OpenProcessToken(GetCurrentProcess(), access, &token)) return token;
    return INVALID_HANDLE_VALUE;
}

// Asks twice, for the size and then for the data, because these blocks vary in length. `own` stays
// null when the caller passed a token, so a borrowed handle is not closed here.
void* GetTokenInformationBlock(TOKEN_INFORMATION_CLASS infoClass, HANDLE token) {
    HANDLE own = nullptr;
    if (!token) {
        own = OpenEffectiveToken(TOKEN_QUERY, TRUE);
        if (own == INVALID_HANDLE_VALUE) return nullptr;
        token = own;
    }
    void* block = nullptr;
    DWORD size = 0;
    GetTokenInformation(token, infoClass, nullptr, 0, &size);
    DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER && size) {
        block = LocalAlloc(LPTR, size);
        if (!block) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else if (!GetTokenInformation(token, infoClass, block, size, &size)) {
            error = GetLastError();
            LocalFree(block);
            block = nullptr;
        } else {
            error = 0;
        }
    }
    if (own) CloseHandle(own);
    // Set after CloseHandle and LocalFree, which may change the last error; 0 goes with a filled
    // block.
    SetLastError(error);
    return block;
}

bool SetPrivilege(const char* name, HANDLE token, bool enable) {
    HANDLE own = nullptr;
    if (!token) {
        own = OpenEffectiveToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE);
        if (own == INVALID_HANDLE_VALUE) return false;
        token = own;
    }
    bool ok = false;
    TOKEN_PRIVILEGES privileges = {};
    if (LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
        // AdjustTokenPrivileges returns TRUE even if the token lacks the privilege and then sets
        // ERROR_NOT_ALL_ASSIGNED, so the last error must be 0 as well.
        ok = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) &&
             GetLastError() == 0;
    }
    DWORD error = GetLastError();
    if (own) CloseHandle(own);
    SetLastError(error);
    return ok;
}

bool TokenHasPrivilege(const char* name, HANDLE token, bool* readOk) {
    if (readOk) *readOk = false;
    LUID luid;
    if (!LookupPrivilegeValueA(nullptr, name, &luid)) return false;
    auto* list = static_cast<TOKEN_PRIVILEGES*>(GetTokenInformationBlock(TokenPrivileges, token));
    if (!list) return false;
    if (readOk) *readOk = true;
    bool found = false;
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
        const LUID& entry = list->Privileges[i].Luid;
        if (entry.LowPart == luid.LowPart && entry.HighPart == luid.HighPart) { found = true; break; }
    }
    LocalFree(list);
    return found;
}

bool SidToText(wchar_t* out, PSID sid) {
    if (!out || !sid || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
    DWORD count = *GetSidSubAuthorityCount(sid);
    // 184 units hold the longest text; each piece is bounded on its own.
    wchar_t* p = out;
    // The bounds add up to 184 units: 4 for "S-1-", 14 for a hexadecimal authority, 15 times 11
    // for sub-authorities such as "-4294967295", and 1 for the final zero.
    p += swprintf(p, 8, L"S-%lu-", 1ul);
    const BYTE* v = authority->Value;
    // Authority bytes 0,0,0,0,0,5 take the decimal branch, where the read from offset 2 gives 5;
    // with sub-authorities 32 and 544 the text becomes "S-1-5-32-544". Authorities of 2^32 or more
    // take the hexadecimal form.
    if (v[0] || v[1])
        p += swprintf(p, 16, L"0x%02hx%02hx%02hx%02hx%02hx%02hx", (unsigned short)v[0], (unsigned short)v[1],
                      (unsigned short)v[2], (unsigned short)v[3], (unsigned short)v[4], (unsigned short)v[5]);
    else   // the authority is a big-endian 48-bit number; its top 16 bits are zero here
        p += swprintf(p, 12, L"%lu",
                      (unsigned long)Common::Layout::ByteView(v, 6).Be32At(2).value_or(0));
    for (DWORD i = 0; i < count && i < 15; ++i)
        p += swprintf(p, 12, L"-%lu", (unsigned long)*GetSidSubAuthority(sid, i));
    return true;
}

// "S-1-5-32-544" fills n with 1, 5, 32, 544 and sets read to 4: revision, authority, and read - 2
// = 2 sub-authorities. Ten slots match the eight sub-authorities that AllocateAndInitializeSid
// accepts.
PSID SidFromText(const wchar_t* text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    if (!text) return nullptr;
    // "S-" and up to ten numbers separated by "-", each decimal, hexadecimal
    // after 0x or octal after a leading zero.
    long long n[10] = {};
    int read = 0;
    if (text[0] == L'S' && text[1] == L'-') {
        const wchar_t* p = text + 2;
        while (read < 10) {
            wchar_t* end = nullptr;
            long long value = wcstoll(p, &end, 0);
            if (end == p) break;
            n[read++] = value;
            if (*end != L'-') break;
            p = end + 1;
        }
    }
    if (read < 2 || n[0] != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SID_IDENTIFIER_AUTHORITY authority;
    unsigned long long a = static_cast<unsigned long long>(n[1]);
    // The authority is stored big-endian: value 5 lands in Value[5] and the bytes before it become
    // 0.
    for (int i = 0; i < 6; ++i) authority.Value[i] = BYTE(a >> (8 * (5 - i)));
    DWORD sub[8] = {};
    for (int i = 0; i < 8; ++i) sub[i] = DWORD(n[2 + i]);
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, BYTE(read - 2), sub[0], sub[1], sub[2], sub[3], sub[4], sub[5],
                                  sub[6], sub[7], &sid))
        return nullptr;
    return sid;
}

PSID SidOfAccount(const wchar_t* account) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    // The sizing call: an unknown account leaves sidSize at 0 and its error in place for the
    // caller.
    LookupAccountNameW(nullptr, account, nullptr, &sidSize, nullptr, &domainSize, &use);
    if (!sidSize) return nullptr;
    PSID sid = LocalAlloc(LPTR, sidSize);
    std::vector<wchar_t> domain(domainSize + 1);
    if (!sid) return nullptr;
    if (!LookupAccountNameW(nullptr, account, sid, &sidSize, domain.data(), &domainSize, &use)) {
        DWORD error = GetLastError();
        LocalFree(sid);
        SetLastError(error);
        return nullptr;
    }
    return sid;
}

// Builds the name form the named security calls expect: machine "PC1" and service "Spooler" give
// "\\PC1\Spooler", a null or empty machine gives plain "Spooler".
std::wstring ServiceObjectName(const wchar_t* machine, const wchar_t* service) {
    if (machine && *machine) return std::wstring(L"\\\\") + machine + L"\\" + service;
    return service;
}

// A loaded DACL lies inside the descriptor and goes with it, so the DACL is freed on its own just
// when daclOwned is set. Reset clears the pointers, so a second Release finds nothing to free.
void SecurityAttributesHolder::Release() {
    if (daclOwned && dacl) LocalFree(dacl);
    if (attributes.lpSecurityDescriptor) LocalFree(attributes.lpSecurityDescriptor);
    Reset();
}

// Frees nothing, so a filled holder has to go through Release. The constructor needs this call
// because `attributes` has no initial value and Release tests its descriptor pointer.
void SecurityAttributesHolder::Reset() {
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = FALSE;
    error = 0;
    dacl = nullptr;
    daclOwned = false;
}

// Turns the entries into SIDs, a DACL and a descriptor pointing to it. No entries, a null first
// name or a true IsNineX() leave an empty holder with error 0, whose null descriptor means default
// security in a creation call. Names after the first must not be null.
SecurityAttributesHolder& BuildSecurityAttributes(SecurityAttributesHolder& holder,
                                                  const AccessEntry* entries, size_t count) {
    holder.Release();
    if (IsNineX() || !count || !entries[0].name) return holder;
    SetEntriesInAclFn setEntries = SetEntriesForDescriptors();
    if (!setEntries) {
        holder.error = ERROR_PROC_NOT_FOUND;
        return holder;
    }
    std::vector<EXPLICIT_ACCESS_W> access(count);
    std::vector<PSID> sids(count, nullptr);
    std::vector<bool> fromText(count, false);
    DWORD error = 0;
    TOKEN_USER* user = nullptr;
    for (size_t i = 0; i < count && !error; ++i) {
        PSID sid = nullptr;
        if (_wcsicmp(entries[i].name, L"!CurUser") == 0) {
            // Fetched once and shared by repeated "!CurUser" entries. The SID points into this
            // block, so it is released with the block and not through FreeSid like the parsed
            // ones.
            if (!user) user = static_cast<TOKEN_USER*>(GetTokenInformationBlock(TokenUser, nullptr));
            sid = user ? user->User.Sid : nullptr;
        } else {
            sid = SidFromText(entries[i].name);
            fromText[i] = true;
        }
        if (!sid) {
            error = GetLastError() ? GetLastError() : ERROR_INVALID_SID;
            break;
        }
        sids[i] = sid;
        access[i] = {};
        access[i].grfAccessPermissions = entries[i].access;
        access[i].grfAccessMode = SET_ACCESS;
        access[i].grfInheritance = entries[i].inheritance;
        access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        // With TRUSTEE_IS_SID this field carries the SID pointer, not a string, so the SIDs have
        // to live until setEntries has copied them into the new DACL.
        access[i].Trustee.ptstrName = static_cast<LPWSTR>(sid);
    }
    if (!error) {
        PACL dacl = nullptr;
        error = setEntries(ULONG(count), access.data(), nullptr, &dacl);
        if (!error) {
            holder.dacl = dacl;
            holder.daclOwned = true;
            auto* sd = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
            if (!sd) {
                error = ERROR_NOT_ENOUGH_MEMORY;
            } else {
                holder.attributes.lpSecurityDescriptor = sd;
                // The descriptor stores a pointer to the DACL rather than a copy, which is why the
                // holder keeps both until Release.
                if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
                    !SetSecurityDescriptorDacl(sd, TRUE, dacl, FALSE))
                    error = GetLastError();
            }
        }
    }
    for (size_t i = 0; i < count; ++i)
        if (fromText[i] && sids[i]) FreeSid(sids[i]);
    if (user) LocalFree(user);
    if (error) {
        // Release resets `error` to 0, so the code is stored after it.
        holder.Release();
        holder.error = error;
    }
    return holder;
}

// The DACL found here points into the descriptor the system returned, so daclOwned stays false.
// `dacl` ends up null both for an object without a DACL and for one with a null DACL.
SecurityAttributesHolder& LoadNamedSecurity(SecurityAttributesHolder& holder, SE_OBJECT_TYPE type,
                                            const wchar_t* objectName) {
    holder.Release();
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = GetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), type, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &sd);
    if (error) {
        holder.error = error;
        return holder;
    }
    if (!sd) {   // no descriptor at all: nothing to read a DACL from
        holder.error = ERROR_INVALID_SECURITY_DESCR;
        return holder;
    }
    holder.attributes.lpSecurityDescriptor = sd;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) holder.error = GetLastError();
    holder.dacl = present ? dacl : nullptr;
    return holder;
}

// The pointer is not null even when loading fails; the outcome is in the holder's `error`.
std::shared_ptr<SecurityAttributesHolder> LoadNamedSecurity(SE_OBJECT_TYPE type, const wchar_t* objectName) {
    auto holder = std::make_shared<SecurityAttributesHolder>();
    LoadNamedSecurity(*holder, type, objectName);
    return holder;
}

// Takes the source's explicit, non-inherited entries into the target's DACL. Success leaves
// target.error at its earlier value, so the return value is the one to test.
DWORD MergeExplicitEntries(SecurityAttributesHolder& target, SecurityAttributesHolder& source) {
    SetEntriesInAclFn setEntries = SetEntriesForDescriptors();
    if (!setEntries) return target.error = ERROR_PROC_NOT_FOUND;
    ULONG count = 0;
    PEXPLICIT_ACCESS_W list = nullptr;
    DWORD error = 0;
    if (source.dacl) error = GetExplicitEntriesFromAclW(source.dacl, &count, &list);
    if (error) return target.error = error;
    PACL merged = nullptr;
    error = setEntries(count, list, target.dacl, &merged);
    if (list) LocalFree(list);
    if (error) return target.error = error;
    // The old list can go now that setEntries has read it; one inside a loaded descriptor is not a
    // separate allocation and stays.
    if (target.daclOwned && target.dacl) LocalFree(target.dacl);
    target.dacl = merged;
    target.daclOwned = true;
    if (target.attributes.lpSecurityDescriptor &&
        !SetSecurityDescriptorDacl(target.attributes.lpSecurityDescriptor, TRUE, merged, FALSE))
        return target.error = GetLastError();
    return 0;
}

// Reads the DACL, sets one entry for the account and writes the result back. SET_ACCESS replaces
// what earlier entries granted this account instead of adding to it.
DWORD GrantServiceAccess(const wchar_t* service, const wchar_t* account, const wchar_t* machine) {
    std::wstring object = ServiceObjectName(machine, service);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = GetNamedSecurityInfoW(const_cast<LPWSTR>(object.c_str()), SE_SERVICE, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &sd);
    if (error) return error;
    std::wstring name = WithoutLocalPrefix(account);
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = GENERIC_READ | GENERIC_EXECUTE;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = const_cast<LPWSTR>(name.c_str());
    SetEntriesInAclFn setEntries = SetEntriesForGrant();
    PACL merged = nullptr;
    error = setEntries ? setEntries(1, &entry, dacl, &merged) : ERROR_PROC_NOT_FOUND;
    if (!error)
        error = SetNamedSecurityInfoW(const_cast<LPWSTR>(object.c_str()), SE_SERVICE, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, merged, nullptr);
    if (merged) LocalFree(merged);
    // `dacl` points into this descriptor, so it must last until the merge is done.
    LocalFree(sd);
    return error;
}

// Sets *allowed when an access-allowed entry names exactly the account's SID. The rights in that
// entry, deny entries and group membership play no part.
DWORD ServiceAllowsAccount(const wchar_t* service, const wchar_t* account, bool* allowed,
                           const wchar_t* machine) {
    *allowed = false;
    std::wstring object = ServiceObjectName(machine, service);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD error = GetNamedSecurityInfoW(const_cast<LPWSTR>(object.c_str()), SE_SERVICE, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &dacl, nullptr, &sd);
    if (error) return error;
    std::wstring name = WithoutLocalPrefix(account);
    PSID sid = SidOfAccount(name.c_str());
    if (!sid) {
        error = GetLastError();
        LocalFree(sd);
        return error;
    }
    if (dacl) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                error = GetLastError();
                break;
            }
            auto* header = static_cast<ACE_HEADER*>(ace);
            // The type is tested first because the cast fits that ACE layout. SidStart is the
            // beginning of a SID stored in place, so its address serves as the SID.
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, sid)) {
                *allowed = true;
                break;
            }
        }
    }
    LocalFree(sid);
    LocalFree(sd);
    return error;
}

}  // namespace Tool
