// The backup and restore of one file or directory as a sequence of typed
// records, and the request records of the "BKUP" and "RSTR" control
// requests that carry them.
//
// The records, in the order a backup writes them:
//   1  the attributes, 32 bits little-endian (not with kBackupDataOnly);
//   2  the NT backup stream of the kept streams;
//   3  the raw encrypted form of an encrypted file or directory, or
//   4  the plain data of an encrypted file when the raw form is not had;
//   5  last write and creation time, each 64-bit milliseconds since 1970
//      (0: not set), 16 bytes (not with kBackupDataOnly).
// A restore skips records before the first kind 1 and ignores unknown ones.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "file/backup_stream.h"

enum backup_record_kind : uint8_t {
    kRecordAttributes = 1,
    kRecordBackupStream = 2,
    kRecordRawEncrypted = 3,
    kRecordPlainData = 4,
    kRecordTimes = 5,
};

// The attributes record.
struct backup_attributes_record {
    Common::Layout::Le32 attributes;
};
static_assert(sizeof(backup_attributes_record) == 4);

// The times record.
struct backup_times_record {
    Common::Layout::Le64 write_time;
    Common::Layout::Le64 creation_time;
};
static_assert(sizeof(backup_times_record) == 16);
static_assert(offsetof(backup_times_record, creation_time) == 8);

// Where a backup puts its records: each record is a new consumer of blocks,
// owned by the caller of `create_record`.  Failures are the sink's last
// error.
class backup_record_sink : public virtual file_object {
public:
    virtual file_backup_stream* create_record(uint8_t kind) = 0;
};

// Where a restore takes its records from: the next record as an input file
// (owned by the caller) and its kind, null at the end.  A normal end leaves
// 0x40002 "The end of the file has been reached." as the last error.
class backup_record_source : public virtual file_object {
public:
    virtual i_file* next_record(uint8_t* kind) = 0;
};

// The restore flags.
enum restore_flag : uint32_t {
    kRestoreNoSecurity = 1,
    kRestoreNoTimes = 2,
    kRestoreFollowReparse = 4,
};

struct backup_request {            // "BKUP"
    uint32_t tag;
    backup_record_sink* sink;
    backup_progress* progress;
    uint32_t flags;                // backup_flag
    const file_identifier* entry;  // null: the directory itself
};

struct restore_request {           // "RSTR"
    uint32_t tag;
    backup_record_source* source;
    backup_progress* progress;
    uint32_t flags;                // restore_flag
    uint32_t unused_first;
    uint32_t unused_second;
    const char16_t* name;          // null: the directory itself
};
