// Windows: the content of files encrypted by the file system, moved without
// decrypting it (the raw export and import) or, where the raw functions are
// missing, as plain data through an ordinary handle.
#pragma once

#include <windows.h>

#include "file/backup_stream.h"

// Are the four raw functions there?  Looked up on the first call.
bool raw_encryption_available();
// Is "DecryptFileW" there?  Looked up on the first call.
bool decrypt_available();
// Decrypts through "DecryptFileW" (false with the system error when it
// fails or is missing).
bool decrypt_path(const char16_t* path);

// The holder of one raw context.
class NTFSEncryptedFile : public file_object {
public:
    static constexpr ULONG kForExport = 0;
    static constexpr ULONG kForImport = 1;   // CREATE_FOR_IMPORT
    static constexpr ULONG kForDir = 2;      // CREATE_FOR_DIR

    NTFSEncryptedFile() = default;
    ~NTFSEncryptedFile() override;
    // Opens `path` (a long path) with the raw open flags; false with 0x40007
    // recorded (the system error as cause) when the system refuses.
    bool open(const char16_t* path, ULONG flags);
    bool is_open() const { return context_ != nullptr; }
    PVOID context() const { return context_; }

private:
    PVOID context_ = nullptr;
};

// The raw encrypted form of the file or directory at `path` into `record`.
Common::Error export_raw_encrypted(file_backup_stream* record, BackupContext& context,
                                   const char16_t* path, bool is_directory);
// Recreates the encrypted file or directory at `path` from `record`.
Common::Error import_raw_encrypted(i_file* record, BackupContext& context, const char16_t* path,
                                   bool is_directory);

// The plain data of an encrypted file, read through `handle` into `record`
// in 4096-byte blocks.
Common::Error copy_plain_from_file(HANDLE handle, file_backup_stream* record,
                                   BackupContext& context);
// A plain-data record written into the file behind `handle`.
Common::Error copy_plain_to_file(HANDLE handle, i_file* record, BackupContext& context);
