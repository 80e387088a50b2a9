/*
 * Moves the content of encrypted files into and out of backup records, either in raw form through
 * four advapi32 functions or as plain bytes through an ordinary handle. In the raw form the system
 * drives the transfer: it calls export_callback or import_callback piece by piece, and a state
 * struct on the caller's stack carries the record, the progress context and the cancel mark
 * between the two sides. The plain copies run their own loops of 4096 bytes. Progress calls double
 * as the check for cancellation, and a false answer ends the copy.
 */
#include "file/raw_encrypted_win32.h"

#include <memory>
#include <new>

#include "file/nt_object.h"
#include "file/nt_object_guards.h"
#include "file/system_entries.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01703

namespace {

using open_raw_fn = DWORD(WINAPI*)(LPCWSTR, ULONG, PVOID*);
using read_raw_fn = DWORD(WINAPI*)(PFE_EXPORT_FUNC, PVOID, PVOID);
using write_raw_fn = DWORD(WINAPI*)(PFE_IMPORT_FUNC, PVOID, PVOID);
using close_raw_fn = VOID(WINAPI*)(PVOID);
using decrypt_fn = BOOL(WINAPI*)(LPCWSTR, DWORD);

struct raw_functions {
    open_raw_fn open;
    read_raw_fn read;
    write_raw_fn write;
    close_raw_fn close;
};

// The entries are static, so later calls share one look-up object per function; a missing function
// comes back as a null pointer in its member.
raw_functions look_up_raw() {
    static file_entry<open_raw_fn> open("advapi32.dll", "OpenEncryptedFileRawW");
    static file_entry<read_raw_fn> read("advapi32.dll", "ReadEncryptedFileRaw");
    static file_entry<write_raw_fn> write("advapi32.dll", "WriteEncryptedFileRaw");
    static file_entry<close_raw_fn> close("advapi32.dll", "CloseEncryptedFileRaw");
    return {open.get(), read.get(), write.get(), close.get()};
}

// The answer is kept per look-up; a new resolver asks again.
uint32_t g_available_generation = 0;
bool g_available = false;

Common::Error encryption_cancelled(uint32_t site1, uint32_t site2) {
    return Common::Error(site1, site2, Common::kErrorCancelled,
                         file_error_text(Common::kErrorCancelled));
}

// What the platform's callbacks get as their context.
struct export_state {
    file_backup_stream* record;
    BackupContext* context;
    // Set when a progress call answered false. The callback can hand the system no more than a
    // failing code, so this mark is how the caller tells a cancelled run from a system failure.
    bool stopped_by_user;
};

struct import_state {
    i_file* record;
    BackupContext* context;
    bool stopped_by_user;
};

// Copies one piece into a block of the record and hands the block over; the copy is needed because
// the data buffer belongs to the system. A non-zero return ends ReadEncryptedFileRaw, and the
// cause is then found in the record's error or in stopped_by_user.
DWORD WINAPI export_callback(PBYTE data, PVOID context_pointer, ULONG length) {
    auto* state = static_cast<export_state*>(context_pointer);
    file_backup_raw_data_factory::block b = state->record->create(length);
    if (!b) return DWORD(E_FAIL);
    if (length) std::memcpy(b->data(), data, length);
    b->set_length(length);
    state->record->write(b);
    if (!state->context->AddProcessed(length)) {
        state->stopped_by_user = true;
        return DWORD(E_FAIL);
    }
    if (state->record->failed()) return DWORD(E_FAIL);
    return 0;
}

// On entry length holds the room in the system's buffer, on return the bytes put there; 0 tells
// WriteEncryptedFileRaw that the data is at its end. With room for 65536 and 1000 bytes left in
// the record, one call sets length to 1000 and the next to 0.
DWORD WINAPI import_callback(PBYTE buffer, PVOID context_pointer, PULONG length) {
    auto* state = static_cast<import_state*>(context_pointer);
    uint32_t got = 0;
    state->record->read(buffer, *length, &got);
    if (state->record->failed()) return DWORD(E_FAIL);
    *length = got;
    if (!state->context->AddProcessedHalf(got)) {
        state->stopped_by_user = true;
        return DWORD(E_FAIL);
    }
    return 0;
}

}  // namespace

bool raw_encryption_available() {
    const uint32_t now = file_entry_generation();
    // The answer is reused while the generation stands still; once it changes, the functions are
    // looked up and the trial open is made again.
    if (g_available_generation == now) return g_available;
    const raw_functions raw = look_up_raw();
    g_available = raw.open && raw.read && raw.write && raw.close;
    if (g_available) {
        // A trial open of the null device loads what the raw functions need;
        // its outcome does not change the answer.
        PVOID trial = nullptr;
        if (raw.open(L"nul", 0, &trial) == ERROR_SUCCESS && trial) raw.close(trial);
    }
    g_available_generation = now;
    return g_available;
}

bool decrypt_available() {
    static file_entry<decrypt_fn> decrypt("advapi32.dll", "DecryptFileW");
    return decrypt.get() != nullptr;
}

bool decrypt_path(const char16_t* path) {
    static file_entry<decrypt_fn> decrypt("advapi32.dll", "DecryptFileW");
    decrypt_fn fn = decrypt.get();
    if (!fn) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    std::u16string text(path ? path : u"");
    path_call_guard guard(text);
    return fn(W(text.c_str()), 0) != FALSE;
}

// ---- NTFSEncryptedFile -----------------------------------------------------

NTFSEncryptedFile::~NTFSEncryptedFile() {
    if (context_) {
        close_raw_fn close = look_up_raw().close;
        if (close) close(context_);
    }
}

bool NTFSEncryptedFile::open(const char16_t* path, ULONG flags) {
    const raw_functions raw = look_up_raw();
    std::u16string text(path ? path : u"");
    DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
    PVOID context = nullptr;
    if (raw.open) {
        path_call_guard guard(text);
        // The raw functions return their error code rather than leave it in the thread's last
        // error, so it is kept in result and stored by hand below for callers that ask
        // GetLastError.
        result = raw.open(W(text.c_str()), flags, &context);
    }
    if (result != ERROR_SUCCESS) {
        context_ = nullptr;
        ::SetLastError(result);
        set_error(file_call_error(WZT_SITE(1), result, Common::kErrorOpenFailed,
                                  "OpenEncryptedFileRawW", text.c_str()));
        return false;
    }
    context_ = context;
    clear_error();
    return true;
}

// ---- raw export and import ------------------------------------------------

Common::Error export_raw_encrypted(file_backup_stream* record, BackupContext& context,
                                   const char16_t* path, bool is_directory) {
    NTFSEncryptedFile file;
    if (!file.open(path, is_directory ? NTFSEncryptedFile::kForDir : NTFSEncryptedFile::kForExport))
        return context.MakeErrorWithCause(WZT_SITE(2), file.last_error(), kHintRawEncrypted);
    export_state state = {record, &context, false};
    const DWORD result = look_up_raw().read(export_callback, &state, file.context());
    if (result == ERROR_SUCCESS) return Common::Error();
    // The record's own error is looked at first: a failed write also makes the callback return
    // E_FAIL, and the result alone would hide the reason.
    if (record->failed())
        return context.MakeErrorWithCause(WZT_SITE(3), record->last_error(), kHintRawEncrypted);
    if (state.stopped_by_user) return encryption_cancelled(WZT_SITE(4));
    ::SetLastError(result);
    return context.MakeError(WZT_SITE(5), kHintRawEncrypted);
}

Common::Error import_raw_encrypted(i_file* record, BackupContext& context, const char16_t* path,
                                   bool is_directory) {
    NTFSEncryptedFile file;
    // kForExport is 0 and adds nothing: a file opens with 1, a directory with 1 | 2 = 3.
    const ULONG flags = NTFSEncryptedFile::kForImport | (is_directory ? NTFSEncryptedFile::kForDir : NTFSEncryptedFile::kForExport);
    if (!file.open(path, flags))
        return context.MakeErrorWithCause(WZT_SITE(6), file.last_error(), kHintRawEncrypted);
    import_state state = {record, &context, false};
    const DWORD result = look_up_raw().write(import_callback, &state, file.context());
    if (result != ERROR_SUCCESS) {
        if (record->failed())
            return context.MakeErrorWithCause(WZT_SITE(7), record->last_error(), kHintRawEncrypted);
        if (state.stopped_by_user) return encryption_cancelled(WZT_SITE(8));
        ::SetLastError(result);
        return context.MakeError(WZT_SITE(9), kHintRawEncrypted);
    }
    // Adds no bytes; it asks once more whether the user cancelled, now that the system has
    // finished.
    if (!context.AddProcessed(0)) return encryption_cancelled(WZT_SITE(10));
    return Common::Error();
}

// ---- plain copies ----------------------------------------------------------

Common::Error copy_plain_from_file(HANDLE handle, file_backup_stream* record,
                                   BackupContext& context) {
    for (;;) {
        if (!context.AddProcessed(0)) return encryption_cancelled(WZT_SITE(11));
        // A block ends in one of two ways, handed to write or given back through release, so a new
        // return between here and write has to release it.
        file_backup_raw_data_factory::block b = record->create(4096);
        if (!b)
            return context.MakeErrorWithCause(
                WZT_SITE(12),
                Common::Error(WZT_SITE(13), Common::kErrorNoMemory,
                              file_error_text(Common::kErrorNoMemory)),
                kHintStream);
        DWORD got = 0;
        if (!::ReadFile(handle, b->data(), b->capacity(), &got, nullptr)) {
            // Made before the release, while ReadFile's code is still the last error.
            Common::Error e = context.MakeError(WZT_SITE(14), kHintStream);
            record->release(b);
            return e;
        }
        if (got == 0) {
            record->release(b);
            if (!context.AddProcessed(0)) return encryption_cancelled(WZT_SITE(15));
            return Common::Error();
        }
        b->set_length(got);
        if (!context.AddProcessedHalf(got)) {
            record->release(b);
            return encryption_cancelled(WZT_SITE(16));
        }
        record->write(b);
        if (record->failed())
            return context.MakeErrorWithCause(WZT_SITE(17), record->last_error(), kHintStream);
    }
}

Common::Error copy_plain_to_file(HANDLE handle, i_file* record, BackupContext& context) {
    constexpr uint32_t kBufferSize = 4096;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buffer)
        return Common::Error(WZT_SITE(18), Common::kErrorNoMemory,
                             file_error_text(Common::kErrorNoMemory));
    uint32_t got = kBufferSize;
    // A short read marks the end of the record. 10000 bytes take three passes of 4096, 4096 and
    // 1808; 8192 bytes also take three, the last reading 0 and writing nothing.
    while (got == kBufferSize) {
        got = 0;
        record->read(buffer.get(), kBufferSize, &got);
        if (record->failed())
            return context.MakeErrorWithCause(WZT_SITE(19), record->last_error(), kHintStream);
        DWORD written = 0;
        if (got != 0 && !::WriteFile(handle, buffer.get(), got, &written, nullptr))
            return context.MakeError(WZT_SITE(20), kHintStream);
        if (!context.AddProcessed(got)) return encryption_cancelled(WZT_SITE(21));
    }
    return Common::Error();
}
