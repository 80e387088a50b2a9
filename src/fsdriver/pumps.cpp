// Backup and restore pumps.
#define WZT_SOURCE_ID 0x00F50108

#include "fsdriver/pumps.h"

#include <vector>

#include "fsdriver/adapters.h"
#include "fsdriver/objects.h"

namespace FsDriver {

namespace {

// Copies one directory entry to a backup sink or from a restore source. BackupEntry picks a
// producer and moves its chunks into record writers; RestoreEntry reads records and feeds a
// consumer it creates when the first one arrives. Both are entered with the driver lock held and
// give it up through DriverUnlock, so that sink, source and progress calls in the loops run
// without it. The lock is taken again around work on driver objects and for the final release.
constexpr uint32_t kRestoreBufferSize = 0x40000;

// Called at the top of each round, so cancelling takes effect between chunks, and the raise passes
// through the same cleanup as other errors. Without a progress object nothing can cancel.
void CheckCancelled(PumpProgress* progress) {
    if (progress && progress->Cancelled()) RaiseFileError(WZT_SITE(1), Common::kErrorCancelled);
}

}  // namespace

void BackupEntry(FileSystemDriver& driver, DirectoryObject& directoryObject, IteratorObject* iterator,
                 const backup_request& request) {
    if (!driver.SupportsBackup()) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    ReferencePtr<DirectoryObject> directory(&directoryObject);
    std::unique_ptr<FileReference> fileReference;
    std::unique_ptr<BackupObject> producer;
    // Kind 0 is a file and 128 or more a directory; a kind from 1 to 127, like a null iterator, is
    // left to CreateBackupObject of the directory passed in.
    if (iterator && iterator->GetKind() == kEntryKindFile) {
        FileObject* file = directory->OpenFileAtIterator(*iterator);
        fileReference.reset(MakeFileReference(driver, file, false, false));
        producer = file->CreateBackupObject(request.kind);
    } else if (iterator && iterator->GetKind() >= kEntryKindDirectory) {
        const std::u16string name = iterator->GetName() ? iterator->GetName() : u"";
        directory = ReferencePtr<DirectoryObject>(driver.GetDirectory(directory->GetSubdirectoryId(name)));
        producer = directory->CreateBackupObject(nullptr, request.kind);
    } else {
        producer = directory->CreateBackupObject(iterator, request.kind);
    }
    if (!producer) RaiseFileError(WZT_SITE(3), Common::kErrorNotSupported);

    DriverUnlock unlock(driver);
    uint32_t lastType = 0;
    uint64_t total = 0;
    std::unique_ptr<BackupRecordWriter> writer;
    try {
        // A zero count from Read ends one record, but only recordType 0 ends the backup, so the
        // producer has to move recordType on itself.
        while (producer->recordType != 0) {
            CheckCancelled(request.progress);
            if (producer->recordType != lastType) {
                lastType = producer->recordType;
                // The old writer is destroyed before the sink is asked for the next one; a single
                // reset would create the new one first. Since lastType starts at 0, the first
                // record always opens a writer.
                writer.reset();
                writer.reset(request.sink->NewWriter(uint8_t(lastType)));
                if (!writer) throw request.sink->last_error();
            }
            void* chunk = writer->GetChunk(producer->chunkSize, producer->alignment);
            if (!chunk) RaiseFileError(WZT_SITE(4), Common::kErrorNoMemory);
            uint32_t count;
            {
                DriverLock lock(driver);
                count = producer->Read(chunk);
            }
            if (count == 0) {
                writer->EndRecord();
                continue;
            }
            writer->PutChunk(count);
            if (writer->failed()) throw writer->last_error();
            total += count;
            if (request.progress) request.progress->Moved(total);
        }
    } catch (...) {
        // The producer was made from the open file, so it is released before the file reference,
        // and both under the lock.
        DriverLock lock(driver);
        writer.reset();
        producer.reset();
        fileReference.reset();
        throw;
    }
    DriverLock lock(driver);
    writer.reset();
    producer.reset();
    fileReference.reset();
}

void RestoreEntry(FileSystemDriver& driver, DirectoryObject& directoryObject, const std::u16string& name,
                  const restore_request& request) {
    if (!driver.SupportsRestore()) RaiseFileError(WZT_SITE(5), Common::kErrorNotSupported);
    ReferencePtr<DirectoryObject> directory(&directoryObject);
    std::vector<uint8_t> buffer(kRestoreBufferSize);
    std::unique_ptr<RestoreObject> consumer;
    std::unique_ptr<FileReference> fileReference;
    std::unique_ptr<RestoreReader> reader;
    DriverUnlock unlock(driver);
    uint64_t total = 0;
    uint8_t recordType = 0;
    auto release = [&] {
        DriverLock lock(driver);
        reader.reset();
        consumer.reset();
        fileReference.reset();
        directory.Reset();
    };
    try {
        for (;;) {
            CheckCancelled(request.progress);
            bool newRecord = false;
            if (!reader) {
                reader.reset(request.source->NextRecord(&recordType));
                if (!reader) {
                    if (request.source->failed()) throw request.source->last_error();
                    // Running out of records is the normal end once a consumer exists; a source
                    // without a single record counts as corrupted.
                    if (consumer) break;
                    RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
                }
                newRecord = true;
            }
            const uint32_t count = reader->Read(buffer.data(), kRestoreBufferSize);
            if (reader->failed()) throw reader->last_error();
            // A new record is passed on even when empty, so the consumer still sees its type;
            // after that a zero count just ends the record. If reads fill the buffer, 300000 bytes
            // arrive as 262144 and 37856, then 0.
            if (count != 0 || newRecord) {
                DriverLock lock(driver);
                if (!consumer) {
                    bool isDirectory = false;
                    // Only an attributes record in first place can make the entry a directory; any
                    // other first record restores a file.
                    if (recordType == kRecordAttributes) {
                        if (count < 4) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
                        // Assembled low byte first: bytes 20 01 00 00 (hex) give 0x120. The casts
                        // keep a large top byte from being shifted into the sign bit of an int.
                        const uint32_t attributes = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 |
                                                    uint32_t(buffer[2]) << 16 | uint32_t(buffer[3]) << 24;
                        isDirectory = attributes & kAttributeDirectoryBit;
                    }
                    if (isDirectory) {
                        try {
                            directory->CreateDirectory(name);
                        } catch (const Common::Error& error) {
                            // A directory that already exists is restored into; other errors go on
                            // to the cleanup below.
                            if (error.GetCode() != Common::kErrorAlreadyExists) throw;
                        }
                        directory = ReferencePtr<DirectoryObject>(driver.GetDirectory(directory->GetSubdirectoryId(name)));
                        consumer = directory->CreateRestoreObject(request.kind);
                    } else {
                        FileObject* file = directory->CreateFile(name);
                        fileReference.reset(MakeFileReference(driver, file, true, false));
                        consumer = file->CreateRestoreObject(request.kind);
                    }
                    if (!consumer) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
                }
                consumer->Write(recordType, buffer.data(), count);
            }
            if (count != 0) {
                total += count;
                if (request.progress) request.progress->Moved(total);
            } else {
                reader.reset();
            }
        }
    } catch (...) {
        release();
        throw;
    }
    release();
}

}  // namespace FsDriver
