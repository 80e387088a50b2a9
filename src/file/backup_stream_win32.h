// Windows: the parts of the NT backup streams that call the system's backup
// interface: the read pump, a file's backup stream as an input file, the
// write pump and the backup and restore privileges.  Nothing here opens a
// file by name: callers hand in a handle opened with backup semantics.
#pragma once

#include <windows.h>

#include "file/backup_stream.h"

// Copies the complete backup stream of the file behind `handle` into
// `consumer`, block by block (default-size blocks from its factory).
Common::Error pump_backup_read(HANDLE handle, file_backup_stream* consumer,
                               BackupContext& context, bool process_security);

// Writes the stored stream read from `source` through the system's
// BackupWrite.  `path` serves only to tell a remote target (which may be
// asked to go on without security data).
Common::Error pump_backup_write(const char16_t* path, HANDLE handle, i_file* source,
                                BackupContext& context, bool process_security);

// The backup stream of a file as an input file that can skip forward.  The
// handle is borrowed.
class NTBackupStream : public ri_file {
public:
    NTBackupStream(HANDLE handle, bool process_security, BackupContext& context)
        : handle_(handle), process_security_(process_security), context_(context) {}
    ~NTBackupStream() override;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    uint64_t seek_begin(uint64_t offset) override;
    uint64_t seek_current(int64_t delta) override;
    uint64_t seek_end(int64_t delta) override;
    uint64_t rewind() override;
    uint64_t size() override;

    uint64_t position() const { return position_; }

private:
    HANDLE handle_;
    bool process_security_;
    BackupContext& context_;
    LPVOID read_context_ = nullptr;
    uint64_t position_ = 0;
};

// Enable "SeBackupPrivilege" / "SeRestorePrivilege" for the process; once
// an attempt has succeeded later calls answer at once.
Common::Error enable_backup_privilege();
Common::Error enable_restore_privilege();
// Tests: forget the successful attempts.
void reset_privilege_flags_for_testing();
