/*
 * Moves the backup stream of one open file between the system's backup functions and the program's
 * own streams. Backing up works in two ways: a pump pushes blocks into a consumer, or
 * `NTBackupStream` lets a caller pull bytes and skip forward. Restoring reads 4096 bytes at a
 * time, has the format checker approve them and only then writes them. Each transfer carries one
 * system context pointer, null at first, through its calls, and a last call with the abort
 * argument set releases it. Errors take their cause from the thread's last system error, so they
 * must be built before another system call can change it.
 */
#include "file/backup_stream_win32.h"

#include <memory>
#include <new>

#include "file/nt_object.h"
#include "file/system_entries.h"

#define WZT_SOURCE_ID 0x00C01702

uint32_t current_system_error() { return ::GetLastError(); }

namespace {

constexpr DWORD kWriteBufferSize = 4096;

// The error of a missing backup function: the calls fail as the system's
// own would on a system without the interface.
BOOL missing_function() {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL call_backup_read(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD done, BOOL abort,
                      BOOL security, LPVOID* context) {
    backup_read_fn fn = system_backup_read();
    // Cleared first, because callers look at the count even after a failure, and a missing
    // function would not set it.
    if (done) *done = 0;
    return fn ? fn(handle, buffer, size, done, abort, security, context) : missing_function();
}

BOOL call_backup_write(HANDLE handle, LPBYTE buffer, DWORD size, LPDWORD done, BOOL abort,
                       BOOL security, LPVOID* context) {
    backup_write_fn fn = system_backup_write();
    if (done) *done = 0;
    return fn ? fn(handle, buffer, size, done, abort, security, context) : missing_function();
}

}  // namespace

// ---- the read pump ---------------------------------------------------------

Common::Error pump_backup_read(HANDLE handle, file_backup_stream* consumer,
                               BackupContext& context, bool process_security) {
    LPVOID read_context = nullptr;
    // Tells the end of the data from a real failure. A stream of exactly 32768 bytes fills two
    // blocks; if the third call then fails with ERROR_NOT_SUPPORTED and no bytes, that is the end.
    // The same answer to the very first call is an error.
    bool previous_filled = false;
    for (;;) {
        file_backup_raw_data_factory::block b =
            consumer->create(file_backup_raw_data_factory::kDefaultSize);
        if (!b) return context.MakeErrorWithCause(WZT_SITE(1), Common::Error(WZT_SITE(2),
                                                  Common::kErrorNoMemory,
                                                  file_error_text(Common::kErrorNoMemory)),
                                                  kHintStream);
        DWORD got = 0;
        if (!call_backup_read(handle, b->data(), b->capacity(), &got, FALSE,
                              process_security ? TRUE : FALSE, &read_context)) {
            const DWORD e = ::GetLastError();
            // The end of a stream may be reported as "not supported" once
            // the last block has been handed out.
            const bool tolerated =
                e == 0 || (e == ERROR_NOT_SUPPORTED && (got != 0 || previous_filled));
            if (!tolerated) {
                consumer->release(b);
                // Built before the call that releases the context, since that call may replace the
                // system error this one reads.
                Common::Error err = context.MakeError(WZT_SITE(3), kHintStream);
                if (read_context)
                    call_backup_read(handle, nullptr, 0, nullptr, TRUE, FALSE, &read_context);
                return err;
            }
            // A tolerated failure that still delivered bytes goes on below, so those bytes are
            // written like others.
            if (got == 0) {
                consumer->release(b);
                break;
            }
        }
        const bool filled = got == b->capacity();
        previous_filled = filled;
        // Progress is counted before the write; when the user stops, the block just read is
        // dropped and never reaches the consumer.
        if (!context.AddProcessed(got)) {
            consumer->release(b);
            if (read_context) call_backup_read(handle, nullptr, 0, nullptr, TRUE, FALSE, &read_context);
            return Common::Error(WZT_SITE(4), Common::kErrorCancelled,
                                 file_error_text(Common::kErrorCancelled));
        }
        b->set_length(got);
        consumer->write(b);
        if (consumer->failed()) {
            Common::Error err =
                context.MakeErrorWithCause(WZT_SITE(5), consumer->last_error(), kHintStream);
            if (read_context) call_backup_read(handle, nullptr, 0, nullptr, TRUE, FALSE, &read_context);
            return err;
        }
        // A block that is not full ends the loop without another read: 20000 bytes arrive as 16384
        // and 3616. A successful read of 0 bytes also ends it, after a block of length 0 has been
        // written.
        if (!filled) break;
    }
    // A failure to release the context makes the whole backup fail, even though the data has been
    // handed over.
    if (read_context &&
        !call_backup_read(handle, nullptr, 0, nullptr, TRUE, FALSE, &read_context))
        return context.MakeError(WZT_SITE(6), kHintStream);
    return Common::Error();
}

// ---- NTBackupStream --------------------------------------------------------

NTBackupStream::~NTBackupStream() {
    // A stream that was never used has no context and makes no system call here. The result is
    // dropped, as a destructor has no way to return it.
    if (read_context_) call_backup_read(nullptr, nullptr, 0, nullptr, TRUE, FALSE, &read_context_);
}

void NTBackupStream::read(void* buffer, uint32_t length, uint32_t* done) {
    if (done) *done = 0;
    if (failed()) return;
    // Noted before the call, which may itself set the context. Afterwards a first read, where
    // ERROR_NOT_SUPPORTED without bytes is an error, would look like a later one, where it means
    // the end.
    const bool had_context = read_context_ != nullptr;
    DWORD got = 0;
    if (!call_backup_read(handle_, static_cast<LPBYTE>(buffer), length, &got, FALSE,
                          process_security_ ? TRUE : FALSE, &read_context_)) {
        const DWORD e = ::GetLastError();
        if (!(e == 0 || (e == ERROR_NOT_SUPPORTED && (had_context || got != 0))))
            set_error(context_.MakeError(WZT_SITE(7), kHintStream));
    }
    position_ += got;
    if (done) *done = got;
}

uint64_t NTBackupStream::seek_current(int64_t delta) {
    if (failed()) return position_;
    backup_seek_fn seek = system_backup_seek();
    DWORD low = 0, high = 0;
    // The system takes the distance as two 32-bit halves: 0x100000005 is passed as low 5 and high
    // 1.
    const uint64_t distance = uint64_t(delta);
    BOOL done = seek ? seek(handle_, DWORD(distance), DWORD(distance >> 32), &low, &high,
                            &read_context_)
                     : missing_function();
    if (!done) set_error(context_.MakeError(WZT_SITE(8), kHintStream));
    // Advances by the distance the system reports as moved, not by the one asked for. The splitter
    // compares this position with its own count to notice a skip that fell short.
    position_ += (uint64_t(high) << 32) | low;
    return position_;
}

uint64_t NTBackupStream::seek_begin(uint64_t) {
    unsupported();
    return position_;
}

uint64_t NTBackupStream::seek_end(int64_t) {
    unsupported();
    return position_;
}

uint64_t NTBackupStream::rewind() {
    unsupported();
    return position_;
}

uint64_t NTBackupStream::size() {
    unsupported();
    return 0;
}

// ---- the write pump --------------------------------------------------------

namespace {

// A target is remote when its drive letter (the first ':' within the first
// six characters, followed by a backslash, as in \\?\Z:\) is a network
// drive.
bool is_remote_target(const char16_t* path) {
    if (!path) return false;
    std::u16string text(path);
    const size_t colon = text.find(u':');
    if (colon == std::u16string::npos || colon >= 6 || colon + 1 >= text.size() ||
        text[colon + 1] != u'\\')
        return false;
    // The root keeps the prefix and the backslash: Z:\dir\file gives Z:\.
    const std::u16string root = text.substr(0, colon + 2);
    return ::GetDriveTypeW(reinterpret_cast<const wchar_t*>(root.c_str())) == DRIVE_REMOTE;
}

}  // namespace

Common::Error pump_backup_write(const char16_t* path, HANDLE handle, i_file* source,
                                BackupContext& context, bool process_security) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kWriteBufferSize]);
    if (!buffer)
        return Common::Error(WZT_SITE(9), Common::kErrorNoMemory,
                             file_error_text(Common::kErrorNoMemory));
    Common::Error result;
    LPVOID write_context = nullptr;
    // The stored stream is untrusted: a block that breaks the format never
    // reaches the system.
    backup_stream_checker checker;
    // Starts at the full size only to enter the loop. A shorter read ends it once that block is
    // handled, so 5000 bytes are taken as 4096 and 904.
    uint32_t got = kWriteBufferSize;
    while (got == kWriteBufferSize) {
        got = 0;
        source->read(buffer.get(), kWriteBufferSize, &got);
        if (source->failed()) {
            // The source's end-of-file error is a normal end, not a failure; `finish` below
            // decides whether the stream was complete.
            if (source->last_error().Code() == Common::kErrorEndOfFile) break;
            result = context.MakeErrorWithCause(WZT_SITE(10), source->last_error(), kHintStream);
            break;
        }
        Common::Error format = checker.feed(buffer.get(), got);
        if (!format.IsEmpty()) {
            result = context.MakeErrorWithCause(WZT_SITE(15), format, kHintStream);
            break;
        }
        // Repeats the same buffer with the same length until it is written, given up or dropped.
        for (;;) {
            DWORD written = 0;
            if (call_backup_write(handle, buffer.get(), got, &written, FALSE,
                                  process_security ? TRUE : FALSE, &write_context))
                break;
            // Kept in a local because the drive check and the question to the user may change the
            // thread's error; it is put back before the error is built.
            const DWORD e = ::GetLastError();
            if (e == ERROR_ACCESS_DENIED && process_security && is_remote_target(path)) {
                const uint32_t answer = context.AskSecurity();
                if (answer == backup_progress::kStop) {
                    result = Common::Error(WZT_SITE(11), Common::kErrorCancelled,
                                           file_error_text(Common::kErrorCancelled));
                    break;
                }
                // Holds for the rest of the file, not only for this block, and as the question
                // needs `process_security`, it is not asked again.
                if (answer == backup_progress::kWithoutSecurity) process_security = false;
                if (answer == backup_progress::kRetry || answer == backup_progress::kWithoutSecurity)
                    continue;
                // Any other answer drops this block and goes on.
                break;
            }
            // A failed block does not end the copy; the error recorded last
            // is the result.
            ::SetLastError(e);
            result = context.MakeError(WZT_SITE(12), kHintStream);
            break;
        }
        // The breaks above leave only the inner loop, so a stop has to be tested again here. Other
        // write errors let the next block be read.
        if (result.Code() == Common::kErrorCancelled) break;
        if (!context.AddProcessed(got)) {
            result = Common::Error(WZT_SITE(13), Common::kErrorCancelled,
                                   file_error_text(Common::kErrorCancelled));
            break;
        }
    }
    // The completeness check runs only when nothing went wrong before; a stopped or failed
    // transfer keeps its own error and is not reported as corrupted.
    if (result.IsEmpty()) {
        // A stream cut short is as broken as a wrong header.
        Common::Error format = checker.finish();
        if (!format.IsEmpty()) result = context.MakeErrorWithCause(WZT_SITE(19), format, kHintStream);
    }
    if (write_context) {
        DWORD written = 0;
        // A failed release replaces an empty result or a stop, but never hides an earlier read,
        // format or write error.
        if (!call_backup_write(handle, nullptr, 0, &written, TRUE, FALSE, &write_context) &&
            (result.IsEmpty() || result.Code() == Common::kErrorCancelled))
            result = context.MakeError(WZT_SITE(14), kHintStream);
    }
    return result;
}

// ---- privileges ------------------------------------------------------------

namespace {

bool g_backup_enabled = false;
bool g_restore_enabled = false;

Common::Error privilege_error(uint32_t site1, uint32_t site2, const char* function) {
    // Reads the thread's last error, so callers build it before closing the token.
    return file_system_error(site1, site2, ::GetLastError(), Common::kErrorAccessDenied, function);
}

Common::Error enable_privilege(const char* name) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return privilege_error(WZT_SITE(16), "OpenProcessToken");
    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The null system name looks the privilege up on the local machine, where the returned LUID is
    // valid.
    if (!::LookupPrivilegeValueA(nullptr, name, &privileges.Privileges[0].Luid)) {
        Common::Error e = privilege_error(WZT_SITE(17), "LookupPrivilegeValue");
        ::CloseHandle(token);
        return e;
    }
    if (!::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
        Common::Error e = privilege_error(WZT_SITE(18), "AdjustTokenPrivileges");
        ::CloseHandle(token);
        return e;
    }
    ::CloseHandle(token);
    return Common::Error();
}

}  // namespace

Common::Error enable_backup_privilege() {
    if (g_backup_enabled) return Common::Error();
    Common::Error e = enable_privilege("SeBackupPrivilege");
    // Set only when no error came back, so a failed attempt is made again at the next call, while
    // later calls after a success return at once.
    if (e.IsEmpty()) g_backup_enabled = true;
    return e;
}

Common::Error enable_restore_privilege() {
    if (g_restore_enabled) return Common::Error();
    Common::Error e = enable_privilege("SeRestorePrivilege");
    if (e.IsEmpty()) g_restore_enabled = true;
    return e;
}

void reset_privilege_flags_for_testing() {
    // Only the remembered flags are cleared; the process token is left as it is, and the next
    // enable call goes to the system again.
    g_backup_enabled = false;
    g_restore_enabled = false;
}
