// The backup object of one NTFS file or directory: its attribute word, its
// times, and a Win32 backup stream with the security descriptor, the
// reparse point, the object identifier and every data stream (sparse ones
// as blocks of their allocated ranges); for an encrypted file, the raw
// export of its "$EFS" metadata and still encrypted streams in the EFS
// remote protocol's raw format ([MS-EFSR]) instead of the data streams.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/pumps.h"

namespace FsDriver::Ntfs {

// The Win32 backup stream format: per stream a 20-byte header (id,
// attributes, size of the data after the name, name length in bytes), the
// UTF-16 name, then the data.
namespace WinStream {
constexpr uint32_t kHeader = 20;
constexpr uint32_t kData = 1;
constexpr uint32_t kSecurity = 3;
constexpr uint32_t kNamedData = 4;
constexpr uint32_t kObjectId = 7;
constexpr uint32_t kReparse = 8;
constexpr uint32_t kSparseBlock = 9;
// Stream attributes.
constexpr uint32_t kHasSecurity = 2;
constexpr uint32_t kSparse = 8;
}  // namespace WinStream

class NTFSBackupObject : public BackupObject {
public:
    // Captures the file's metadata and the layout of its data streams.
    // `directory`: named data streams only.  An encrypted file (one with
    // "$EFS") gives its raw export unless its data is to be read
    // decrypted, which the stream readers refuse here (0x4000E).
    NTFSBackupObject(NTFSDriver& driver, uint64_t number, uint32_t flags, bool directory);
    // The next piece of the current record.  Data is read as the records
    // are produced; a short read raises 0x40001.
    uint32_t Read(void* buffer) override;

private:
    // One record piece: fixed bytes, `length` bytes of a data stream from
    // `start`, or one data segment of an encrypted stream's export (its
    // header sector, then `length` bytes as stored when in a range).
    struct Piece {
        uint32_t kind = 0;
        std::vector<uint8_t> bytes;
        bool data = false;
        bool segment = false;
        std::u16string stream;
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t done = 0;
    };
    void AddMetadata();
    void AddStreams();
    void AddStream(const std::u16string& name);
    void AddEncryptedExport(const std::vector<std::u16string>& names);
    void AddSegments(const std::u16string& name);
    uint32_t ReadSegment(Piece& piece, uint8_t* out);
    void Select();

    NTFSDriver& driver_;
    NTFSFileObject file_;
    uint32_t flags_;
    bool directory_;
    std::deque<Piece> pieces_;
};

}  // namespace FsDriver::Ntfs
