/*
 * Makes the Windows calls behind the object names, call guards, security blocks and clock helpers.
 * A path operation builds a path_call_guard, whose members change the calling thread's token and
 * file-system redirection and undo that when the scope ends, so a guard must be created and
 * destroyed on the same thread. The destructors keep the thread's last error, so the error of the
 * file call can still be read after them. Security parts go through two function pointers looked
 * up on first use.
 */
#include "file/nt_object_guards.h"

#include <new>

#include "file/paths.h"
#include "file/thread_value.h"
#include "windows/layer.h"

#define WZT_SOURCE_ID 0x00C01602

namespace {

// Marks a thread that had no token of its own; it differs from null, which means the guard did
// nothing, and it is never passed to CloseHandle.
const HANDLE kNoToken = reinterpret_cast<HANDLE>(intptr_t(-1));

const wchar_t* as_w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

// ---- nt_object_name --------------------------------------------------------

nt_object_name::nt_object_name(const char16_t* win32_path)
    : text_(nt_native_name(win32_path ? std::u16string(win32_path) : std::u16string())) {
    const size_t bytes = text_.size() * sizeof(char16_t);
    // The lengths count bytes in 16 bits, so the value is capped at the largest even one: 40000
    // characters make 80000 bytes, which would otherwise wrap to 14464.
    name_.Length = USHORT(bytes > 0xFFFE ? 0xFFFE : bytes);
    name_.MaximumLength = name_.Length;
    name_.Buffer = reinterpret_cast<PWSTR>(&text_[0]);
    attributes_.Length = sizeof(OBJECT_ATTRIBUTES);
    attributes_.RootDirectory = nullptr;
    attributes_.ObjectName = &name_;
    attributes_.Attributes = OBJ_CASE_INSENSITIVE;
    attributes_.SecurityDescriptor = nullptr;
    attributes_.SecurityQualityOfService = nullptr;
}

// ---- ImpersonationGuard ----------------------------------------------------

ImpersonationGuard::ImpersonationGuard(bool use) {
    if (!use) return;
    HANDLE token = reinterpret_cast<HANDLE>(network_token_value().get());
    if (!token) return;
    HANDLE previous = nullptr;
    // The token is opened with the process's own rights (TRUE), and a failed open counts as no
    // token, so the destructor then only reverts.
    if (!::OpenThreadToken(::GetCurrentThread(),
                           TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &previous) ||
        !previous)
        previous = kNoToken;
    previous_ = previous;
    ::RevertToSelf();
    ::ImpersonateLoggedOnUser(token);
}

ImpersonationGuard::~ImpersonationGuard() {
    if (!previous_) return;
    LastErrorKeeper keep;
    ::RevertToSelf();
    if (previous_ != kNoToken) {
        ::ImpersonateLoggedOnUser(previous_);
        ::CloseHandle(previous_);
    }
}

// ---- Wow64RedirectionGuard -------------------------------------------------

Wow64RedirectionGuard::Wow64RedirectionGuard() {
    LastErrorKeeper keep;
    disabled_ = Windows::Layer().Wow64DisableWow64FsRedirection(&old_value_) != FALSE;
}

Wow64RedirectionGuard::~Wow64RedirectionGuard() {
    if (!disabled_) return;
    LastErrorKeeper keep;
    Windows::Layer().Wow64RevertWow64FsRedirection(old_value_);
}

path_call_guard::path_call_guard(const std::u16string& long_path)
    : impersonation_(is_unc_long(long_path)), redirection_() {}

// ---- security blocks -------------------------------------------------------

namespace {

using get_file_security_fn = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR,
                                            DWORD, LPDWORD);
using set_file_security_fn = BOOL(WINAPI*)(LPCWSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);

// Looked up once; a second thread that looks up too finds the same address.
bool g_security_looked_up = false;
get_file_security_fn g_get_file_security = nullptr;
set_file_security_fn g_set_file_security = nullptr;

void look_up_security() {
    if (g_security_looked_up) return;
    // Finds the module only if the process has already loaded it; otherwise both pointers stay
    // null, and the flag set below keeps later calls from trying again.
    HMODULE advapi = ::GetModuleHandleA("advapi32.dll");
    if (advapi) {
        g_get_file_security =
            reinterpret_cast<get_file_security_fn>(
            reinterpret_cast<void*>(::GetProcAddress(advapi, "GetFileSecurityW")));
        g_set_file_security =
            reinterpret_cast<set_file_security_fn>(
            reinterpret_cast<void*>(::GetProcAddress(advapi, "SetFileSecurityW")));
    }
    g_security_looked_up = true;
}

}  // namespace

bool file_security_blocks::read_from(const char16_t* path) {
    look_up_security();
    if (!g_get_file_security) return false;
    for (entry& e : entries_) {
        e.data.reset();
        e.size = 0;
        DWORD needed = 0;
        // A call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and report
        // the size; any other outcome leaves this part empty and the loop goes on.
        if (g_get_file_security(as_w(path), e.kind, nullptr, 0, &needed) ||
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
            continue;
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[needed]);
        if (!buffer) continue;
        DWORD again = 0;
        if (!g_get_file_security(as_w(path), e.kind, buffer.get(), needed, &again)) continue;
        e.data = std::move(buffer);
        e.size = needed;
    }
    return true;
}

bool file_security_blocks::write_to(const char16_t* path) const {
    look_up_security();
    if (!g_set_file_security) return false;
    // Empty parts are skipped, so the file keeps what it has there. The answer says only that the
    // function was found, not that each call succeeded.
    for (const entry& e : entries_)
        if (e.size) g_set_file_security(as_w(path), e.kind, e.data.get());
    return true;
}

// ---- times -----------------------------------------------------------------

int64_t CurrentTimeMillis() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return filetime_to_unix_millis((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

int64_t TimeZoneBiasMillis() {
    TIME_ZONE_INFORMATION zone;
    const DWORD id = ::GetTimeZoneInformation(&zone);
    int64_t minutes = 0;
    // Bias is in minutes, UTC minus local time. With Bias -60 and DaylightBias -60 in summer the
    // sum is -120, giving -7200000 ms; a failed query gives 0.
    switch (id) {
    case TIME_ZONE_ID_STANDARD: minutes = zone.Bias + zone.StandardBias; break;
    case TIME_ZONE_ID_DAYLIGHT: minutes = zone.Bias + zone.DaylightBias; break;
    case TIME_ZONE_ID_UNKNOWN: minutes = zone.Bias; break;
    default: minutes = 0; break;
    }
    return minutes * 60000;
}
