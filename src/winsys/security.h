// Security primitives: the effective token, privileges, SID texts, DACL
// holders and service DACLs.  Each reports failure by its result and the
// thread's last error or a Windows error code; none raises.
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <string>

namespace Tool {

// The thread's token, else the process token; INVALID_HANDLE_VALUE on failure.
HANDLE OpenEffectiveToken(DWORD access, BOOL openAsSelf);

// A block allocated with LocalAlloc for the caller, or null.  A null token
// means the effective token.
void* GetTokenInformationBlock(TOKEN_INFORMATION_CLASS infoClass, HANDLE token);

// True only when the privilege was adjusted and the token holds it.
bool SetPrivilege(const char* name, HANDLE token, bool enable);

// True when the privilege is in the token's list, enabled or not; `readOk`
// tells that the list could be read.
bool TokenHasPrivilege(const char* name, HANDLE token, bool* readOk);

// "S-1-..." text of `sid` into `out` (at least 184 units).
bool SidToText(wchar_t* out, PSID sid);
// A SID from AllocateAndInitializeSid (FreeSid it), or null with last error 87.
PSID SidFromText(const wchar_t* text);
// A LocalAlloc'ed SID of an account on the local system, or null.
PSID SidOfAccount(const wchar_t* account);

std::wstring ServiceObjectName(const wchar_t* machine, const wchar_t* service);

// Security attributes that can be handed to a creation call directly.
class SecurityAttributesHolder {
public:
    SecurityAttributesHolder() { Reset(); }
    ~SecurityAttributesHolder() { Release(); }
    SecurityAttributesHolder(const SecurityAttributesHolder&) = delete;
    SecurityAttributesHolder& operator=(const SecurityAttributesHolder&) = delete;

    void Release();
    void Reset();

    SECURITY_ATTRIBUTES attributes;
    DWORD error = 0;
    PACL dacl = nullptr;
    bool daclOwned = false;
};

struct AccessEntry {
    const wchar_t* name;   // SID text or "!CurUser"
    DWORD access;
    DWORD inheritance;
};

// Builds a DACL of one explicit entry per element of `entries`.
SecurityAttributesHolder& BuildSecurityAttributes(SecurityAttributesHolder& holder,
                                                  const AccessEntry* entries, size_t count);
SecurityAttributesHolder& LoadNamedSecurity(SecurityAttributesHolder& holder, SE_OBJECT_TYPE type,
                                            const wchar_t* objectName);
std::shared_ptr<SecurityAttributesHolder> LoadNamedSecurity(SE_OBJECT_TYPE type, const wchar_t* objectName);
DWORD MergeExplicitEntries(SecurityAttributesHolder& target, SecurityAttributesHolder& source);

DWORD GrantServiceAccess(const wchar_t* service, const wchar_t* account, const wchar_t* machine);
DWORD ServiceAllowsAccount(const wchar_t* service, const wchar_t* account, bool* allowed,
                           const wchar_t* machine);

}  // namespace Tool
