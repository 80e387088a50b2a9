// Backup and restore pumps: typed records moved between a driver's backup
// or restore objects and a caller's streams, chunk by chunk, with the
// driver lock released while the caller's streams work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/file_object.h"

namespace FsDriver {

class FileSystemDriver;
class DirectoryObject;
class IteratorObject;

// Record kinds: consecutive records of one kind form one byte stream.
enum BackupRecordKind : uint8_t {
    kRecordNone = 0,                      // no further record
    kRecordAttributes = 1,                // the 32-bit Windows attribute word (0x10: directory)
    kRecordWinStreams = 2,                // the Win32 backup stream format
    kRecordEfsStreams = 3,                // the raw export of an encrypted file
    kRecordPlainStreams = 4,              // the unnamed data stream's bytes
    kRecordFileTimes = 5,                 // modification and creation time, ms since 1970
    kRecordPosixAttributes = 6,
    kRecordPosixExtendedAttributes = 7,
};
constexpr uint32_t kAttributeDirectoryBit = 0x10;

// The flag word of a backup, passed unchanged to the driver's objects.
enum BackupFlags : uint32_t {
    kBackupSkipSecurity = 1,        // no security descriptor
    kBackupReadDecrypted = 2,       // encrypted data as plain streams, no raw export
    kBackupNamedStreamsOnly = 4,    // the unnamed data stream left out
};
// The flag word of a restore.
enum RestoreFlags : uint32_t {
    kRestoreSkipSecurity = 1,       // a descriptor in the records is not applied
    kRestoreStampCurrentTime = 2,   // times not restored; writes stamp the current time
};

// What a driver produces for one entry: records read chunk by chunk.
class BackupObject {
public:
    virtual ~BackupObject() = default;
    // Reads the next piece of the current record; 0 when it is complete.
    virtual uint32_t Read(void* buffer) = 0;

    uint32_t recordType = 0;         // 0: no further record
    uint32_t chunkSize = 0x10000;    // bytes the caller's buffer must hold
    uint32_t alignment = 1;          // of that buffer
};

// What a driver makes to write records back into an entry.
class RestoreObject {
public:
    virtual ~RestoreObject() = default;
    // Takes the next chunk of a record kind's stream (chunks end anywhere);
    // answers the bytes consumed, 0 for a kind the object does not handle.
    virtual uint32_t Write(uint8_t recordType, const void* buffer, uint32_t count) = 0;
};

// The caller's side of a backup.
class BackupRecordWriter : public virtual file_object {
public:
    // A buffer for one chunk; null when there is none.
    virtual void* GetChunk(uint32_t size, uint32_t alignment) = 0;
    virtual void PutChunk(uint32_t length) = 0;
    virtual void EndRecord() = 0;
};
class BackupSink : public virtual file_object {
public:
    // A new writer for one record (the caller owns it), null on failure.
    virtual BackupRecordWriter* NewWriter(uint8_t recordType) = 0;
};
class PumpProgress {
public:
    virtual ~PumpProgress() = default;
    virtual void Moved(uint64_t total) = 0;
    virtual bool Cancelled() = 0;
};

// The caller's side of a restore.
class RestoreReader : public virtual file_object {
public:
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
};
class RestoreSource : public virtual file_object {
public:
    // The reader of the next record (the caller owns it) and its type, or
    // null when there is none.
    virtual RestoreReader* NextRecord(uint8_t* recordType) = 0;
};

struct backup_request {          // "BKUP"
    uint32_t tag;
    const file_identifier* identifier;
    BackupSink* sink;
    PumpProgress* progress;
    uint32_t kind;
};
struct restore_request {         // "RSTR"
    uint32_t tag;
    const char16_t* name;
    RestoreSource* source;
    PumpProgress* progress;
    uint32_t kind;
};

// Both are called with the driver lock held.
void BackupEntry(FileSystemDriver& driver, DirectoryObject& directory, IteratorObject* iterator,
                 const backup_request& request);
void RestoreEntry(FileSystemDriver& driver, DirectoryObject& directory, const std::u16string& name,
                  const restore_request& request);

}  // namespace FsDriver
