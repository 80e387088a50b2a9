/*
 * Turns wide directory requests into the ANSI calls of Windows. A name given to a file operation
 * is first made a full path and converted by narrow_path, then offered to admits_path, and then
 * passed to the system; a name that fails to convert never reaches it. Outcomes are kept in the
 * directory's error state rather than returned, so callers must look there after the void methods.
 * Volume queries build their path from own_narrow_path or narrow_root, which rest on narrow_path
 * too. Network connection and rename at restart follow longer sequences of their own, in which
 * each step needs the result of the one before.
 */
#include "file/win9x_dir.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "file/nt_object.h"
#include "file/paths.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01442

namespace {

// Counts bytes with the terminating NUL, so the longest text that passes to_narrow has 259 bytes.
// In a double-byte code page that can be far fewer characters.
constexpr int kNarrowPathBytes = 260;


// Wide text into at most `capacity` bytes of the ANSI code page, NUL
// included; false when a character has no ANSI form or the text does not
// fit.
bool to_narrow(const char16_t* text, size_t length, int capacity, std::string& out) {
    // Clearing first means a caller that ignores the result sees an empty string, not the text of
    // an earlier conversion.
    out.clear();
    if (length == 0) return false;
    std::vector<char> buffer(size_t(capacity), 0);
    BOOL defaulted = FALSE;
    // Best-fit mapping is off so that a character without an exact ANSI form sets `defaulted`
    // instead of turning into a lookalike, which could name a different file.
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, W(text), int(length),
                                        buffer.data(), capacity, nullptr, &defaulted);
    // The length is passed explicitly, so n does not count a NUL. With a capacity of 260, n = 259
    // still leaves room for one and passes, while n = 260 is refused. Text that overruns the
    // buffer makes the call return 0.
    if (n <= 0 || n >= capacity || defaulted) return false;
    out.assign(buffer.data(), size_t(n));
    return true;
}

using get_disk_free_space_ex_a_fn = BOOL(WINAPI*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER,
                                                   PULARGE_INTEGER);
using wnet_get_universal_name_a_fn = DWORD(WINAPI*)(LPCSTR, DWORD, LPVOID, LPDWORD);
using wnet_add_connection3_a_fn = DWORD(WINAPI*)(HWND, LPNETRESOURCEA, LPCSTR, LPCSTR, DWORD);

// Looked up at first use; a second thread looking up finds the same.
get_disk_free_space_ex_a_fn disk_free_space_ex() {
    static bool looked_up = false;
    static get_disk_free_space_ex_a_fn fn = nullptr;
    // A missing export is remembered as well: fn stays null, the lookup is not repeated, and
    // free_space takes its older path. `looked_up` is set last, after fn has its value.
    if (!looked_up) {
        HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
        if (kernel)
            fn = reinterpret_cast<get_disk_free_space_ex_a_fn>(
                reinterpret_cast<void*>(::GetProcAddress(kernel, "GetDiskFreeSpaceExA")));
        looked_up = true;
    }
    return fn;
}

}  // namespace

// ---- narrow paths ----------------------------------------------------------

bool win9x_dir::narrow_path(const char16_t* name, std::string& out) const {
    // The path is completed in wide form and only then converted, so the limit applies to the full
    // path and not to the name. Every failure leaves `out` empty.
    out.clear();
    std::u16string full;
    if (!name || !make_path(full, name, false) || full.empty()) return false;
    // "C:\data\" becomes "C:\data", and a drive root "C:\" becomes "C:". The size test keeps a
    // lone backslash from turning into an empty path.
    if (full.size() > 1 && full.back() == u'\\') full.pop_back();
    return to_narrow(full.c_str(), full.size(), kNarrowPathBytes, out);
}

// narrow_path strips a trailing backslash, so the directory cannot be asked for directly. A
// one-letter child is asked for instead and its letter removed: "C:\data\x" gives "C:\data\". The
// child need not exist, but the path with it must still fit the limit.
bool win9x_dir::own_narrow_path(std::string& out) const {
    if (!narrow_path(u"x", out)) return false;
    out.pop_back();   // the trailing backslash stays
    return true;
}

// Works like own_narrow_path, but the leading backslash makes the name start at the root: from
// "C:\data\" it yields "C:\x" and then "C:\". The volume calls need this closing backslash.
bool win9x_dir::narrow_root(std::string& out) const {
    if (!narrow_path(u"\\x", out)) return false;
    out.pop_back();
    return true;
}

bool win9x_dir::admits_path(const std::string&) { return true; }

// ---- handles ---------------------------------------------------------------

HANDLE win9x_dir::create_handle(const char16_t* name, security_source*, DWORD access, DWORD share,
                                DWORD disposition, DWORD flags) {
    // A successful open does not clear the error state here, unlike the void operations below. The
    // returned handle is what tells success from failure, and the caller must close it.
    std::string path;
    if (!narrow_path(name, path)) {
        // No system call has been made yet, so there is no Windows error to attach, and just the
        // library's code is recorded.
        record(disposition == CREATE_ALWAYS ? Common::kErrorCreateFailed
                                            : Common::kErrorOpenFailed);
        return INVALID_HANDLE_VALUE;
    }
    // A refusal records nothing here. An override of admits_path that says no has to set the error
    // itself if the caller is to learn the reason.
    if (!admits_path(path)) return INVALID_HANDLE_VALUE;
    // The family has no delete sharing; the security source has nothing to
    // apply.
    HANDLE handle = ::CreateFileA(path.c_str(), access, share & ~DWORD(FILE_SHARE_DELETE), nullptr,
                                  disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The error is fetched at once, because later calls into the system could overwrite it.
        const DWORD error = ::GetLastError();
        // The function name is just a label for the error text; CreateFileA is the call made in
        // each case. CREATE_ALWAYS is the one disposition reported as a failed creation, and the
        // others count as a failed open.
        const char* function = "OpenFileA";
        uint32_t code = Common::kErrorOpenFailed;
        if (disposition == CREATE_ALWAYS) {
            function = (flags & FILE_FLAG_NO_BUFFERING) ? "CreateFileNoCacheA" : "CreateFileA";
            code = Common::kErrorCreateFailed;
        }
        // WZT_SITE supplies both site arguments of narrow_call_error. Each number from 1 to 17 is
        // used once in these functions, so a new failure place needs a number of its own.
        set_error(narrow_call_error(WZT_SITE(1), error, code, function, path.c_str()));
    }
    return handle;
}

void win9x_dir::watch_changes() {
    std::string path;
    if (!narrow_path(u".", path)) {
        record(Common::kErrorOpenFailed);
        return;
    }
    if (!admits_path(path)) return;
    // The handle is closed again as soon as it has opened, so no watch outlives the method and its
    // outcome is just the error state.
    HANDLE handle = ::FindFirstChangeNotificationA(path.c_str(), FALSE, 0x1B);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        set_error(narrow_call_error(WZT_SITE(2), ::GetLastError(), Common::kErrorOpenFailed,
                                    "FindFirstChangeNotificationA", path.c_str()));
        return;
    }
    ::FindCloseChangeNotification(handle);
    clear_error();
}

// ---- one-path operations ---------------------------------------------------

namespace {

// The shape shared by the one-path calls: the narrow path, the call, the
// error with the narrow function and path.
template <class Call>
void one_path_call(win9x_dir& dir, const char16_t* name, uint32_t invalid_code,
                   uint32_t default_code, const char* function, uint32_t site1, uint32_t site2,
                   Call call) {
    // The error codes are separate because the two failures differ: `invalid_code` is for a path
    // that never reached the system, `default_code` for a system call that failed with an error
    // the mapping does not know. `call` must return nonzero on success and leave its reason in
    // GetLastError.
    std::string path;
    if (!dir.narrow_path(name, path)) {
        dir.record(invalid_code);
        return;
    }
    if (!dir.admits_path(path)) return;
    if (call(path.c_str())) {
        dir.clear_error();
        return;
    }
    // Nothing may be put between the failed call and this line that could change the thread's last
    // error.
    dir.set_error(narrow_call_error(site1, site2, ::GetLastError(), default_code, function,
                                    path.c_str()));
}

}  // namespace

void win9x_dir::delete_file(const char16_t* name) {
    one_path_call(*this, name, Common::kErrorDeleteFailed, Common::kErrorDeleteFailed,
                  "DeleteFileA", WZT_SITE(3), [](const char* p) { return ::DeleteFileA(p); });
}

// The security source is ignored and null attributes are passed, since this family has nothing to
// apply them to.
void win9x_dir::create_dir(const char16_t* name, security_source*) {
    one_path_call(*this, name, Common::kErrorCreateFailed, Common::kErrorCreateFailed,
                  "CreateDirectoryA", WZT_SITE(4),
                  [](const char* p) { return ::CreateDirectoryA(p, nullptr); });
}

void win9x_dir::remove_dir(const char16_t* name) {
    one_path_call(*this, name, Common::kErrorDeleteFailed, Common::kErrorDeleteFailed,
                  "RemoveDirectoryA", WZT_SITE(5),
                  [](const char* p) { return ::RemoveDirectoryA(p); });
}

// The one user of one_path_call with two different codes: a path that does not convert reports a
// failed creation, a failing system call a failed write.
void win9x_dir::set_attributes(const char16_t* name, uint32_t attributes) {
    one_path_call(*this, name, Common::kErrorCreateFailed, Common::kErrorWriteFailed,
                  "SetFileAttributesA", WZT_SITE(6),
                  [attributes](const char* p) { return ::SetFileAttributesA(p, attributes); });
}

void win9x_dir::move(const char16_t* source, const char16_t* target) {
    std::string from, to;
    // Both paths must convert and both must be admitted before anything is moved, so a bad target
    // leaves the source untouched.
    if (!narrow_path(source, from) || !narrow_path(target, to)) {
        record(Common::kErrorRenameFailed);
        return;
    }
    if (!admits_path(from) || !admits_path(to)) return;
    // MoveFileA does not replace an existing target; that case ends in the error below, which
    // names the source path only.
    if (::MoveFileA(from.c_str(), to.c_str())) {
        clear_error();
        return;
    }
    set_error(narrow_call_error(WZT_SITE(7), ::GetLastError(), Common::kErrorRenameFailed,
                                "MoveFileA", from.c_str()));
}

// ---- volumes ---------------------------------------------------------------

uint32_t win9x_dir::volume_kind() {
    std::string root;
    // Failures become drive kinds here and the error state is not touched: a root that does not
    // convert is unknown, and one that is not admitted counts as remote without being asked about.
    if (!narrow_root(root)) return kKindUnknownDrive;
    if (!admits_path(root)) return kKindRemoteDrive;
    return drive_type_kind(::GetDriveTypeA(root.c_str()));
}

uint32_t win9x_dir::sector_size() {
    // Stored before the system is asked, so 512 is the answer whenever the root does not convert,
    // is not admitted, or the query fails or reports zero bytes. A later call asks again.
    remember_sector_size(512);
    std::string root;
    if (!narrow_root(root) || !admits_path(root)) return remembered_sector_size();
    DWORD per_cluster = 0, bytes = 0, free_clusters = 0, clusters = 0;
    if (::GetDiskFreeSpaceA(root.c_str(), &per_cluster, &bytes, &free_clusters, &clusters) && bytes)
        remember_sector_size(bytes);
    return remembered_sector_size();
}

void win9x_dir::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    // Each output may be null. They are zeroed first and filled only after a query has succeeded,
    // so a failure never leaves old figures behind.
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    std::string path;
    if (!own_narrow_path(path)) {
        record(Common::kErrorReadFailed);
        return;
    }
    if (!admits_path(path)) return;
    uint64_t t = 0, f = 0, a = 0;
    if (get_disk_free_space_ex_a_fn ex = disk_free_space_ex()) {
        ULARGE_INTEGER caller = {}, all = {}, all_free = {};
        if (!ex(path.c_str(), &caller, &all, &all_free)) {
            set_error(narrow_call_error(WZT_SITE(8), ::GetLastError(), Common::kErrorReadFailed,
                                        "GetDiskFreeSpaceExA", path.c_str()));
            return;
        }
        t = all.QuadPart;
        f = all_free.QuadPart;
        // The caller's figure can be smaller than all free space where quotas apply, so it is kept
        // apart as the available amount.
        a = caller.QuadPart;
    } else {
        // The older call accepts only a root directory, whereas the extended one takes any
        // directory on the volume.
        std::string root;
        if (!narrow_root(root)) {
            record(Common::kErrorReadFailed);
            return;
        }
        DWORD per_cluster = 0, bytes = 0, free_clusters = 0, clusters = 0;
        if (!::GetDiskFreeSpaceA(root.c_str(), &per_cluster, &bytes, &free_clusters, &clusters)) {
            set_error(narrow_call_error(WZT_SITE(9), ::GetLastError(), Common::kErrorReadFailed,
                                        "GetDiskFreeSpaceA", root.c_str()));
            return;
        }
        // Widened before multiplying, since the product soon passes 32 bits: 64 sectors of 512
        // bytes make 32768 bytes per cluster, and 200000 such clusters are 6553600000 bytes.
        const uint64_t cluster_bytes = uint64_t(per_cluster) * bytes;
        t = cluster_bytes * clusters;
        // The older call has no figure per user, so free and available are the same here.
        f = a = cluster_bytes * free_clusters;
    }
    if (total) *total = t;
    if (free) *free = f;
    if (available) *available = a;
    clear_error();
}

void win9x_dir::volume_label(char16_t* buffer, uint32_t size) {
    if (buffer && size) buffer[0] = 0;
    std::string path;
    if (!own_narrow_path(path)) {
        record(Common::kErrorNotSupported);
        return;
    }
    if (!admits_path(path)) return;
    char label[128] = {};
    DWORD longest = 0, flags = 0;
    if (!::GetVolumeInformationA(path.c_str(), label, sizeof(label), nullptr, &longest, &flags,
                                 nullptr, 0)) {
        set_error(narrow_call_error(WZT_SITE(10), ::GetLastError(), Common::kErrorReadFailed,
                                    "GetVolumeInformationA", path.c_str()));
        return;
    }
    // A missing or zero-sized buffer counts as a read failure even though the volume answered. The
    // -1 makes the conversion include the NUL, so the buffer needs room for the label plus one.
    if (!buffer || size == 0 ||
        ::MultiByteToWideChar(CP_ACP, 0, label, -1, reinterpret_cast<wchar_t*>(buffer), int(size)) == 0) {
        // A label too long for the buffer may have been written in part, so the text is emptied
        // again.
        if (buffer && size) buffer[0] = 0;
        record(Common::kErrorReadFailed);
        return;
    }
    clear_error();
}

// ---- opening directories ---------------------------------------------------

i_dir* win9x_dir::open_special_dir(uint32_t kind) {
    if (kind != kKindTemporary) return win32_dir::open_special_dir(kind);
    char temp[kNarrowPathBytes] = {};
    const DWORD n = ::GetTempPathA(sizeof(temp), temp);
    // On success n leaves out the NUL; when the buffer is too small it is the size needed. One
    // comparison therefore catches a path that was not written.
    if (n == 0 || n >= sizeof(temp)) {
        set_error(narrow_call_error(WZT_SITE(11), ::GetLastError(), Common::kErrorOpenFailed,
                                    "GetTempPathA", ""));
        return nullptr;
    }
    wchar_t wide[MAX_PATH - 1] = {};
    // n + 1 takes the NUL along, so `wide` ends properly for open_path. A path needing more than
    // 259 wide units with its NUL is refused.
    if (::MultiByteToWideChar(CP_ACP, 0, temp, int(n) + 1, wide, MAX_PATH - 1) == 0) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_path(U(wide));
}

win32_dir* win9x_dir::open_path(const char16_t* name) {
    std::u16string full;
    if (!name || !make_path(full, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // No system call checks that the directory exists; a wrong path shows up at the first
    // operation on it. The new object is of this same class, so directories opened from it go on
    // using the narrow calls.
    auto* dir = new (std::nothrow) win9x_dir(std::move(full));
    if (!dir) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    clear_error();
    return dir;
}

uint32_t win9x_dir::program_path(wchar_t* buffer, uint32_t size) {
    // Returns the length without the NUL, or 0 on failure. Once the buffer is known to be usable,
    // a failure leaves it as an empty string.
    if (!buffer || size == 0) return 0;
    buffer[0] = 0;
    std::unique_ptr<char[]> narrow(new (std::nothrow) char[size]);
    if (!narrow) return 0;
    const DWORD n = ::GetModuleFileNameA(nullptr, narrow.get(), size);
    // n equal to size means the path was cut off, and a truncated path is treated as a failure.
    if (n == 0 || n >= size) return 0;
    const int converted = ::MultiByteToWideChar(CP_ACP, 0, narrow.get(), -1, buffer, int(size));
    if (converted <= 0) {
        buffer[0] = 0;
        return 0;
    }
    // The converted count includes the NUL: "C:\a.exe" converts to 9 units and 8 is returned.
    return uint32_t(converted - 1);
}

// ---- names -----------------------------------------------------------------

namespace {

// The narrow name an identifier carries; a wide-only identifier's name is
// converted.
std::string identifier_narrow_name(const file_identifier* id) {
    // A null identifier or one of another type fails the cast and gives an empty name. So does a
    // wide name that to_narrow refuses.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) return std::string();
    if (const char* narrow = static_cast<const char*>(named->data())) return narrow;
    std::string out;
    const char16_t* name = named->name();
    to_narrow(name, std::char_traits<char16_t>::length(name), kNarrowPathBytes, out);
    return out;
}

}  // namespace

int win9x_dir::compare_names(const file_identifier* a, const file_identifier* b) {
    const std::string first = identifier_narrow_name(a);
    const std::string second = identifier_narrow_name(b);
    // CompareStringA answers 1, 2 or 3 for less, equal and greater; subtracting 2 gives the usual
    // -1, 0 and 1. Its failure value 0 comes out as -2.
    return ::CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, first.c_str(), -1,
                            second.c_str(), -1) -
           2;
}

bool win9x_dir::names_equal(const char16_t* a, const char16_t* b, size_t count) {
    // Zero characters are equal even when a pointer is null, so this test has to come before the
    // null check.
    if (count == 0) return true;
    if (!a || !b) return false;
    // Identical text is settled without conversion, which also lets equal names longer than the
    // buffer halves match.
    if (std::memcmp(a, b, count * sizeof(char16_t)) == 0) return true;
    char both[2 * kNarrowPathBytes];
    const int first = ::WideCharToMultiByte(CP_ACP, 0, W(a), int(count), both, kNarrowPathBytes,
                                            nullptr, nullptr);
    // The second name is placed directly behind the first, so one upper-casing call covers both.
    // "Ab" and "aB" give "AbaB", then "ABAB", and the two halves of 2 bytes are compared. A failed
    // first conversion returns 0, which keeps this address inside the buffer until the check
    // below.
    const int second = ::WideCharToMultiByte(CP_ACP, 0, W(b), int(count), both + first,
                                             kNarrowPathBytes, nullptr, nullptr);
    if (first <= 0 || second <= 0 || first != second) return false;
    const DWORD converted = ::CharUpperBuffA(both, DWORD(2 * first));
    if (converted < DWORD(first)) ::CharUpperBuffA(both + first, DWORD(first));
    return std::memcmp(both, both + first, size_t(first)) == 0;
}

// ---- network connections ---------------------------------------------------

void win9x_dir::connect(const wchar_t* user, const wchar_t* password, HWND owner) {
    std::string narrow_user, narrow_password;
    auto convert = [](const wchar_t* text, std::string& out) {
        // Null and empty both convert to an empty string, but only null is passed on as null
        // below. The network call tells them apart: null asks for the default user or password, an
        // empty password means none. to_narrow would refuse an empty text, hence the early return.
        if (!text) return true;
        const size_t length = std::char_traits<wchar_t>::length(text);
        if (length == 0) return true;
        return to_narrow(U(text), length, kNarrowPathBytes, out);
    };
    if (!convert(user, narrow_user) || !convert(password, narrow_password)) {
        record(Common::kErrorOpenFailed);
        return;
    }
    connect_narrow(user ? narrow_user.c_str() : nullptr, password ? narrow_password.c_str() : nullptr,
                   owner);
}

void win9x_dir::connect_narrow(const char* user, const char* password, HWND owner) {
    // 1. The remote root: a server alone keeps its own path, else the drive
    //    or share root without its trailing backslash.
    std::string root;
    const size_t n = path_.size();
    // True when the first backslash after the leading two is also the last character. "\\srv\" has
    // 6 characters and its backslash at index 5, so it is a server alone; in "\\srv\share\" index
    // 5 is not the end.
    const bool server_alone = n > 3 && path_[0] == u'\\' && path_[1] == u'\\' &&
                              path_.find(u'\\', 2) == n - 1;
    if (server_alone ? !own_narrow_path(root) : !narrow_path(u"\\", root)) {
        record(Common::kErrorOpenFailed);
        return;
    }
    // Loaded once and kept for the life of the process, so the addresses fetched from it stay
    // valid. Both functions must be found before either is used.
    static HMODULE mpr = ::LoadLibraryA("mpr.dll");
    auto get_universal = mpr ? reinterpret_cast<wnet_get_universal_name_a_fn>(
                                   reinterpret_cast<void*>(::GetProcAddress(mpr, "WNetGetUniversalNameA")))
                             : nullptr;
    auto add_connection = mpr ? reinterpret_cast<wnet_add_connection3_a_fn>(
                                    reinterpret_cast<void*>(::GetProcAddress(mpr, "WNetAddConnection3A")))
                              : nullptr;
    if (!get_universal || !add_connection) {
        record(Common::kErrorNotSupported);
        return;
    }
    // 2. A drive letter is asked for its connection.
    std::string remote, local;
    // A network root is itself the remote name. `local` stays empty, so the connection is made
    // without a drive letter.
    if (root[0] == '\\') {
        remote = root;
    } else {
        DWORD size = 240;
        std::vector<uint8_t> answer(size, 0);
        DWORD result = get_universal(root.c_str(), REMOTE_NAME_INFO_LEVEL, answer.data(), &size);
        // The call has put the required size into `size`. The buffer is enlarged and zeroed, and
        // the question is asked once more, not in a loop.
        if (result == ERROR_MORE_DATA) {
            size += 16;
            answer.assign(size, 0);
            result = get_universal(root.c_str(), REMOTE_NAME_INFO_LEVEL, answer.data(), &size);
        }
        // The drive is already connected, so the work is done and the user and password are not
        // used.
        if (result == NO_ERROR) {
            clear_error();
            return;
        }
        // Just this one result goes on: the drive has a remembered connection that is not active
        // now. These functions return their error directly, so `result` is reported and not
        // GetLastError.
        if (result != ERROR_CONNECTION_UNAVAIL) {
            set_error(narrow_call_error(WZT_SITE(12), result, Common::kErrorOpenFailed,
                                        "WNetGetUniversalNameA", root.c_str()));
            return;
        }
        // The name in this structure points into `answer`, so it is copied to `remote` while the
        // buffer still exists. A zeroed buffer makes an unfilled name read as null.
        const auto* info = reinterpret_cast<const REMOTE_NAME_INFOA*>(answer.data());
        local = root;
        if (info->lpConnectionName) remote = info->lpConnectionName;
    }
    // 3. One connection attempt with the whole remote name.
    NETRESOURCEA resource = {};
    resource.dwType = RESOURCETYPE_DISK;
    // The structure holds plain pointers into `local` and `remote`; neither string may change
    // before the call returns.
    resource.lpLocalName = local.empty() ? nullptr : &local[0];
    resource.lpRemoteName = &remote[0];
    // The password comes before the user here, the reverse of this method's own parameters.
    // Windows may show a dialog only if there is an owner window.
    const DWORD result =
        add_connection(owner, &resource, password, user, owner ? CONNECT_INTERACTIVE : 0);
    if (result == NO_ERROR) {
        clear_error();
        return;
    }
    set_error(narrow_call_error(WZT_SITE(13), result, Common::kErrorAccessDenied,
                                "WNetAddConnection3A", root.c_str()));
}

// ---- control requests ------------------------------------------------------

void win9x_dir::file_system_name(char16_t* name) {
    // `name` must not be null and must have room for 64 characters, the size given to the
    // conversion below. It is empty after any failure.
    name[0] = 0;
    std::string root;
    if (!narrow_root(root)) {
        record(Common::kErrorOpenFailed);
        return;
    }
    if (!admits_path(root)) return;
    char narrow[261] = {};
    DWORD longest = 0, flags = 0;
    // The label is not wanted, so its buffer is null with size 0 and just the file system's name
    // is filled in.
    if (!::GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, &longest, &flags, narrow,
                                 sizeof(narrow))) {
        set_error(narrow_call_error(WZT_SITE(14), ::GetLastError(), Common::kErrorOpenFailed,
                                    "GetVolumeInformationA", root.c_str()));
        return;
    }
    if (::MultiByteToWideChar(CP_ACP, 0, narrow, -1, reinterpret_cast<wchar_t*>(name), 64) == 0) {
        name[0] = 0;
        record(Common::kErrorOpenFailed);
        return;
    }
    clear_error();
}

void win9x_dir::pending_rename(const char16_t* source, const char16_t* target) {
    // 1.-2. Local narrow paths without a trailing backslash.
    std::string from, to;
    // Network paths, known by their leading backslash, are refused on either side. A null target
    // means deletion and skips the target checks. Reading the first character is valid because
    // narrow_path succeeds only with a non-empty text.
    if (!narrow_path(source, from) || from[0] == '\\' ||
        (target && (!narrow_path(target, to) || to[0] == '\\'))) {
        record(Common::kErrorRenameFailed);
        return;
    }
    // 3.-4. "wininit.ini" takes short names; the key of a deletion is NUL.
    char short_from[kNarrowPathBytes] = {};
    DWORD n = ::GetShortPathNameA(from.c_str(), short_from, sizeof(short_from));
    // As with the temporary path, a result at or above the buffer size means nothing usable was
    // written.
    if (n == 0 || n >= sizeof(short_from)) {
        set_error(narrow_call_error(WZT_SITE(15), ::GetLastError(), Common::kErrorRenameFailed,
                                    "GetShortPathNameA", from.c_str()));
        return;
    }
    // Stays "NUL" for a deletion and is overwritten when there is a target.
    char short_to[kNarrowPathBytes] = "NUL";
    if (target) {
        n = ::GetShortPathNameA(to.c_str(), short_to, sizeof(short_to));
        if (n == 0 || n >= sizeof(short_to)) {
            set_error(narrow_call_error(WZT_SITE(16), ::GetLastError(), Common::kErrorRenameFailed,
                                        "GetShortPathNameA", to.c_str()));
            return;
        }
    }
    // 5. The line key=source in the [rename] section.
    if (!::WritePrivateProfileStringA("rename", short_to, short_from, "wininit.ini")) {
        set_error(file_system_error(WZT_SITE(17), ::GetLastError(), Common::kErrorRenameFailed,
                                    "WritePrivateProfileStringA"));
        return;
    }
    clear_error();
}

void win9x_dir::control(void* request) {
    if (!request) {
        unsupported();
        return;
    }
    // The tag alone decides which structure the request is cast to, so it must match the object
    // the caller passes. Tags not handled here go to the base class.
    switch (static_cast<control_request*>(request)->tag) {
    case kControlFileSystemName:
        file_system_name(static_cast<file_system_name_request*>(request)->name);
        return;
    case kControlPendingRename: {
        auto* r = static_cast<pending_rename_request*>(request);
        pending_rename(r->source, r->target);
        return;
    }
    default:
        win32_dir::control(request);
        return;
    }
}
