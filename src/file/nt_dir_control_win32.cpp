// The control requests that the NT directory answers itself.
#include <windows.h>
#include <winioctl.h>

#include <string>

#include "file/file_backup.h"
#include "file/file_backup_win32.h"
#include "file/nt_dir.h"
#include "file/nt_object.h"
#include "file/nt_object_guards.h"
#include "file/paths.h"
#include "file/system_entries.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

// Answers the optional requests that act on one entry or on the directory itself. A caller's
// record enters through one switch on its tag. Each case turns the entry name into a full path,
// usually the long form, makes the system call under a guard, and leaves the outcome in the
// directory's last error, with answers written back into the record. System functions looked up by
// name are fetched through small helpers that can yield null, which the cases report as not
// supported. Tags without a case go on to the base class.
#define WZT_SOURCE_ID 0x00C01705

namespace {

using encrypt_file_fn = BOOL(WINAPI*)(LPCWSTR);
using decrypt_file_fn = BOOL(WINAPI*)(LPCWSTR, DWORD);
using set_file_short_name_fn = BOOL(WINAPI*)(HANDLE, LPCWSTR);

// The holder is a function-local static, so it is constructed once, on the first request that
// needs it. The result can be null, and callers test it before calling.
encrypt_file_fn encrypt_file_entry() {
    static file_entry<encrypt_file_fn> entry("advapi32.dll", "EncryptFileW");
    return entry.get();
}

decrypt_file_fn decrypt_file_entry() {
    static file_entry<decrypt_file_fn> entry("advapi32.dll", "DecryptFileW");
    return entry.get();
}

set_file_short_name_fn set_file_short_name_entry() {
    static file_entry<set_file_short_name_fn> entry("kernel32.dll", "SetFileShortNameW");
    return entry.get();
}

// An identifier of another class gives the literal instead of null, so the path functions always
// receive a readable string. The returned pointer belongs to the identifier and is valid only as
// long as that lives.
const char16_t* control_identifier_name(const file_identifier* id) {
    const auto* named = dynamic_cast<const the_identifier*>(id);
    return named ? named->name() : u"";
}

// The FILETIME value of milliseconds since 1970; 0 stays 0 (unchanged).
FILETIME request_time(uint64_t millis) {
    // Shifts the epoch first, then scales milliseconds to 100 ns units: 1000 becomes (1000 +
    // 11644473600000) * 10000 = 116444736010000000. Zero must bypass the sum, or "unchanged" would
    // turn into 1970-01-01.
    const uint64_t value = millis == 0 ? 0 : (millis + uint64_t(kUnixEpochMs1601)) * 10000u;
    FILETIME time;
    time.dwLowDateTime = DWORD(value);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

// A restart rename takes plain local paths: valid, not beginning with a
// backslash, without a trailing backslash.
bool local_full_path(const winnt_dir& dir, const char16_t* name, std::u16string& out) {
    // A leading backslash means a network or long-form path. Delayed renames run early in the next
    // start, before the network is available, so these are refused. `out` may already be changed
    // when this returns false.
    if (!name || !dir.make_path(out, name, false) || out.empty() || out[0] == u'\\') return false;
    if (out.back() == u'\\') out.pop_back();
    return !out.empty();
}

}  // namespace

// The tag alone decides which structure the pointer is cast to, so the caller must pass the record
// that belongs to its tag. A null request replaces a pending error too, because `unsupported`
// records unconditionally.
void winnt_dir::control(void* request) {
    if (!request) {
        unsupported();
        return;
    }
    switch (static_cast<control_request*>(request)->tag) {
    case kControlEncrypt: {
        auto* r = static_cast<encrypt_request*>(request);
        std::u16string path;
        if (!r->name || !long_path(path, r->name, false)) {
            record(Common::kErrorOpenFailed);
            return;
        }
        const bool encrypt = r->encrypt != 0;
        // Only the function for the wanted direction is looked up and the other pointer stays
        // null, so the single test below covers both directions.
        encrypt_file_fn encrypt_fn = encrypt ? encrypt_file_entry() : nullptr;
        decrypt_file_fn decrypt_fn = encrypt ? nullptr : decrypt_file_entry();
        if (!encrypt_fn && !decrypt_fn) {
            record(Common::kErrorNotSupported);
            return;
        }
        BOOL done;
        DWORD error;
        {
            // The block ends the guard before the error object is built. The error code is read
            // inside it, since leaving the guard runs further code that could overwrite the
            // thread's value.
            path_call_guard guard(path);
            done = encrypt ? encrypt_fn(W(path)) : decrypt_fn(W(path), 0);
            error = ::GetLastError();
        }
        if (done)
            clear_error();
        else
            set_error(file_call_error(WZT_SITE(1), error, Common::kErrorAccessDenied,
                                      encrypt ? "EncryptFileW" : "DecryptFileW", path.c_str()));
        return;
    }
    case kControlCompression: {
        auto* r = static_cast<compression_request*>(request);
        std::u16string path;
        if (!own_long_path(path)) {
            record(Common::kErrorOpenFailed);
            return;
        }
        path_call_guard guard(path);
        // Backup semantics are required to open a directory at all, and the compression request
        // needs both read and write access. With the reparse flag a link is opened itself, not its
        // target.
        HANDLE handle = ::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            set_error(file_call_error(WZT_SITE(2), ::GetLastError(), Common::kErrorOpenFailed,
                                      "OpenFileW", path.c_str()));
            return;
        }
        // Only the low byte counts: 0x101 compresses, while 0x100 masks to 0 and removes
        // compression.
        USHORT format = (r->flag & 0xFF) ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
        DWORD returned = 0;
        if (::DeviceIoControl(handle, FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr, 0,
                              &returned, nullptr))
            clear_error();
        else
            set_error(file_system_error(WZT_SITE(3), ::GetLastError(), Common::kErrorNotSupported,
                                        "FSCTL_SET_COMPRESSION"));
        ::CloseHandle(handle);
        return;
    }
    case kControlBackup: {
        auto* r = static_cast<backup_request*>(request);
        std::u16string path;
        // Without an entry the request covers the directory itself, named as ".".
        if (!long_path(path, r->entry ? control_identifier_name(r->entry) : u".", false)) {
            record(Common::kErrorOpenFailed);
            return;
        }
        set_error(backup_file_streams(path.c_str(), r->sink, r->progress, r->flags));
        return;
    }
    case kControlRestore: {
        auto* r = static_cast<restore_request*>(request);
        std::u16string path;
        if (!long_path(path, r->name ? r->name : u".", false)) {
            record(Common::kErrorCreateFailed);
            return;
        }
        set_error(restore_file_streams(path.c_str(), r->source, r->progress, r->flags));
        return;
    }
    case kControlFileSystemName: {
        auto* r = static_cast<file_system_name_request*>(request);
        // Emptied before anything can fail, so the caller finds a terminated string on every
        // return path.
        r->name[0] = 0;
        std::u16string path;
        if (!own_long_path(path)) {
            record(Common::kErrorOpenFailed);
            return;
        }
        // A refusal returns without recording anything here; the last error stays as `admits_path`
        // left it.
        if (!admits_path(path)) return;
        DWORD longest = 0, flags = 0;
        BOOL done;
        DWORD error;
        {
            path_call_guard guard(path);
            // The size counts characters including the terminator, so it must match the 64
            // elements of the record's `name`.
            done = ::GetVolumeInformationW(W(path), nullptr, 0, nullptr, &longest, &flags,
                                           reinterpret_cast<wchar_t*>(r->name), 64);
            error = ::GetLastError();
        }
        // The call accepts only the root of a volume. For a deeper directory `path` is replaced by
        // the volume's mount path and the query repeated, under a new guard made for the new path.
        if (!done && error == ERROR_DIR_NOT_ROOT) {
            if (!volume_path(path)) {
                record(Common::kErrorOpenFailed);
                return;
            }
            path_call_guard guard(path);
            done = ::GetVolumeInformationW(W(path), nullptr, 0, nullptr, &longest, &flags,
                                           reinterpret_cast<wchar_t*>(r->name), 64);
            error = ::GetLastError();
        }
        if (done) {
            clear_error();
        } else {
            // A failed call may have left something in the buffer, so it is emptied again.
            r->name[0] = 0;
            set_error(file_call_error(WZT_SITE(4), error, Common::kErrorOpenFailed,
                                      "GetVolumeInformationW", path.c_str()));
        }
        return;
    }
    case kControlSetSecurityBlocks: {
        auto* r = static_cast<set_security_blocks_request*>(request);
        std::u16string path;
        if (!r->name || !long_path(path, r->name, false)) {
            record(Common::kErrorCreateFailed);
            return;
        }
        file_security_blocks blocks;
        // A block cut short still gives its complete entries; they are
        // written, the rest stays as it is.
        if (r->block) (void)blocks.load(r->block, r->size);
        {
            path_call_guard guard(path);
            LastErrorKeeper keep;
            // The single writes are not reported: security that cannot be
            // written leaves the file as it was.
            (void)blocks.write_to(path.c_str());
        }
        // Success here means only that the name gave a valid path; it does not tell whether the
        // blocks were loaded or written.
        clear_error();
        return;
    }
    case kControlPendingRename: {
        auto* r = static_cast<pending_rename_request*>(request);
        std::u16string source, target;
        // A null target skips the second check and is passed on as null, which makes the system
        // delete the source at the next start.
        if (!local_full_path(*this, r->source, source) ||
            (r->target && !local_full_path(*this, r->target, target))) {
            record(Common::kErrorRenameFailed);
            return;
        }
        BOOL done;
        DWORD error;
        {
            Wow64RedirectionGuard redirection;
            done = Windows::Layer().MoveFileEx(W(source), r->target ? W(target) : nullptr,
                                               MOVEFILE_DELAY_UNTIL_REBOOT);
            error = ::GetLastError();
        }
        if (done)
            clear_error();
        else
            set_error(file_call_error(WZT_SITE(5), error, Common::kErrorRenameFailed,
                                      "MoveFileExW", source.c_str()));
        return;
    }
    case kControlSetEntryTimes: {
        auto* r = static_cast<entry_times_request*>(request);
        std::u16string path;
        if (!r->name || !long_path(path, r->name, false)) {
            record(Common::kErrorOpenFailed);
            return;
        }
        path_call_guard guard(path);
        // Changing times needs only the right to write attributes, so no data access is requested.
        // Backup semantics let the entry be a directory.
        HANDLE handle = ::CreateFileW(W(path), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            set_error(file_call_error(WZT_SITE(6), ::GetLastError(), Common::kErrorOpenFailed,
                                      "OpenFileW", path.c_str()));
            return;
        }
        const FILETIME creation = request_time(r->creation_time);
        const FILETIME access = request_time(r->access_time);
        const FILETIME write = request_time(r->write_time);
        // The system takes creation, access, write, whereas the record stores write, creation,
        // access; keep the order when editing either.
        if (::SetFileTime(handle, &creation, &access, &write))
            clear_error();
        else
            set_error(file_system_error(WZT_SITE(7), ::GetLastError(), Common::kErrorWriteFailed,
                                        "SetFileTime"));
        ::CloseHandle(handle);
        return;
    }
    case kControlSetShortName: {
        auto* r = static_cast<short_name_request*>(request);
        set_file_short_name_fn set_short = set_file_short_name_entry();
        if (!set_short) {
            record(Common::kErrorNotSupported);
            return;
        }
        // `create_handle` reports through the last error, so an older pending error must go first
        // or `failed()` below would mistake it for a failed open.
        clear_error();
        HANDLE handle = create_handle(r->name, nullptr, GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS);
        if (failed()) {
            // The error decides, not the handle, so a handle that came back along with an error
            // still has to be closed.
            if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
            return;
        }
        const wchar_t* short_name =
            reinterpret_cast<const wchar_t*>(r->short_name ? r->short_name : u"");
        if (set_short(handle, short_name)) {
            clear_error();
        } else {
            const DWORD error = ::GetLastError();
            std::u16string own;
            // The error names this directory, not the entry; if the long form cannot be built, the
            // plain path serves instead.
            if (!own_long_path(own)) own = path_;
            set_error(file_call_error(WZT_SITE(8), error, Common::kErrorRenameFailed,
                                      "SetFileShortNameW", own.c_str()));
        }
        ::CloseHandle(handle);
        return;
    }
    default:
        // The base class receives the untouched record and sets the outcome itself.
        win32_dir::control(request);
        return;
    }
}
