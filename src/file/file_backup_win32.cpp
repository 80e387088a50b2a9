/*
 * Turns one file or directory into a sequence of typed records and back. The backup opens the path
 * once for its streams and times, puts each record into a consumer made by the sink, and reopens
 * the path where encrypted data is needed. The restore reads the attributes record first, because
 * it decides how the target is created, then handles the records in the order they come and sets
 * attributes and times at the end. Both keep their progress in a BackupContext. A target that
 * cannot be opened for writing still counts as restored when its present stream equals the stored
 * one.
 */
#include "file/file_backup_win32.h"

#include <winioctl.h>

#include <cstring>
#include <memory>
#include <string>

#include "file/backup_stream_win32.h"
#include "file/nt_object.h"
#include "file/nt_object_guards.h"
#include "file/raw_encrypted_win32.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01704

namespace {

Common::Error cancelled(uint32_t site1, uint32_t site2) {
    return Common::Error(site1, site2, Common::kErrorCancelled,
                         file_error_text(Common::kErrorCancelled));
}

// The last error is read straight after the call, before the guard's destructor runs and could
// change it. It means something only when the result is INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const std::u16string& path, DWORD* error) {
    path_call_guard guard(path);
    const DWORD attributes = ::GetFileAttributesW(W(path.c_str()));
    *error = ::GetLastError();
    return attributes;
}

// Milliseconds since 1970 of a file time; a zero time stays 0.
uint64_t time_to_millis(const FILETIME& time) {
    const uint64_t value = (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    if (value == 0) return 0;
    return uint64_t(filetime_to_unix_millis(value));
}

FILETIME millis_to_time(uint64_t millis) {
    // File times count units of 100 nanoseconds from 1601, so the milliseconds are first moved to
    // that epoch and then multiplied by 10000. A stored 0 means "not set" and must not become the
    // date of 1970.
    const uint64_t value = millis == 0 ? 0 : (millis + uint64_t(kUnixEpochMs1601)) * 10000u;
    FILETIME time;
    time.dwLowDateTime = DWORD(value);
    time.dwHighDateTime = DWORD(value >> 32);
    return time;
}

// One fixed-size record written as one block.
Common::Error write_small_record(file_backup_stream* record, const void* bytes, uint32_t size) {
    file_backup_raw_data_factory::block b = record->create(size);
    if (!b)
        return Common::Error(WZT_SITE(1), Common::kErrorNoMemory,
                             file_error_text(Common::kErrorNoMemory));
    std::memcpy(b->data(), bytes, size);
    // The block is created with room for `size` bytes; its length has to be set before the write,
    // as consumers go by the length.
    b->set_length(size);
    record->write(b);
    if (record->failed()) return record->take_error();
    return Common::Error();
}

// The open and reported forms of a backup path: a bare drive ("X:") or a
// volume name ("\\?\Volume{...}") is opened with one trailing backslash and
// reported (and exported raw) with two.
void backup_path_forms(const char16_t* path, std::u16string& open_form,
                       std::u16string& report_form) {
    open_form = path ? path : u"";
    report_form = open_form;
    // "C:" is opened as "C:\" and reported as "C:\\". Without the backslash a bare drive would
    // mean the current directory of that drive, not its root.
    const bool bare_drive = !open_form.empty() && open_form.back() == u':';
    // A volume name has no further backslash after the first four characters. "\\?\C:\data" has
    // one and keeps its form.
    const bool volume_name = open_form.compare(0, 4, u"\\\\?\\") == 0 &&
                             open_form.find(u'\\', 4) == std::u16string::npos;
    if (bare_drive || volume_name) {
        open_form += u'\\';
        report_form += u"\\\\";
    }
}

using sink_record = std::unique_ptr<file_backup_stream>;

}  // namespace

// ---- FileHandle ------------------------------------------------------------

bool FileHandle::open(const char16_t* path, DWORD access, DWORD disposition, DWORD flags,
                      DWORD share) {
    // An earlier handle is closed while `path_` still names its file, since close may delete by
    // that path.
    close();
    // Just the pointer is kept, so the caller's string has to live until the handle is closed.
    path_ = path;
    const std::u16string text(path ? path : u"");
    DWORD error;
    {
        path_call_guard guard(text);
        handle_ = ::CreateFileW(W(text.c_str()), access, share, nullptr, disposition, flags, nullptr);
        error = ::GetLastError();
    }
    if (!is_valid()) {
        const uint32_t code =
            disposition == OPEN_EXISTING ? Common::kErrorOpenFailed : Common::kErrorCreateFailed;
        // Building the error may change the thread's last error, so it is put back afterwards:
        // restore_times reads it after a failed open.
        set_error(file_call_error(WZT_SITE(2), error, code, "CreateFileW", text.c_str()));
        ::SetLastError(error);
        return false;
    }
    clear_error();
    return true;
}

void FileHandle::close() {
    if (is_valid()) ::CloseHandle(handle_);
    // Null marks a closed handle, while a failed open leaves INVALID_HANDLE_VALUE here.
    handle_ = nullptr;
    // Deletion waits until the handle is closed, because the restore opens its targets without
    // sharing and a deletion would fail before that. DeleteFileW refuses directories, which
    // RemoveDirectoryW then takes if they are empty.
    if (delete_when_closed_ && path_) {
        LastErrorKeeper keep;
        const std::u16string text(path_);
        path_call_guard guard(text);
        if (!::DeleteFileW(W(text.c_str()))) ::RemoveDirectoryW(W(text.c_str()));
        delete_when_closed_ = false;
    }
}

// ---- backup ----------------------------------------------------------------

Common::Error backup_file_streams(const char16_t* path, backup_record_sink* sink,
                                  backup_progress* progress, uint32_t flags) {
    // Without the privilege the files the caller may read still back up.
    Common::DropError(enable_backup_privilege());
    // The open form goes to the system calls here, the report form to the context and the raw
    // export.
    std::u16string open_form, report_form;
    backup_path_forms(path, open_form, report_form);

    DWORD error = 0;
    DWORD attributes = attributes_of(open_form, &error);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return file_call_error(WZT_SITE(3), error, Common::kErrorNotFound, "GetFileAttributesW",
                               open_form.c_str());
    const bool encrypted = (attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // With kBackupDataOnly, an encrypted file or a directory is a success that writes no record at
    // all.
    if ((flags & kBackupDataOnly) && (encrypted || directory)) return Common::Error();

    BackupContext context(progress, report_form.c_str(), true);
    FileHandle file;
    // Backup semantics are needed to open a directory; without the reparse flag below, the open
    // would go through a link to its target.
    DWORD open_flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!(flags & kBackupFollowReparse)) open_flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if (!file.open(open_form.c_str(), GENERIC_READ, OPEN_EXISTING, open_flags,
                   FILE_SHARE_READ | FILE_SHARE_WRITE))
        return file.take_error();

    // The attributes read by path are those of the link itself. When links are followed, the
    // target's are taken from the open handle instead, without hidden and system.
    if ((flags & kBackupFollowReparse) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(file.handle(), &info))
            return file_call_error(WZT_SITE(4), ::GetLastError(), Common::kErrorNotFound,
                                   "GetFileInformationByHandle", open_form.c_str());
        attributes = info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }

    if (!(flags & kBackupDataOnly)) {
        // The record is owned here and ends with its block, so it is finished before the sink is
        // asked for the next one.
        sink_record record(sink->create_record(kRecordAttributes));
        if (!record) return sink->last_error();
        backup_attributes_record stored;
        stored.attributes = attributes;
        Common::Error e = write_small_record(record.get(), &stored, sizeof(stored));
        if (!e.IsEmpty()) return e;
        if (!context.AddProcessed(sizeof(stored))) return cancelled(WZT_SITE(5));
    }

    {
        sink_record record(sink->create_record(kRecordBackupStream));
        if (!record) return sink->last_error();
        // The stream borrows the handle, so this block must end, and the stream with it, before
        // file.close() below.
        NTBackupStream stream(file.handle(), !(flags & kBackupNoSecurity), context);
        Common::Error e = split_backup_streams_by_flags(record.get(), &stream, flags, &context);
        if (!e.IsEmpty()) return e;
    }

    // Both times have to be read before the handle is closed, although their record is written
    // last.
    FILETIME creation = {}, last_write = {};
    if (!::GetFileTime(file.handle(), &creation, nullptr, &last_write))
        return context.MakeError(WZT_SITE(6), kHintStream);
    file.close();
    if (flags & kBackupDataOnly) return Common::Error();

    // A plain file gives the records 1, 2, 5; an encrypted one gives 1, 2, 3, 5, or 1, 2, 4, 5
    // when the raw form is unavailable or refused by flag. An encrypted directory without the raw
    // form has no data to store and gives 1, 2, 5.
    if (encrypted) {
        if (raw_encryption_available() && !(flags & kBackupNoRawEncrypted)) {
            sink_record record(sink->create_record(kRecordRawEncrypted));
            if (!record) return sink->last_error();
            Common::Error e =
                export_raw_encrypted(record.get(), context, report_form.c_str(), directory);
            if (!e.IsEmpty()) return e;
        } else if (!directory) {
            sink_record record(sink->create_record(kRecordPlainData));
            if (!record) return sink->last_error();
            FileHandle plain;
            if (!plain.open(open_form.c_str(), GENERIC_READ, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, FILE_SHARE_READ | FILE_SHARE_WRITE))
                return plain.take_error();
            Common::Error e = copy_plain_from_file(plain.handle(), record.get(), context);
            if (!e.IsEmpty()) return e;
        }
    }

    // No test of kBackupDataOnly is needed here, as that case has returned after the streams.
    sink_record record(sink->create_record(kRecordTimes));
    if (!record) return sink->last_error();
    backup_times_record times;
    times.write_time = time_to_millis(last_write);
    times.creation_time = time_to_millis(creation);
    Common::Error e = write_small_record(record.get(), &times, sizeof(times));
    if (!e.IsEmpty()) return e;
    if (!context.AddProcessed(sizeof(times))) return cancelled(WZT_SITE(7));
    return Common::Error();
}

// ---- comparing a stored stream with a file ---------------------------------

namespace {

// A consumer that stores nothing: for each block the pump delivers, it reads as many bytes from
// the stored record and compares them. A difference is recorded as a cancellation, which stops the
// pump early.
class BackupStreamsComparator : public file_backup_stream {
public:
    explicit BackupStreamsComparator(i_file* stored) : stored_(stored) {}

    void write(const block& data) override {
        const uint32_t n = data ? data->length() : 0;
        if (n == 0) return;
        block compare;
        if (blocks_ == 0) {
            // The first block is kept: a second comparison starts with a
            // block of the same kind and may need it larger.
            if (!first_ || first_->capacity() < n) first_ = file_backup_raw_data_factory::create(n);
            compare = first_;
        } else {
            compare = file_backup_raw_data_factory::create(n);
        }
        // Counted before the comparison, so a count of 1 after a difference means that the first
        // block already differed.
        ++blocks_;
        uint32_t got = 0;
        if (compare) stored_->read(compare->data(), n, &got);
        // A stored record that runs out counts as a difference: for a block of 150 bytes with 100
        // left, `got` is 100.
        if (!compare || stored_->failed() || got != n ||
            std::memcmp(compare->data(), data->data(), n) != 0) {
            equal_ = false;
            record(Common::kErrorCancelled);
        }
    }

    bool equal() const { return equal_; }
    uint32_t blocks() const { return blocks_; }
    // The recorded cancellation has to be cleared, or the second run would start with a failed
    // consumer. `first_` is kept for reuse.
    void start_again() {
        blocks_ = 0;
        equal_ = true;
        clear_error();
    }

private:
    i_file* stored_;
    bool equal_ = true;
    block first_;
    uint32_t blocks_ = 0;
};

// The comparator's cancellation may come back from the pump directly or wrapped as the cause of
// another error. Both mean that the comparison ran, so `equal()` holds the answer; any other error
// means it did not.
bool stops_at_difference(const Common::Error& e) {
    if (e.IsEmpty()) return true;
    if (e.Code() == Common::kErrorCancelled) return true;
    return e.GetCause().Code() == Common::kErrorCancelled;
}

// Has the stored record nothing left after the compared bytes?
bool stored_at_end(i_file* stored) {
    // Without this extra byte, a stored stream that merely begins with the file's stream would
    // pass as equal.
    uint8_t extra;
    uint32_t got = 0;
    stored->read(&extra, 1, &got);
    return !stored->failed() && got == 0;
}

}  // namespace

bool backup_stream_matches(i_file* record, const char16_t* path) {
    FileHandle file;
    if (!file.open(path, GENERIC_READ, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, FILE_SHARE_READ))
        return false;
    BackupStreamsComparator comparator(record);
    BackupContext context(nullptr, path, true);
    if (!stops_at_difference(pump_backup_read(file.handle(), &comparator, context, true)))
        return false;
    if (comparator.equal()) return stored_at_end(record);
    // A difference after an equal first block is taken as different content, and no second
    // comparison is made.
    if (comparator.blocks() != 1) return false;
    // The stored stream may have been made without the security data, which
    // comes first: compare again from the start without it.
    auto* sized = dynamic_cast<sized_file*>(record);
    // The second comparison needs the record from its start, so a record that cannot rewind ends
    // as "no match".
    if (!sized) return false;
    sized->rewind();
    if (record->failed()) return false;
    comparator.start_again();
    // Opening again closes the first handle and gives a new one, so the backup read starts from
    // the beginning of the file.
    if (!file.open(path, GENERIC_READ, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, FILE_SHARE_READ))
        return false;
    BackupContext again(nullptr, path, true);
    if (!stops_at_difference(pump_backup_read(file.handle(), &comparator, again, false)))
        return false;
    // `equal()` alone is not enough: the stored record must also end where the file's stream ends.
    return comparator.equal() && stored_at_end(record);
}

// ---- restore ---------------------------------------------------------------

namespace {

// Sets the compression of a restored file as its stored attributes say;
// file systems without compression count as success.
Common::Error set_compression_state(FileHandle& file, DWORD stored, const char16_t* path) {
    USHORT format = (stored & FILE_ATTRIBUTE_COMPRESSED) ? COMPRESSION_FORMAT_DEFAULT
                                                         : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (::DeviceIoControl(file.handle(), FSCTL_SET_COMPRESSION, &format, sizeof(format), nullptr,
                          0, &returned, nullptr))
        return Common::Error();
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == RPC_S_UNKNOWN_IF)
        return Common::Error();
    return file_call_error(WZT_SITE(8), error, Common::kErrorRestoreItemFailed,
                           "FSCTL_SET_COMPRESSION", path);
}

// Takes the next record of `source`; null at the end or on a failure.
std::unique_ptr<i_file> next_record(backup_record_source* source, uint8_t& kind) {
    kind = 0;
    return std::unique_ptr<i_file>(source->next_record(&kind));
}

// What the record handlers share during one restore. `path`, `context` and `target` are references
// to locals of restore_file_streams and must not outlive it; a time of 0 means not set.
struct restore_state {
    const std::u16string& path;
    uint32_t flags;
    DWORD disposition;
    DWORD open_flags;
    DWORD stored;
    BackupContext& context;
    FileHandle& target;
    uint64_t write_time;
    uint64_t creation_time;
};

// Opens the target and writes the NT backup stream into it. On success the target stays open for
// the records that follow; if the open fails, a file that already matches is accepted.
Common::Error restore_stream_record(restore_state& s, i_file* record) {
    const bool keep_security_rights = !(s.flags & kRestoreNoSecurity);
    bool process_security = keep_security_rights;
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD flags = s.open_flags | FILE_FLAG_BACKUP_SEMANTICS;
    bool opened;
    if (keep_security_rights) {
        // The rights to owner, access list and audit data are asked for first. If they are
        // refused, a second open goes without them and the progress object decides whether to go
        // on.
        opened = s.target.open(s.path.c_str(),
                               access | WRITE_OWNER | WRITE_DAC | ACCESS_SYSTEM_SECURITY,
                               s.disposition, flags, 0);
        if (!opened) {
            opened = s.target.open(s.path.c_str(), access, s.disposition, flags, 0);
            if (opened) {
                // Marked before the question is asked, so that an answer of kStop removes the
                // target when it is closed.
                s.target.set_delete_when_closed();
                const uint32_t answer = s.context.AskSecurity();
                if (answer == backup_progress::kStop) return cancelled(WZT_SITE(9));
                // With any answer but kStop and kWithoutSecurity the security data is still handed
                // to the writer.
                if (answer == backup_progress::kWithoutSecurity) process_security = false;
            }
        }
    } else {
        opened = s.target.open(s.path.c_str(), access, s.disposition, flags, 0);
    }
    if (!opened) {
        // The open error is copied before the comparison, so that a mismatch reports why the
        // target could not be opened.
        Common::Error cause = s.target.last_error();
        LastErrorKeeper keep;
        if (backup_stream_matches(record, s.path.c_str())) return Common::Error();
        return s.context.MakeErrorWithCause(WZT_SITE(10), cause, kHintStream);
    }
    // Set before the data arrives, so that the data is written in the stored compression state
    // from the start.
    Common::Error e = set_compression_state(s.target, s.stored, s.path.c_str());
    if (!e.IsEmpty()) return e;
    e = pump_backup_write(s.path.c_str(), s.target.handle(), record, s.context, process_security);
    if (!e.IsEmpty()) return e;
    // The mark goes only after the whole stream is written; on the error returns above it stays,
    // if it was set.
    s.target.clear_delete_when_closed();
    return Common::Error();
}

Common::Error restore_plain_record(restore_state& s, i_file* record) {
    // After a stream record the target is usually still open, and the plain data goes through that
    // same handle. A new open happens only when there is none.
    if (!s.target.is_valid() &&
        !s.target.open(s.path.c_str(), GENERIC_READ | GENERIC_WRITE, s.disposition, s.open_flags, 0))
        return s.context.MakeErrorWithCause(WZT_SITE(11), s.target.last_error(), kHintStream);
    // From here until the copy has succeeded, closing the target deletes it, so a half-written
    // file does not remain.
    s.target.set_delete_when_closed();
    Common::Error e = set_compression_state(s.target, s.stored, s.path.c_str());
    if (!e.IsEmpty()) return e;
    e = copy_plain_to_file(s.target.handle(), record, s.context);
    if (!e.IsEmpty()) return e;
    s.target.clear_delete_when_closed();
    return Common::Error();
}

Common::Error restore_times(restore_state& s) {
    if (s.write_time == 0 && s.creation_time == 0) return Common::Error();
    const FILETIME creation = millis_to_time(s.creation_time);
    const FILETIME last_write = millis_to_time(s.write_time);
    // A null argument tells SetFileTime to leave that time as it is, so with only a write time
    // stored the creation time stays untouched.
    const FILETIME* creation_arg = s.creation_time ? &creation : nullptr;
    const FILETIME* write_arg = s.write_time ? &last_write : nullptr;
    // The open target is used if there is one. Otherwise the right to write attributes is enough,
    // and backup semantics let the open work for a directory too.
    if (s.target.is_valid() ||
        s.target.open(s.path.c_str(), FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, 0)) {
        if (!::SetFileTime(s.target.handle(), creation_arg, nullptr, write_arg))
            return s.context.MakeError(WZT_SITE(12), kHintStream);
        return Common::Error();
    }
    // The times cannot be written: the restore still stands when they
    // already are what was stored.
    const DWORD kept = ::GetLastError();
    Common::Error result;
    FileHandle reader;
    if (reader.open(s.path.c_str(), GENERIC_READ, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, FILE_SHARE_READ)) {
        FILETIME present_creation = {}, present_write = {};
        const bool read = ::GetFileTime(reader.handle(), &present_creation, nullptr, &present_write);
        // Just the times that were stored are compared; one that is not set cannot cause a
        // difference.
        const bool same = read && (!creation_arg || CompareFileTime(&present_creation, &creation) == 0) &&
                          (!write_arg || CompareFileTime(&present_write, &last_write) == 0);
        // For a directory, times that differ or cannot be read here are accepted without an error.
        if (!same && !(s.stored & FILE_ATTRIBUTE_DIRECTORY))
            result = s.context.MakeError(WZT_SITE(13), kHintStream);
    } else {
        result = s.context.MakeErrorWithCause(WZT_SITE(14), reader.last_error(), kHintStream);
    }
    ::SetLastError(kept);
    return result;
}

}  // namespace

Common::Error restore_file_streams(const char16_t* path, backup_record_source* source,
                                   backup_progress* progress, uint32_t flags) {
    // Without the privilege the files the caller may write still restore.
    Common::DropError(enable_restore_privilege());
    const std::u16string target_path(path ? path : u"");

    DWORD error = 0;
    const DWORD present = attributes_of(target_path, &error);
    // Creating over a read-only file with CREATE_ALWAYS is refused by the system, so the attribute
    // is cleared first. If that fails, only a file ends the restore; a directory goes on.
    if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_READONLY)) {
        BOOL cleared;
        {
            path_call_guard guard(target_path);
            cleared = ::SetFileAttributesW(W(target_path.c_str()),
                                           present & ~DWORD(FILE_ATTRIBUTE_READONLY));
            error = ::GetLastError();
        }
        if (!cleared && !(present & FILE_ATTRIBUTE_DIRECTORY))
            return file_call_error(WZT_SITE(15), error, Common::kErrorRestoreItemFailed,
                                   "SetFileAttributesW", target_path.c_str());
    }

    BackupContext context(progress, target_path.c_str(), false);
    // Declared after `target_path`, whose text it points to, so it is destroyed before that
    // string.
    FileHandle target;
    // Starts with the values for a file, which is made anew; the directory case below changes the
    // disposition.
    restore_state s = {target_path, flags, CREATE_ALWAYS,
                       (flags & kRestoreFollowReparse) ? 0u : DWORD(FILE_FLAG_OPEN_REPARSE_POINT),
                       0, context, target, 0, 0};

    // The records before the attributes are not this restore's.
    uint8_t kind = 0;
    std::unique_ptr<i_file> record;
    for (;;) {
        record = next_record(source, kind);
        // A source that ends without an attributes record gives back its own last error, so a
        // normal end comes out as the end of file error and not as success.
        if (!record) return source->last_error();
        if (kind == kRecordAttributes) break;
    }
    backup_attributes_record stored;
    read_exact(record.get(), &stored, sizeof(stored));
    if (record->failed()) return record->take_error();
    if (!context.AddProcessed(sizeof(stored))) return cancelled(WZT_SITE(16));
    // From here on the stored attributes, not those of the present target, decide between file and
    // directory and set the compression.
    s.stored = stored.attributes;

    if (s.stored & FILE_ATTRIBUTE_DIRECTORY) {
        BOOL created;
        {
            path_call_guard guard(target_path);
            created = ::CreateDirectoryW(W(target_path.c_str()), nullptr);
            error = ::GetLastError();
        }
        // A directory that is already there is reused; any other failure ends the restore.
        if (!created && error != ERROR_ALREADY_EXISTS)
            return file_call_error(WZT_SITE(17), error, Common::kErrorRestoreItemFailed,
                                   "CreateDirectoryW", target_path.c_str());
        // A directory made inside an encrypted one inherits the encryption. It is removed when the
        // stored directory had none, as new files inside would be encrypted too.
        if (decrypt_available() && !(s.stored & FILE_ATTRIBUTE_ENCRYPTED)) {
            const DWORD now = attributes_of(target_path, &error);
            if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_ENCRYPTED) &&
                !decrypt_path(target_path.c_str()))
                return file_call_error(WZT_SITE(18), ::GetLastError(),
                                       Common::kErrorRestoreItemFailed, "DecryptFileW",
                                       target_path.c_str());
        }
        // CREATE_ALWAYS cannot open a directory, and by now the directory exists.
        s.disposition = OPEN_EXISTING;
    }

    for (;;) {
        // The next record is fetched before the assignment destroys the previous one, so for a
        // moment a source has two of its records alive.
        record = next_record(source, kind);
        if (!record) break;
        Common::Error e;
        switch (kind) {
        case kRecordBackupStream:
            e = restore_stream_record(s, record.get());
            break;
        case kRecordRawEncrypted:
            if (raw_encryption_available()) {
                // The import works by path, and the target was opened without sharing, so the
                // handle has to be closed first.
                target.close();
                e = import_raw_encrypted(record.get(), context, target_path.c_str(),
                                         (s.stored & FILE_ATTRIBUTE_DIRECTORY) != 0);
            }
            break;
        case kRecordPlainData:
            e = restore_plain_record(s, record.get());
            break;
        case kRecordTimes:
            // The record is left unread, so both times stay 0 and restore_times returns without
            // touching the file.
            if (flags & kRestoreNoTimes) break;
            {
                backup_times_record times;
                read_exact(record.get(), &times, sizeof(times));
                if (record->failed()) return record->take_error();
                if (!context.AddProcessed(sizeof(times))) return cancelled(WZT_SITE(19));
                // Only remembered here: later writes would move the last write time again.
                s.write_time = times.write_time;
                s.creation_time = times.creation_time;
            }
            break;
        default:
            break;
        }
        if (!e.IsEmpty()) return e;
    }
    // A null record can mean the end or a failure. No error or the end of file error is a normal
    // end; any other code is returned.
    if (source->last_error().Code() != 0 && source->last_error().Code() != Common::kErrorEndOfFile)
        return source->last_error();

    const DWORD now = attributes_of(target_path, &error);
    // SetFileAttributesW acts on a link itself, so when links are followed and the path is one,
    // the target's stored attributes are normally not put on the link.
    const bool leave_reparse = (flags & kRestoreFollowReparse) && now != INVALID_FILE_ATTRIBUTES &&
                               (now & FILE_ATTRIBUTE_REPARSE_POINT) && !target.is_invalid_value();
    if (!leave_reparse) {
        BOOL set;
        {
            path_call_guard guard(target_path);
            // Done after all records, since a stored read-only attribute set earlier would make a
            // later open for writing fail.
            set = ::SetFileAttributesW(W(target_path.c_str()), s.stored);
            error = ::GetLastError();
        }
        if (!set && !(s.stored & FILE_ATTRIBUTE_DIRECTORY))
            return file_call_error(WZT_SITE(20), error, Common::kErrorAccessDenied,
                                   "SetFileAttributesW", target_path.c_str());
    }
    // Comes after the data and the attributes, so that no write of this restore follows the times.
    return restore_times(s);
}
