/*
 * Carries out directory and volume operations on Windows NT: opening, deleting, moving, linking,
 * attributes, space, sector size and network connections. A typical operation resolves the name to
 * a long path, asks admits_path, calls Windows inside a path_call_guard, and leaves its outcome as
 * the object's recorded error or clears it. Functions that may be absent are reached through two
 * tables of pointers, filled at first use and kept for the process, so callers test a pointer
 * before using it. Security sources are turned into attributes by prepare_security, and a holder
 * on the stack frees them. A static object at the end registers the directory factory and the
 * shell folder source during start-up.
 */
#include "file/nt_dir.h"

#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "file/nt_object_guards.h"
#include "file/paths.h"
#include "file/shell_dir.h"
#include "file/thread_value.h"
#include "file/win9x_dir.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01401

namespace {

// ---- process-wide entry points, looked up once at first use ----------------
//
// The look-ups take no lock: a second thread looking up as well finds the
// same addresses.

using create_hard_link_fn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES);
using get_volume_path_name_fn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
using get_disk_free_space_ex_fn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                                 PULARGE_INTEGER);
using nt_create_file_fn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                       PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using nt_set_information_file_fn = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using nt_close_fn = LONG(NTAPI*)(HANDLE);
using wnet_get_universal_name_fn = DWORD(WINAPI*)(LPCWSTR, DWORD, LPVOID, LPDWORD);
using wnet_add_connection3_fn = DWORD(WINAPI*)(HWND, LPNETRESOURCEW, LPCWSTR, LPCWSTR, DWORD);

// A pointer stays null where the running system lacks the export. Users of the table must test it
// and either take another route, as volume_path does, or record an error, as free_space does.
struct entry_points {
    bool looked_up;
    create_hard_link_fn CreateHardLinkW;
    get_volume_path_name_fn GetVolumePathNameW;
    get_disk_free_space_ex_fn GetDiskFreeSpaceExW;
    nt_create_file_fn NtCreateFile;
    nt_set_information_file_fn NtSetInformationFile;
    nt_close_fn NtClose;
};

entry_points g_entries = {};
bool g_force_native_links = false;
cancel_connections_hook g_cancel_connections = nullptr;

// A null module or a missing export both give null, so callers have one case to test.
template <class Fn>
Fn look_up(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
                  : nullptr;
}

const entry_points& entries() {
    if (!g_entries.looked_up) {
        // Both modules are already mapped into a Win32 process, so a handle without an added
        // reference is enough and nothing has to be released.
        HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
        g_entries.CreateHardLinkW = look_up<create_hard_link_fn>(kernel, "CreateHardLinkW");
        g_entries.GetVolumePathNameW = look_up<get_volume_path_name_fn>(kernel, "GetVolumePathNameW");
        g_entries.GetDiskFreeSpaceExW =
            look_up<get_disk_free_space_ex_fn>(kernel, "GetDiskFreeSpaceExW");
        g_entries.NtCreateFile = look_up<nt_create_file_fn>(ntdll, "NtCreateFile");
        g_entries.NtSetInformationFile =
            look_up<nt_set_information_file_fn>(ntdll, "NtSetInformationFile");
        g_entries.NtClose = look_up<nt_close_fn>(ntdll, "NtClose");
        // Set even when some exports were not found, so a missing function is not searched for
        // again on later calls.
        g_entries.looked_up = true;
    }
    return g_entries;
}

// The network calls live in mpr.dll, loaded when a connection is first made.
struct network_entry_points {
    bool looked_up;
    wnet_get_universal_name_fn WNetGetUniversalNameW;
    wnet_add_connection3_fn WNetAddConnection3W;
};

network_entry_points g_network = {};

const network_entry_points& network_entries() {
    if (!g_network.looked_up) {
        // The library is never freed, because the pointers kept in g_network would dangle. If it
        // can't be loaded, both pointers stay null for the rest of the process and connect answers
        // "not supported".
        HMODULE mpr = ::LoadLibraryW(L"mpr.dll");
        g_network.WNetGetUniversalNameW =
            look_up<wnet_get_universal_name_fn>(mpr, "WNetGetUniversalNameW");
        g_network.WNetAddConnection3W = look_up<wnet_add_connection3_fn>(mpr, "WNetAddConnection3W");
        g_network.looked_up = true;
    }
    return g_network;
}

const char16_t* identifier_name(const file_identifier* id) {
    // dynamic_cast of a null pointer gives null, so a null identifier and one of another type both
    // end up as the empty name, never as a null string.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    return named ? named->name() : u"";
}

// The security attributes of a source: make, then check.  On a refusal the
// attributes are freed, `*refusal` holds the source's error number and the
// answer is false; `*attributes` null with the answer false means "out of
// memory".
struct security_attributes {
    security_source* source = nullptr;
    void* attributes = nullptr;
    // Runs when the operation's scope ends, after the Windows call has used the attributes. Pass
    // the holder by reference only: a copy would free the same attributes twice.
    ~security_attributes() {
        if (source && attributes && source->free) source->free(attributes);
    }
};

}  // namespace

void force_native_hard_links_for_testing(bool force) { g_force_native_links = force; }

void set_cancel_connections_hook(cancel_connections_hook hook) { g_cancel_connections = hook; }

// ---- construction ----------------------------------------------------------

winnt_dir::winnt_dir(std::u16string path) : win32_dir(std::move(path)) {}

winnt_dir::~winnt_dir() {
    // Has to happen in this destructor: once it is done, virtual calls made from a base destructor
    // no longer reach this class.
    if (watch_id_ != 0) watch(nullptr);
}

// Callers that get false leave without recording an error of their own, so an implementation that
// refuses a path must record the reason itself. This one admits everything.
bool winnt_dir::admits_path(const std::u16string&) { return true; }

// Prepares the attributes of a security source for a creating call;
// false ends the operation with the error recorded.  `function_kind`
// records a refusal as a "GetSecurityAttributes" function error.
static bool prepare_security(file_object& self, security_source* source,
                             security_attributes& holder, bool function_kind) {
    // No source is not an error: the holder stays empty and the Windows call gets null attributes,
    // which means default security.
    if (!source) return true;
    void* attributes = source->make ? source->make(source) : nullptr;
    if (!attributes) {
        self.record(Common::kErrorNoMemory);
        return false;
    }
    // A source without an error callback counts as having accepted its attributes.
    const uint32_t refusal = source->error ? source->error(attributes) : 0;
    if (refusal != 0) {
        // The holder has not taken the attributes yet, so its destructor would not free them on
        // this way out.
        if (source->free) source->free(attributes);
        if (function_kind) {
            ::SetLastError(refusal);
            self.set_error(file_system_error(WZT_SITE(1), refusal, Common::kErrorAccessDenied,
                                             "GetSecurityAttributes"));
        } else {
            self.record(Common::kErrorAccessDenied);
        }
        return false;
    }
    // From here the holder owns the attributes. Its destructor needs both fields, so they are set
    // together and only after the check has passed.
    holder.source = source;
    holder.attributes = attributes;
    return true;
}

// ---- handles ---------------------------------------------------------------

HANDLE winnt_dir::create_handle(const char16_t* name, security_source* security, DWORD access,
                                DWORD share, DWORD disposition, DWORD flags) {
    std::u16string path;
    if (!name || !long_path(path, name, true)) {
        // Only CREATE_ALWAYS counts as creating. With OPEN_EXISTING, for example, the same bad
        // name is recorded as a failed open.
        record(disposition == CREATE_ALWAYS ? Common::kErrorCreateFailed
                                            : Common::kErrorOpenFailed);
        return INVALID_HANDLE_VALUE;
    }
    if (!admits_path(path)) return INVALID_HANDLE_VALUE;
    security_attributes holder;
    if (!prepare_security(*this, security, holder, false)) return INVALID_HANDLE_VALUE;
    HANDLE handle;
    DWORD error;
    {
        // The guard is held just for the call. The last error is read inside the same block,
        // before the guard's destructor runs, since anything done there could overwrite it. The
        // other operations follow the same pattern.
        path_call_guard guard(path);
        handle = ::CreateFileW(W(path), access, share,
                               static_cast<LPSECURITY_ATTRIBUTES>(holder.attributes), disposition,
                               flags, nullptr);
        error = ::GetLastError();
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const char* function = "OpenFileW";
        uint32_t code = Common::kErrorOpenFailed;
        // Chooses only the name and code put into the error; the call made was CreateFileW in
        // every case. Unbuffered creation gets its own name so the two can be told apart in a
        // report.
        if (disposition == CREATE_ALWAYS) {
            function = (flags & FILE_FLAG_NO_BUFFERING) ? "CreateFileNoCacheW" : "CreateFileW";
            code = Common::kErrorCreateFailed;
        }
        set_error(file_call_error(WZT_SITE(2), error, code, function, path.c_str()));
    }
    // Success does not clear the recorded error here. The caller owns the handle and must test it
    // against INVALID_HANDLE_VALUE, not null.
    return handle;
}

HANDLE winnt_dir::change_handle() {
    std::u16string path;
    if (!own_long_path(path)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (!admits_path(path)) return nullptr;
    HANDLE handle;
    DWORD error;
    {
        path_call_guard guard(path);
        // FALSE limits the notification to this directory and leaves its subdirectories out.
        handle = ::FindFirstChangeNotificationW(W(path), FALSE, 0x1B);
        error = ::GetLastError();
    }
    // Both failure values are folded into a null result, so callers of this method test for null,
    // unlike callers of create_handle.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        set_error(file_call_error(WZT_SITE(3), error, Common::kErrorOpenFailed,
                                  "FindFirstChangeNotificationW", path.c_str()));
        return nullptr;
    }
    return handle;
}

// Opens a notification handle and closes it at once, so the caller learns only through the
// recorded error whether the directory can be watched.
void winnt_dir::watch_changes() {
    HANDLE handle = change_handle();
    if (!handle) return;
    ::FindCloseChangeNotification(handle);
    clear_error();
}

// ---- one-path operations ---------------------------------------------------

void winnt_dir::delete_file(const char16_t* name) {
    std::u16string path;
    // The null test has to come first, as it keeps a null name from reaching long_path.
    if (!name || !long_path(path, name, false)) {
        record(Common::kErrorDeleteFailed);
        return;
    }
    if (!admits_path(path)) return;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        done = ::DeleteFileW(W(path));
        error = ::GetLastError();
    }
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(4), error, Common::kErrorDeleteFailed, "DeleteFileW",
                                  path.c_str()));
}

void winnt_dir::create_dir(const char16_t* name, security_source* security) {
    std::u16string path;
    if (!name || !long_path(path, name, false)) {
        record(Common::kErrorCreateFailed);
        return;
    }
    if (!admits_path(path)) return;
    security_attributes holder;
    // The final true makes a refusal by the source appear as a function error carrying the
    // source's own number, where create_handle records a plain "access denied".
    if (!prepare_security(*this, security, holder, true)) return;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        done = ::CreateDirectoryW(W(path), static_cast<LPSECURITY_ATTRIBUTES>(holder.attributes));
        error = ::GetLastError();
    }
    // A directory that already exists is a failure here, in contrast to create_junction, which
    // accepts one.
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(5), error, Common::kErrorCreateFailed,
                                  "CreateDirectoryW", path.c_str()));
}

void winnt_dir::remove_dir(const char16_t* name) {
    std::u16string path;
    if (!name || !long_path(path, name, false)) {
        record(Common::kErrorDeleteFailed);
        return;
    }
    if (!admits_path(path)) return;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        // Windows removes only an empty directory; the contents are not deleted here, so a filled
        // one ends in the error branch.
        done = ::RemoveDirectoryW(W(path));
        error = ::GetLastError();
    }
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(6), error, Common::kErrorDeleteFailed,
                                  "RemoveDirectoryW", path.c_str()));
}

void winnt_dir::set_security(const char16_t* name, security_source* security) {
    std::u16string path;
    if (!name || !long_path(path, name, false)) {
        record(Common::kErrorCreateFailed);
        return;
    }
    if (!admits_path(path)) return;
    security_attributes holder;
    if (!prepare_security(*this, security, holder, true)) return;
    // The descriptor is borrowed from the attributes, so the holder must stay alive until the call
    // below is over. Without a source it is null.
    PSECURITY_DESCRIPTOR descriptor =
        holder.attributes
            ? static_cast<LPSECURITY_ATTRIBUTES>(holder.attributes)->lpSecurityDescriptor
            : nullptr;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        // Only the access list is replaced. Owner, group and audit settings in the descriptor are
        // ignored because their flags are not passed.
        done = ::SetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, descriptor);
        error = ::GetLastError();
    }
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(7), error, Common::kErrorWriteFailed,
                                  "SetFileSecurityW", path.c_str()));
}

void winnt_dir::set_attributes(const char16_t* name, uint32_t attributes) {
    std::u16string path;
    if (!name || !long_path(path, name, false)) {
        record(Common::kErrorCreateFailed);
        return;
    }
    if (!admits_path(path)) return;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        // The value replaces the settable attributes as a whole. A caller who wants to change one
        // bit must read the current set and pass it back with that change.
        done = ::SetFileAttributesW(W(path), attributes);
        error = ::GetLastError();
    }
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(8), error, Common::kErrorWriteFailed,
                                  "SetFileAttributesW", path.c_str()));
}

// ---- two-path operations ---------------------------------------------------

void winnt_dir::move(const char16_t* source, const char16_t* target) {
    std::u16string from, to;
    if (!source || !target || !long_path(from, source, false) || !long_path(to, target, false)) {
        // Built by hand because no Windows call was made: the cause "invalid name" is attached so
        // the rename error still carries a system reason.
        Common::Error e(WZT_SITE(9), Common::kErrorRenameFailed,
                        file_error_text(Common::kErrorRenameFailed));
        e.AddWin32Cause(ERROR_INVALID_NAME);
        set_error(e);
        return;
    }
    if (!admits_path(from) || !admits_path(to)) return;
    // Moving between a network path and a local one while a network token
    // is registered would run half the move under the wrong identity.
    if (network_token_value().get() != 0 && is_unc_long(from) != is_unc_long(to)) {
        // With a token registered, \\server\share\a to C:\b is refused because one side is a
        // network path and the other is not. Two network paths or two local ones pass.
        record(Common::kErrorAccessDenied);
        return;
    }
    BOOL done;
    DWORD error;
    {
        // Guarding the source alone is enough for the identity question: when a token is
        // registered, the check above has ensured that both paths are of the same kind.
        path_call_guard guard(from);
        // MoveFileW does not replace an existing target, so a name already taken is reported as an
        // error and the target stays as it was.
        done = ::MoveFileW(W(from), W(to));
        error = ::GetLastError();
    }
    if (done)
        clear_error();
    else
        set_error(file_call_error(WZT_SITE(10), error, Common::kErrorRenameFailed, "MoveFileW",
                                  from.c_str()));
}

namespace {

// The native link-information block of FileLinkInformation, laid out as the
// platform's structure (the handle field is pointer-sized).
struct link_information_head {
    BOOLEAN replace_if_exists;
    HANDLE root_directory;
    ULONG file_name_length;
    // Start of a text of variable length. On 64-bit it begins at offset 20 while sizeof the struct
    // is 24 through padding, so sizes must be computed with offsetof.
    WCHAR file_name[1];
};

constexpr ULONG kFileLinkInformation = 11;
constexpr ULONG kFileOpen = 1;
// Needs SYNCHRONIZE in the requested access. It makes calls on the handle finish before they
// return, so the returned status is final and the buffers may go.
constexpr ULONG kFileSynchronousIoNonalert = 0x20;

// The \??\ form of a long path: its second character made '?'.
std::u16string question_form(std::u16string path) {
    if (path.size() > 1) path[1] = u'?';
    return path;
}

}  // namespace

void winnt_dir::create_hard_link(const char16_t* new_name, const char16_t* existing) {
    std::u16string link, target;
    if (!new_name || !existing || !long_path(link, new_name, false) ||
        !long_path(target, existing, false)) {
        record(Common::kErrorCreateFailed);
        return;
    }
    const entry_points& e = entries();
    // CreateHardLinkW is preferred when present. The native route below serves systems without it,
    // and tests that set g_force_native_links.
    if (e.CreateHardLinkW && !g_force_native_links) {
        BOOL done;
        DWORD error;
        {
            path_call_guard guard(link);
            done = e.CreateHardLinkW(W(link), W(target), nullptr);
            error = ::GetLastError();
        }
        if (done)
            clear_error();
        else
            set_error(file_call_error(WZT_SITE(11), error, Common::kErrorCreateFailed,
                                      "CreateHardLinkW", link.c_str()));
        return;
    }
    // All three are needed: without NtClose, for instance, the opened handle could not be given
    // back.
    if (!e.NtCreateFile || !e.NtSetInformationFile || !e.NtClose) {
        record(Common::kErrorCreateFailed);
        return;
    }
    const std::u16string link_nt = question_form(link);
    nt_object_name source(target.c_str());
    const size_t name_bytes = link_nt.size() * sizeof(char16_t);
    const size_t block_size = offsetof(link_information_head, file_name) + name_bytes + 2;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[block_size]);
    if (!block) {
        record(Common::kErrorNoMemory);
        return;
    }
    std::memset(block.get(), 0, block_size);
    auto* info = reinterpret_cast<link_information_head*>(block.get());
    info->replace_if_exists = FALSE;
    // A null root directory means the link name is a complete path and not relative to an open
    // directory.
    info->root_directory = nullptr;
    info->file_name_length = ULONG(name_bytes);
    std::memcpy(info->file_name, link_nt.c_str(), name_bytes + 2);

    LONG status;
    {
        path_call_guard guard(link);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io = {};
        // The existing file is opened, not the new name; the link is then made by setting
        // information on its handle. SYNCHRONIZE is the only access asked for.
        status = e.NtCreateFile(&handle, SYNCHRONIZE, source.attributes(), &io, nullptr, 0, 0,
                                kFileOpen, kFileSynchronousIoNonalert, nullptr, 0);
        // Native status values report failure by being negative, so zero and positive ones count
        // as success.
        if (status >= 0) {
            status = e.NtSetInformationFile(handle, &io, block.get(), ULONG(block_size),
                                            kFileLinkInformation);
            // Closed whether or not the link was made. The result of the close is dropped so that
            // status keeps the outcome of the link call.
            e.NtClose(handle);
        }
    }
    if (status >= 0)
        clear_error();
    else
        record(Common::kErrorCreateFailed);
}

void winnt_dir::create_junction(const char16_t* name, const char16_t* target, uint32_t,
                                uint32_t) {
    std::u16string junction, target_long, print;
    if (!name || !target || !long_path(junction, name, false) ||
        !long_path(target_long, target, false) || !make_path(print, target, false) ||
        print.empty()) {
        record(Common::kErrorCreateFailed);
        return;
    }
    if (print.size() == 3)
        target_long += u'\\';   // a drive root keeps its backslash
    else
        print.pop_back();
    std::vector<uint8_t> data;
    // Built before the disk is touched, so a failure here leaves no directory behind.
    if (!mount_point_reparse_data(target_long, print, data)) {
        record(Common::kErrorCreateFailed);
        return;
    }
    // Held to the end of the method, since creating, opening, marking and removing the directory
    // all work on this path.
    path_call_guard guard(junction);
    if (!::CreateDirectoryW(W(junction), nullptr)) {
        const DWORD error = ::GetLastError();
        // A directory that is already there is accepted and turned into the junction; any other
        // error ends the operation.
        if (error != ERROR_ALREADY_EXISTS) {
            set_error(file_call_error(WZT_SITE(12), error, Common::kErrorCreateFailed,
                                      "CreateDirectoryW", junction.c_str()));
            return;
        }
    }
    // Backup semantics are required to open a directory at all. The reparse flag opens the
    // directory itself, so an existing junction is not followed to its target.
    HANDLE handle = ::CreateFileW(W(junction), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The last error is read before RemoveDirectoryW, which would overwrite it.
        set_error(file_call_error(WZT_SITE(13), ::GetLastError(), Common::kErrorCreateFailed,
                                  "OpenDirectoryW", junction.c_str()));
        ::RemoveDirectoryW(W(junction));
        return;
    }
    // DeviceIoControl needs a place for the byte count when no OVERLAPPED is given, even though
    // nothing is returned.
    DWORD returned = 0;
    if (::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), DWORD(data.size()), nullptr,
                          0, &returned, nullptr)) {
        ::CloseHandle(handle);
        clear_error();
        return;
    }
    // Order matters: the error is taken first, then the handle is closed, and only then is the
    // directory removed. The handle was opened without sharing, so removal would fail while it is
    // open.
    set_error(file_call_error(WZT_SITE(14), ::GetLastError(), Common::kErrorCreateFailed,
                              "FSCTL_SET_REPARSE_POINT", junction.c_str()));
    ::CloseHandle(handle);
    ::RemoveDirectoryW(W(junction));
}

// ---- volumes ---------------------------------------------------------------

bool winnt_dir::volume_path(std::u16string& path) {
    // The argument is output only, and after a false answer its content must not be used. No error
    // is recorded here for a failed GetVolumePathNameW, so callers decide what it means.
    const entry_points& e = entries();
    // This function also finds volumes mounted in a folder; the fallback below knows only the root
    // that the path syntax gives.
    if (e.GetVolumePathNameW) {
        if (!own_long_path(path)) return false;
        std::vector<wchar_t> buffer(path.size() + 1, 0);
        BOOL done;
        {
            path_call_guard guard(path);
            done = e.GetVolumePathNameW(W(path), buffer.data(), DWORD(buffer.size()));
        }
        if (!done) return false;
        path.assign(U(buffer.data()));
        return true;
    }
    // A placeholder name at the root is resolved and its one letter cut off again: \\?\C:\x
    // becomes \\?\C:\. This leaves the closing backslash that volume calls want.
    if (!long_path(path, u"\\x", false) || path.empty()) return false;
    path.pop_back();
    return true;
}

uint32_t winnt_dir::volume_kind() {
    std::u16string path;
    if (!own_long_path(path)) return kKindUnknownDrive;
    // A path that is not admitted is reported as a remote drive, without asking Windows.
    if (!admits_path(path)) return kKindRemoteDrive;
    UINT type;
    {
        path_call_guard guard(path);
        type = ::GetDriveTypeW(W(path));
    }
    // A directory below the root may be answered with "no root", so the question is put again with
    // the volume's root. volume_path rewrites path, which is why a second guard is built from the
    // new text.
    if (type == DRIVE_NO_ROOT_DIR && volume_path(path)) {
        path_call_guard guard(path);
        type = ::GetDriveTypeW(W(path));
    }
    return drive_type_kind(type);
}

void winnt_dir::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    uint64_t t = 0, f = 0, a = 0;
    // Each output is optional. They are zeroed before anything can fail, so a caller who ignores
    // the recorded error reads zeros and not stale numbers.
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    const entry_points& e = entries();
    std::u16string path;
    if (!e.GetDiskFreeSpaceExW || !own_long_path(path)) {
        record(Common::kErrorReadFailed);
        return;
    }
    if (!admits_path(path)) return;
    ULARGE_INTEGER caller = {}, all = {}, all_free = {};
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        // The first figure is what the calling user may use and the last is all free space. With
        // per-user quotas the first can be smaller, hence separate outputs.
        done = e.GetDiskFreeSpaceExW(W(path), &caller, &all, &all_free);
        error = ::GetLastError();
    }
    if (!done) {
        set_error(file_call_error(WZT_SITE(15), error, Common::kErrorReadFailed,
                                  "GetDiskFreeSpaceExW", path.c_str()));
        return;
    }
    t = all.QuadPart;
    f = all_free.QuadPart;
    a = caller.QuadPart;
    if (total) *total = t;
    if (free) *free = f;
    if (available) *available = a;
    clear_error();
}

void winnt_dir::volume_label(char16_t* buffer, uint32_t size) {
    std::u16string path;
    if (!own_long_path(path)) {
        // Every failing way out leaves an empty string, provided the buffer has room for one
        // character.
        if (buffer && size) buffer[0] = 0;
        record(Common::kErrorNotSupported);
        return;
    }
    if (!admits_path(path)) {
        if (buffer && size) buffer[0] = 0;
        return;
    }
    DWORD longest = 0, flags = 0;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        // The size counts characters, terminator included. A label that does not fit makes the
        // call fail and is reported as an error, not cut short.
        done = ::GetVolumeInformationW(W(path), reinterpret_cast<wchar_t*>(buffer), size, nullptr,
                                       &longest, &flags, nullptr, 0);
        error = ::GetLastError();
    }
    if (!done) {
        if (buffer && size) buffer[0] = 0;
        set_error(file_call_error(WZT_SITE(16), error, Common::kErrorReadFailed,
                                  "GetVolumeInformationW", path.c_str()));
        return;
    }
    clear_error();
}

uint32_t winnt_dir::sector_size() {
    // Set first so that every failure below answers 512. A disk that reports 4096 replaces it, and
    // the value is both remembered and returned.
    remember_sector_size(512);
    std::u16string path;
    if (!own_long_path(path) || !admits_path(path)) return remembered_sector_size();
    DWORD per_cluster = 0, bytes = 0, free_clusters = 0, clusters = 0;
    BOOL done;
    DWORD error;
    {
        path_call_guard guard(path);
        done = ::GetDiskFreeSpaceW(W(path), &per_cluster, &bytes, &free_clusters, &clusters);
        error = ::GetLastError();
    }
    // Only this error is worth a second try: it says that the path is a directory below the
    // volume's root. Others leave the default.
    if (!done && error == ERROR_DIR_NOT_ROOT && volume_path(path)) {
        path_call_guard guard(path);
        done = ::GetDiskFreeSpaceW(W(path), &per_cluster, &bytes, &free_clusters, &clusters);
    }
    // A reported size of zero is ignored, so the default remains.
    if (done && bytes) remember_sector_size(bytes);
    return remembered_sector_size();
}

// ---- opening directories ---------------------------------------------------

i_dir* winnt_dir::open_special_dir(uint32_t kind) {
    if (kind != kKindTemporary) return win32_dir::open_special_dir(kind);
    wchar_t temp[MAX_PATH] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    if (n == 0) {
        set_error(file_system_error(WZT_SITE(17), ::GetLastError(), Common::kErrorOpenFailed,
                                    "GetTempPathW"));
        return nullptr;
    }
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed. With MAX_PATH at 260, 259 still fits and 260 or more means temp was not
    // filled.
    if (n >= MAX_PATH) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    std::u16string full;
    if (!make_full_path(std::u16string(), full, U(temp), false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_path(full.c_str());
}

// Resolves the name and makes an object, but opens no handle and does not check that the directory
// exists. A missing one shows up at the first operation on it. The caller owns the result; errors
// are recorded on this object.
win32_dir* winnt_dir::open_path(const char16_t* name) {
    std::u16string full;
    if (!name || !make_path(full, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    auto* dir = new (std::nothrow) winnt_dir(std::move(full));
    if (!dir) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    clear_error();
    return dir;
}

uint32_t winnt_dir::program_path(wchar_t* buffer, uint32_t size) {
    // A null module stands for the program's executable. Zero means failure, and a result equal to
    // size means the path was cut.
    return ::GetModuleFileNameW(nullptr, buffer, size);
}

// ---- names -----------------------------------------------------------------

int winnt_dir::compare_names(const file_identifier* a, const file_identifier* b) {
    // CompareStringW answers 1, 2 or 3 for less, equal and greater, so subtracting 2 gives -1, 0
    // or 1. The system locale keeps the order independent of the current user's settings.
    return ::CompareStringW(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, W(identifier_name(a)), -1,
                            W(identifier_name(b)), -1) -
           2;
}

bool winnt_dir::names_equal(const char16_t* a, const char16_t* b, size_t count) {
    if (count == 0) return true;
    if (!a || !b) return false;
    // Identical text is settled here without allocating.
    if (std::memcmp(a, b, count * sizeof(char16_t)) == 0) return true;
    // Keeps 2 * count below 2^31, so it fits the DWORD passed below and the buffer size cannot
    // overflow on 32-bit.
    if (count >= (size_t(1) << 30)) return false;
    // Both names go side by side so that one call can fold them: with count 3, abc and ABC become
    // abcABC, then ABCABC, and the halves match. If memory runs out, the names count as different.
    std::unique_ptr<wchar_t[]> both(new (std::nothrow) wchar_t[2 * count]);
    if (!both) return false;
    std::memcpy(both.get(), a, count * sizeof(char16_t));
    std::memcpy(both.get() + count, b, count * sizeof(char16_t));
    const DWORD converted = ::CharUpperBuffW(both.get(), DWORD(2 * count));
    // When the first call stopped within the first half, the second name has not been folded, so
    // it gets a call of its own.
    if (converted < count) ::CharUpperBuffW(both.get() + count, DWORD(count));
    return std::memcmp(both.get(), both.get() + count, count * sizeof(wchar_t)) == 0;
}

// ---- network connections ---------------------------------------------------

void winnt_dir::connect(const wchar_t* user, const wchar_t* password, HWND owner) {
    // 1. The remote root: a server alone, else the drive or share root.
    std::u16string root;
    const size_t n = path_.size();
    const bool server_alone = n > 3 && path_[0] == u'\\' && path_[1] == u'\\' &&
                              path_.find(u'\\', 2) == n - 1;
    if (server_alone) {
        root = path_;
    } else if (!make_path(root, u"\\", false) || root.empty()) {
        record(is_root() ? Common::kErrorNotSupported : Common::kErrorOpenFailed);
        return;
    }
    root.pop_back();

    const network_entry_points& net = network_entries();
    if (!net.WNetGetUniversalNameW || !net.WNetAddConnection3W) {
        record(Common::kErrorNotSupported);
        return;
    }
    NETRESOURCEW resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    std::u16string remote;
    std::u16string local;
    // A network root names its own remote side. A drive letter must first be translated into the
    // connection behind it.
    if (root[0] == u'\\') {
        remote = root;
    } else {
        DWORD size = 240;
        std::vector<uint8_t> answer(size, 0);
        DWORD result = net.WNetGetUniversalNameW(W(root), REMOTE_NAME_INFO_LEVEL, answer.data(),
                                                 &size);
        if (result == ERROR_MORE_DATA) {
            // The failed call has stored the size it needs; a little slack is added and the call
            // is repeated once.
            size += 16;
            answer.assign(size, 0);
            result = net.WNetGetUniversalNameW(W(root), REMOTE_NAME_INFO_LEVEL, answer.data(),
                                               &size);
        }
        // The drive already has a working connection, so nothing is left to do.
        if (result == NO_ERROR) {
            clear_error();
            return;
        }
        // The drive is not a network drive, so there is nothing to connect.
        if (result == ERROR_NOT_CONNECTED) {
            record(Common::kErrorNotSupported);
            return;
        }
        // Only a remembered connection that is currently down goes on to be restored; other
        // results are reported as they are.
        if (result != ERROR_CONNECTION_UNAVAIL) {
            ::SetLastError(result);
            set_error(file_call_error(WZT_SITE(18), result, Common::kErrorOpenFailed,
                                      "WNetGetUniversalNameW", root.c_str()));
            return;
        }
        // The buffer was zero-filled, so the name pointer is null unless the call set it. It
        // points to text held by the system's answer, so the name is copied into remote.
        const auto* info = reinterpret_cast<const REMOTE_NAME_INFOW*>(answer.data());
        local = root;
        if (info->lpConnectionName) remote = U(info->lpConnectionName);
    }
    // Left null for a network root, which connects without a drive letter. The string must outlive
    // the calls below because the resource only points to it.
    if (!local.empty()) resource.lpLocalName = const_cast<wchar_t*>(W(local));

    // The system may ask the user for credentials only when there is a window to own the dialog.
    const DWORD flags = owner ? CONNECT_INTERACTIVE : 0;
    std::u16string server = remote;
    // server is cut down in place. With \\srv\share it becomes \\srv, and 5 + 1 < 11 shows there
    // is more behind it; for \\srv alone, 6 < 5 is false and the separate server step is skipped.
    const bool has_server = server_part(server);
    // More behind the server than its name: connect to the server first.
    const bool has_more = has_server && server.size() + 1 < remote.size();
    auto connect_step = [&]() -> DWORD {
        if (has_more) {
            resource.lpRemoteName = const_cast<wchar_t*>(W(server));
            DWORD r = net.WNetAddConnection3W(owner, &resource, password, user, flags);
            // The answer of the server step, success included, is final except for these two
            // errors. After them the full remote name is tried.
            if (r != ERROR_NO_SUCH_LOGON_SESSION && r != ERROR_SESSION_CREDENTIAL_CONFLICT) return r;
        }
        resource.lpRemoteName = const_cast<wchar_t*>(W(remote));
        return net.WNetAddConnection3W(owner, &resource, password, user, flags);
    };
    DWORD result;
    {
        // Impersonation applies only to a network name, and it covers the first attempt, the hook
        // and the retry alike.
        ImpersonationGuard guard(!remote.empty() && remote[0] == u'\\');
        result = connect_step();
        // Windows refuses a second set of credentials for the same server in one session. The hook
        // is given the chance to drop the old connections, and then there is exactly one retry.
        if (result == ERROR_SESSION_CREDENTIAL_CONFLICT && g_cancel_connections && has_server) {
            // Passes the bare server name: \\srv becomes srv. has_server is tested first, as
            // substr(2) throws on a shorter text.
            g_cancel_connections(true, server.substr(2).c_str());
            result = connect_step();
        }
    }
    if (result == NO_ERROR) {
        clear_error();
        return;
    }
    ::SetLastError(result);
    set_error(file_call_error(WZT_SITE(19), result, Common::kErrorAccessDenied,
                              "WNetAddConnection3W", root.c_str()));
}

// ---- links -----------------------------------------------------------------

dir_and_identifier winnt_dir::resolve_link(const file_identifier* id, bool resolve) {
    // Links are tried from the inside out: the element itself, then this directory, then the base
    // class. A null id starts with the directory.
    if (id) {
        std::unique_ptr<i_dir::iterator> it(iterate_identifier(id));
        const char16_t* target = it ? it->link_target() : nullptr;
        if (target && *target) {
            // Copied before the iterator is released, since the pointer came from it.
            std::u16string text = target;
            it.reset();
            const char16_t* rest = text.c_str();
            // rest is passed by address so the call can move it to the part that remains for the
            // identifier. It points into text, which must therefore live until the identifier is
            // built.
            i_dir* parent = open_parent_dir(&rest);
            if (!parent) return {nullptr, nullptr};
            auto* element = new (std::nothrow) the_identifier(rest);
            if (!element) {
                // The parent has no owner yet, so it must be deleted when the pair can't be
                // completed. On success the caller gets both.
                delete parent;
                record(Common::kErrorNoMemory);
                return {nullptr, nullptr};
            }
            return {parent, element};
        }
    }
    {
        std::unique_ptr<i_dir::iterator> self(iterate_self());
        const char16_t* target = self ? self->link_target() : nullptr;
        if (target && *target) {
            std::u16string text = target;
            self.reset();
            i_dir* dir = open_dir(text.c_str());
            if (!dir) return {nullptr, nullptr};
            // The element keeps its name and only the directory changes. The result carries a
            // clone, so the caller's id stays the caller's; without an id this half stays null.
            file_identifier* copy = nullptr;
            if (id) {
                copy = id->clone();
                if (!copy) {
                    delete dir;
                    record(Common::kErrorNoMemory);
                    return {nullptr, nullptr};
                }
            }
            return {dir, copy};
        }
    }
    return i_dir::resolve_link(id, resolve);
}

// ---- the root of all drives ------------------------------------------------

win32_dir* make_nt_root_dir(bool nt_family) {
    // Null means either that the system is not of the NT family or that memory ran out. The empty
    // path stands for the root above all drives.
    if (!nt_family) return nullptr;
    return new (std::nothrow) winnt_dir(std::u16string());
}

void install_nt_root_dir_factory() { set_root_dir_factory(make_nt_root_dir); }

namespace {

// Linking the directories in makes them the family directories of the
// process: the NT directory, or the 9x directory over the narrow layer.
// The profile folders are found through the shell's desktop folder.
i_dir* desktop_folder_source() { return desktop_shell_dir(); }

// The constructor runs during static initialisation, normally before main. The order between
// source files is not fixed, so static constructors elsewhere must not rely on the factory being
// set.
struct root_factory_registration {
    root_factory_registration() {
        set_root_dir_factory(make_family_root_dir);
        set_shell_dir_source(desktop_folder_source);
    }
} g_root_factory_registration;

}  // namespace
