// A netapi32 for Wine test prefixes whose local users and groups can be
// observed: Wine's own accepts NetUserAdd and NetLocalGroupAdd and keeps
// nothing.  The accounts live in the registry of the prefix:
//
//   HKLM\System\WztStandins\Netapi32\Users\<name>     (value "Protected")
//   HKLM\System\WztStandins\Netapi32\Groups\<name>    (one value per member)
//
// An account with a "Protected" value refuses to be deleted (access denied),
// which lets a test watch a deletion fail.  Each user keeps the relative id
// ("Rid") it got when it was added; the display query walks users in that
// order and resumes by it, so deleting users during a walk moves nothing.
#include <windows.h>
#include <lm.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Add compares its parent argument with this array by address, so user calls have to pass the
// array itself and not a string of equal text.
const wchar_t kUsersKey[] = L"System\\WztStandins\\Netapi32\\Users";
const wchar_t kGroupsKey[] = L"System\\WztStandins\\Netapi32\\Groups";

// Only the local machine is served.
bool IsLocal(LPCWSTR server) { return !server || !*server; }

// Names come back sorted, so a position in the list means the same account in two calls as long as
// no account is added or removed between them. A parent key that was never created gives an empty
// list, not an error.
std::vector<std::wstring> ListKeys(const wchar_t* parent) {
    std::vector<std::wstring> names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExW takes the buffer size here and gives back the name's length without its
        // terminator, so the value must be set anew in each pass. 256 holds the longest key name,
        // 255 characters, and its terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring KeyOf(const wchar_t* parent, const wchar_t* name) { return std::wstring(parent) + L"\\" + name; }

// Registry lookups ignore case, so "Bob" and "bob" are one account. A key that cannot be opened
// counts as absent, whatever the cause.
bool Exists(const wchar_t* parent, const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(parent, name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The presence of the value decides. Its type and data are not looked at, so a "Protected" of 0
// protects too.
bool IsProtected(const wchar_t* parent, const wchar_t* name) {
    return RegGetValueW(HKEY_LOCAL_MACHINE, KeyOf(parent, name).c_str(), L"Protected", RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

const wchar_t kStoreKey[] = L"System\\WztStandins\\Netapi32";

// Returns the stored counter and stores the number after it: 1000 in a new prefix, where the query
// finds nothing and leaves `rid` as it was, then 1001. Deleting a user does not turn the counter
// back, so the next user does not take up the old id.
DWORD NextRid() {
    HKEY key;
    DWORD rid = 1000, size = sizeof rid;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return rid;
    RegQueryValueExW(key, L"NextRid", nullptr, nullptr, reinterpret_cast<BYTE*>(&rid), &size);
    DWORD next = rid + 1;
    RegSetValueExW(key, L"NextRid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next), sizeof next);
    RegCloseKey(key);
    return rid;
}

// A user key without the value reads as 0 and so comes first in the display query.
DWORD RidOf(const std::wstring& user) {
    DWORD rid = 0, size = sizeof rid;
    RegGetValueW(HKEY_LOCAL_MACHINE, KeyOf(kUsersKey, user.c_str()).c_str(), L"Rid", RRF_RT_REG_DWORD, nullptr, &rid,
                 &size);
    return rid;
}

// `exists` is the status for a duplicate, which differs between users and groups. The test has to
// come before the creation, since RegCreateKeyExW also opens a key that is already there. That
// call makes missing parent keys too, so the first account needs no setup. A backslash in the name
// would nest keys: "a\b" would be listed as "a".
NET_API_STATUS Add(const wchar_t* parent, const wchar_t* name, NET_API_STATUS exists) {
    if (!name || !*name || wcschr(name, L'\\')) return ERROR_INVALID_PARAMETER;
    if (Exists(parent, name)) return exists;
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyOf(parent, name).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return ERROR_ACCESS_DENIED;
    if (parent == kUsersKey) {
        DWORD rid = NextRid();
        RegSetValueExW(key, L"Rid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&rid), sizeof rid);
    }
    RegCloseKey(key);
    return NERR_Success;
}

// An empty name or one with a backslash is answered as missing, because the path built from it
// would not name an account directly below the parent, and RegDeleteTreeW removes a whole subtree.
// The protection is tested before that call, as the marker goes with the key. A group's members
// are values of its key and go with it too.
NET_API_STATUS Delete(const wchar_t* parent, const wchar_t* name, NET_API_STATUS missing) {
    if (!name || !*name || wcschr(name, L'\\')) return missing;
    if (!Exists(parent, name)) return missing;
    if (IsProtected(parent, name)) return ERROR_ACCESS_DENIED;
    return RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(parent, name).c_str()) == ERROR_SUCCESS ? NERR_Success
                                                                                          : ERROR_ACCESS_DENIED;
}

// One block: the records first, the names behind them.
template <class Record>
NET_API_STATUS Records(const std::vector<std::wstring>& names, DWORD first, DWORD count, LPBYTE* buffer,
                       void (*fill)(Record&, wchar_t*, DWORD)) {
    // The caller must keep `first + count` within `names`. Two names "ab" and "c" need two records
    // and (3 + 2) * 2 = 10 bytes of text. With the records in front they have the alignment of the
    // heap block.
    size_t bytes = count * sizeof(Record);
    for (DWORD i = 0; i < count; ++i) bytes += (names[first + i].size() + 1) * sizeof(wchar_t);
    // Zeroed memory leaves the fields that `fill` does not set at 0 or null. An empty result still
    // gets one byte, so the caller receives a pointer it can free.
    auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<Record*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + count * sizeof(Record));
    for (DWORD i = 0; i < count; ++i) {
        const std::wstring& name = names[first + i];
        std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        // `fill` is given the position in `names`, not in the block: with `first` 2 the first
        // record gets 2.
        fill(records[i], text, first + i);
        text += name.size() + 1;
    }
    *buffer = block;
    return NERR_Success;
}

}  // namespace

extern "C" {

NET_API_STATUS WINAPI NetApiBufferAllocate(DWORD size, LPVOID* buffer) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    *buffer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    return *buffer ? NERR_Success : ERROR_NOT_ENOUGH_MEMORY;
}

// Records and names share one block from the process heap, so this single call frees a whole
// enumeration result. A null buffer is accepted.
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer) {
    if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
    return NERR_Success;
}

// Only the name is taken from the level 1 record; the password and the other fields are not
// stored.
NET_API_STATUS WINAPI NetUserAdd(LPCWSTR server, DWORD level, LPBYTE buffer, LPDWORD errorIndex) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if (level != 1 || !buffer) return ERROR_INVALID_LEVEL;
    return Add(kUsersKey, reinterpret_cast<USER_INFO_1*>(buffer)->usri1_name, NERR_UserExists);
}

NET_API_STATUS WINAPI NetUserDel(LPCWSTR server, LPCWSTR name) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    return Delete(kUsersKey, name, NERR_UserNotFound);
}

NET_API_STATUS WINAPI NetLocalGroupAdd(LPCWSTR server, DWORD level, LPBYTE buffer, LPDWORD errorIndex) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if ((level != 0 && level != 1) || !buffer) return ERROR_INVALID_LEVEL;
    // The level 1 record begins with the same name pointer as level 0, so one cast reads both.
    return Add(kGroupsKey, reinterpret_cast<LOCALGROUP_INFO_0*>(buffer)->lgrpi0_name, ERROR_ALIAS_EXISTS);
}

NET_API_STATUS WINAPI NetLocalGroupDel(LPCWSTR server, LPCWSTR name) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    return Delete(kGroupsKey, name, NERR_GroupNotFound);
}

NET_API_STATUS WINAPI NetLocalGroupAddMembers(LPCWSTR server, LPCWSTR group, DWORD level, LPBYTE buffer,
                                              DWORD count) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if (level != 3 || !buffer || !group) return ERROR_INVALID_LEVEL;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(kGroupsKey, group).c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return NERR_GroupNotFound;
    auto* members = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_3*>(buffer);
    // The member's name is the value's name and the data stays empty. Adding a member again sets
    // the same value, so a repeat is no error.
    for (DWORD i = 0; i < count; ++i) RegSetValueExW(key, members[i].lgrmi3_domainandname, 0, REG_SZ, nullptr, 0);
    RegCloseKey(key);
    return NERR_Success;
}

// `resume` is a position in the sorted names. With five users and a resume of 2 the call returns
// three and a total of five. The whole rest is returned at once whatever `maxLength` says, so the
// position goes back to 0.
NET_API_STATUS WINAPI NetUserEnum(LPCWSTR server, DWORD level, DWORD filter, LPBYTE* buffer, DWORD maxLength,
                                  LPDWORD read, LPDWORD total, PDWORD resume) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if (level != 0 || !buffer || !read || !total) return ERROR_INVALID_LEVEL;
    std::vector<std::wstring> names = ListKeys(kUsersKey);
    DWORD first = resume ? *resume : 0;
    // A position behind the end becomes the end; otherwise the subtraction below would wrap to a
    // huge count.
    if (first > names.size()) first = DWORD(names.size());
    DWORD count = DWORD(names.size()) - first;
    *read = count;
    *total = DWORD(names.size());
    if (resume) *resume = 0;
    return Records<USER_INFO_0>(names, first, count, buffer,
                                [](USER_INFO_0& r, wchar_t* name, DWORD) { r.usri0_name = name; });
}

NET_API_STATUS WINAPI NetLocalGroupEnum(LPCWSTR server, DWORD level, LPBYTE* buffer, DWORD maxLength, LPDWORD read,
                                        LPDWORD total, PDWORD_PTR resume) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if (level != 0 || !buffer || !read || !total) return ERROR_INVALID_LEVEL;
    std::vector<std::wstring> names = ListKeys(kGroupsKey);
    *read = *total = DWORD(names.size());
    if (resume) *resume = 0;
    return Records<LOCALGROUP_INFO_0>(names, 0, DWORD(names.size()), buffer,
                                      [](LOCALGROUP_INFO_0& r, wchar_t* name, DWORD) { r.lgrpi0_name = name; });
}

// Level 1 (users) only, in the order of their relative ids.  `index` 0
// starts the walk; each record's next index is its id plus one, so a caller
// resumes behind the last record it got.
NET_API_STATUS WINAPI NetQueryDisplayInformation(LPCWSTR server, DWORD level, DWORD index, DWORD requested,
                                                 DWORD maxLength, LPDWORD returned, PVOID* buffer) {
    if (!IsLocal(server)) return NERR_InvalidComputer;
    if (level != 1 || !returned || !buffer) return ERROR_INVALID_LEVEL;
    std::vector<std::pair<DWORD, std::wstring>> users;
    for (const auto& name : ListKeys(kUsersKey)) users.emplace_back(RidOf(name), name);
    std::sort(users.begin(), users.end());
    std::vector<std::wstring> names;
    std::vector<DWORD> rids;
    for (const auto& user : users) {
        // `index` need not belong to a user that still exists: if 1001 is deleted after it was
        // returned, 1002 still finds the next one.
        if (user.first < index) continue;
        names.push_back(user.second);
        rids.push_back(user.first);
    }
    // A request for 0 records is served as 1, so a walk moves on. With users 1000 to 1002 and a
    // request of 2, the first call returns two and ERROR_MORE_DATA, and the call with index 1002
    // returns the last one and success.
    DWORD count = std::min<DWORD>(requested ? requested : 1, DWORD(names.size()));
    *returned = count;
    // Records takes a plain function pointer, so the lambda cannot capture `rids` and reaches it
    // through this pointer. It is kept per thread so that calls on two threads do not mix their
    // ids, and it is good only until this call returns.
    static thread_local const std::vector<DWORD>* currentRids;
    currentRids = &rids;
    NET_API_STATUS status = Records<NET_DISPLAY_USER>(
        names, 0, count, reinterpret_cast<LPBYTE*>(buffer), [](NET_DISPLAY_USER& r, wchar_t* name, DWORD at) {
            r.usri1_name = name;
            r.usri1_flags = UF_NORMAL_ACCOUNT | UF_SCRIPT;
            r.usri1_user_id = (*currentRids)[at];
            r.usri1_next_index = (*currentRids)[at] + 1;
        });
    if (status) return status;
    return count < names.size() ? ERROR_MORE_DATA : NERR_Success;
}

}  // extern "C"
