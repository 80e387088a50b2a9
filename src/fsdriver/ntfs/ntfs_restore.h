// The restore object of one NTFS file or directory: it takes the records a
// backup produced (the attribute word, the times, the Win32 backup stream,
// plain content) and writes them into the entry the restore created.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/pumps.h"

namespace FsDriver::Ntfs {

class Attribute;

class NTFSRestoreObject : public RestoreObject {
public:
    // `directory`: only named data streams are written.
    NTFSRestoreObject(NTFSDriver& driver, uint64_t number, uint32_t flags, bool directory);
    // Takes a chunk of a record kind's stream (chunks end anywhere); each
    // record is applied once complete.  Kind 3 (the raw export of an
    // encrypted file) raises 0x4001B; malformed streams (names over 1024
    // bytes or not ":NAME:$DATA", descriptors over 64 KiB, reparse data
    // over 16 KiB) raise 0x4000D before anything is allocated for them.
    uint32_t Write(uint8_t kind, const void* buffer, uint32_t count) override;

private:
    uint32_t WriteStreams(const uint8_t* data, uint32_t count);
    // The bytes of the current stream at the current position.
    void StreamBytes(const uint8_t* data, uint32_t count);
    void EndStream();
    uint32_t StreamId() const;
    uint64_t StreamSize() const;
    // The $DATA attribute a Win32 stream name denotes, made when absent.
    Attribute& OpenStream(const std::u16string& streamName);
    void WriteData(const std::u16string& streamName, uint64_t offset, const uint8_t* data, uint32_t count);
    // Lengthens a stream to `size` bytes (the gap reads as zeros).
    void ExtendStream(const std::u16string& streamName, uint64_t size);
    // A resident stream that cannot hold `size` bytes in its record moves
    // to clusters; answers the stream's reader.
    Attribute& RoomFor(const std::u16string& attributeName, uint64_t size);
    void RecordSizes(Attribute& data);
    // An empty stream becomes sparse (and the file, for the unnamed one).
    void MakeSparse(const std::u16string& streamName, Attribute& stream);

    NTFSDriver& driver_;
    NTFSFileObject file_;
    uint32_t flags_;
    bool directory_;
    std::vector<uint8_t> attributes_;
    std::vector<uint8_t> times_;
    std::vector<uint8_t> header_;
    std::vector<uint8_t> name_;
    uint64_t position_ = 0;
    std::vector<uint8_t> payload_;   // a descriptor, reparse data or a block's offset
    bool securitySet_ = false;
    uint64_t plainOffset_ = 0;
};

}  // namespace FsDriver::Ntfs
