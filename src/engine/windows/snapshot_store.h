// The snapshot store: one temporary file per process into which the reader
// threads of the snapshot sets append the old data of sectors about to be
// overwritten, and from which the snapshot volumes read it back.  The file
// is written without system buffering (whole sectors of its own volume at
// sector-aligned offsets; partial sectors wait in a write buffer), is not
// shared, and is deleted when it is closed.  Windows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/sync.h"

namespace Engine {

class SnapshotStore {
public:
    // The process's store, made on first need; each call adds a reference.
    static SnapshotStore* Acquire();
    // Drops one reference; the last closes (and so deletes) the file.
    void Release();

    // Readies the store for a member on the library's volume `volumeNumber`:
    // the folder is found on first use; when the store's folder lies on that
    // volume the file is made now and its id handed out (0 otherwise), so
    // that the member can tell the store's own writes from others.
    Common::Error PrepareFor(uint32_t volumeNumber, uint64_t& fileId);
    // Appends `bytes` bytes; `offset` receives where they lie in the file.
    Common::Error Append(const uint8_t* data, size_t bytes, uint64_t& offset);
    // Reads `bytes` bytes from `offset` (written or still waiting).
    Common::Error Read(uint64_t offset, uint8_t* data, size_t bytes);
    // Grows the file to its size limit when less has been written (a store
    // on a volume of the set must not need new space while reading).
    Common::Error GrowToLimit();

    const std::u16string& Path() const { return path_; }
    uint32_t SectorSize() const { return sectorSize_; }

private:
    SnapshotStore();
    ~SnapshotStore();
    SnapshotStore(const SnapshotStore&) = delete;
    SnapshotStore& operator=(const SnapshotStore&) = delete;

    Common::Error FindFolder();
    Common::Error MakeFile();
    Common::Error WriteAt(uint64_t offset, const uint8_t* data, size_t bytes);
    Common::Error FlushWholeSectors();

    uint32_t references_ = 1;
    std::u16string path_;      // the folder, then the file's name
    uint64_t sizeLimit_ = 0;   // 0: none
    uint32_t volumeNumber_ = 0;
    bool folder_ = false;      // path_ still names the folder
    bool folderFound_ = false;
    void* file_ = nullptr;     // none until made
    uint32_t sectorSize_ = 512;
    uint8_t* writeBuffer_ = nullptr;   // aligned to the sector size
    void* writeBufferBlock_ = nullptr;
    size_t writeBufferSize_ = 0;
    uint64_t bytesWritten_ = 0;
    uint32_t bytesWaiting_ = 0;
    Common::CriticalSection lock_;
};

}  // namespace Engine
