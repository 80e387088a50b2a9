// Windows: the backup and restore of one file or directory by full path
// (see file_backup.h for the records), the handle holder they use, and the
// comparison of a stored stream record with a file's present streams.
#pragma once

#include <windows.h>

#include "file/file_backup.h"

// A Win32 handle with its path and a delete-when-closed mark.
class FileHandle : public file_object {
public:
    FileHandle() = default;
    ~FileHandle() override { close(); }

    // Closes the present handle, remembers `path` (borrowed) and opens it;
    // the failure is the holder's last error.
    bool open(const char16_t* path, DWORD access, DWORD disposition, DWORD flags, DWORD share);
    // Closes the handle; a marked holder then deletes what it opened.
    void close();
    bool is_valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    // Has the handle never been opened, or is it INVALID_HANDLE_VALUE?
    bool is_invalid_value() const { return handle_ == INVALID_HANDLE_VALUE; }
    void set_delete_when_closed() { delete_when_closed_ = true; }
    void clear_delete_when_closed() { delete_when_closed_ = false; }

private:
    const char16_t* path_ = nullptr;
    bool reserved_ = false;
    bool delete_when_closed_ = false;
    HANDLE handle_ = nullptr;
};

Common::Error backup_file_streams(const char16_t* path, backup_record_sink* sink,
                                  backup_progress* progress, uint32_t flags);
Common::Error restore_file_streams(const char16_t* path, backup_record_source* source,
                                   backup_progress* progress, uint32_t flags);
// Does the present backup stream of the file at `path` equal the stored
// kind-2 `record`?
bool backup_stream_matches(i_file* record, const char16_t* path);
