/*
 * Answers questions about the system's architecture and closes network connections, optionally
 * those of one server. Newer kernel32 functions are looked up at run time, so that their absence
 * leads to a fallback instead of a load failure.
 */
#include "winsys/system_info.h"

#include <winnetwk.h>

#include <vector>

#include "common/convert.h"

namespace Tool {

// A 64-bit build returns true as well, so the answer means "64-bit Windows" rather than "running
// under WOW64".
bool IsWow64() {
#ifdef _WIN64
    return true;
#else
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    auto fn = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process")));
    BOOL wow = FALSE;
    return fn && fn(GetCurrentProcess(), &wow) && wow;
#endif
}

int GetSystemInfoNative(SYSTEM_INFO* info, bool native) {
    using GetNativeSystemInfoFn = VOID(WINAPI*)(LPSYSTEM_INFO);
    GetNativeSystemInfoFn fn = nullptr;
    if (native)
        fn = reinterpret_cast<GetNativeSystemInfoFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo")));
    if (fn) fn(info);
    else GetSystemInfo(info);
    return 0;
}

// Ignores case by raising a copy of the name; the prefix must already be in upper case.
bool RemoteNameMatches(const std::wstring& remoteName, const std::u16string& upperPrefix) {
    std::u16string name(reinterpret_cast<const char16_t*>(remoteName.c_str()), remoteName.size());
    Common::ToUpperCase(name);
    return name.compare(0, upperPrefix.size(), upperPrefix) == 0;
}

void CancelNetworkConnections(bool force, const std::wstring& server) {
    HANDLE enumeration = nullptr;
    if (WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &enumeration) != NO_ERROR) return;

    // The closing backslash keeps similar names apart: "srv1" becomes "\\SRV1\", which matches
    // "\\srv1\data" but not "\\srv10\data".
    std::u16string prefix = u"\\\\";
    prefix.append(reinterpret_cast<const char16_t*>(server.c_str()), server.size());
    prefix += u'\\';
    Common::ToUpperCase(prefix);

    // 16384 bytes, aligned for the records.
    std::vector<uint64_t> buffer(16384 / sizeof(uint64_t));
    for (;;) {
        // -1 asks for as many records as fit. Both values are set again on each pass because the
        // call overwrites them.
        DWORD count = DWORD(-1);
        DWORD size = 16384;
        if (WNetEnumResourceW(enumeration, &count, buffer.data(), &size) != NO_ERROR) break;
        const auto* resources = reinterpret_cast<const NETRESOURCEW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            const wchar_t* remote = resources[i].lpRemoteName;
            if (!remote) continue;
            if (!server.empty() && !RemoteNameMatches(remote, prefix)) continue;
            // Flag 0 leaves remembered connections in the user's profile. The result is ignored so
            // that one failure does not stop the rest.
            WNetCancelConnection2W(remote, 0, force);
        }
    }
    WNetCloseEnum(enumeration);
}

}  // namespace Tool
