// Snapshot volumes: a consistent read-only sector view of a live volume
// while the system keeps writing to it.  The interface is a sector device
// with the operations that prepare the snapshot, hand it the file system's
// block bitmap and tell which sectors the platform is about to overwrite.
// The platforms implement it (the Windows back-end over the raw disk
// library); the defaults here refuse what a platform does not offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "fdisk/simple_disk.h"

namespace Fdisk {

enum SnapshotErrorCode : uint32_t {
    kErrSnapshotHandleUnsupported = 0x102002,
    kErrSnapshotBlockDeviceUnsupported = 0x102003,
    kErrSnapshotLockSequence = 0x102004,
    kErrSnapshotMemorySequence = 0x102005,
    kErrSnapshotHandleSequence = 0x102006,
    kErrSnapshotLockFailed = 0x102007,
    kErrSnapshotBitmapSequence = 0x102008,
    kErrSnapshotReadOnly = 0x102009,
    kErrSnapshotExt2Unsupported = 0x10200A,
    kErrSnapshotVssUnsupported = 0x10200B,
};

// An error of the snapshot codes above, with its catalog text.
Common::Error SnapshotError(uint32_t site1, uint32_t site2, uint32_t code);

// Flags of SnapshotVolume::Prepare.
enum SnapshotPrepareFlag : uint32_t {
    kPrepareReadable = 0x1,      // the volume must become readable (snapshot or direct lock)
    kPrepareCreate = 0x2,        // make the snapshot of the volume's set now
    kPrepareFlavourLocked = 0x4,
    kPrepareFlavourStarted = 0x8,
    kPrepareNotify = 0x10,       // tell the engine's client while the set exists
    kPreferDirect = 0x20,        // read directly when the volume could be locked
    kPrepareRemembered = 0x40,
};

// A VSS component entry handed to the platform: two ids and a short name.
struct SnapshotVssEntry {
    uint8_t writerId[16];
    uint8_t componentId[16];
    char16_t name[16];
};
static_assert(sizeof(SnapshotVssEntry) == 64, "VSS component entry");

// What an ext file system asks of a snapshot that can read its block
// bitmaps as the snapshot holds them.
struct SnapshotBitmapGroup {
    uint64_t bitmapBlock;
    uint8_t uninitialised;   // not read: its bits stay clear
};

struct SnapshotBitmapRequest {
    uint32_t blockSize;
    uint64_t blockCount;
    uint32_t firstDataBlock;
    uint32_t blocksPerGroup;
    uint32_t groupCount;
    const SnapshotBitmapGroup* groups;
    // One bit per block, cleared by the caller: group g's bits go to the
    // blocks from firstDataBlock + g * blocksPerGroup, none at or beyond
    // blockCount.
    uint8_t* bits;
};

class SnapshotVolume : public SimpleDisk {
public:
    ~SnapshotVolume() override = default;

    // Called once per volume before use; flags of SnapshotPrepareFlag.
    virtual Common::Error Prepare(uint32_t flags) = 0;
    // The file system's used-block bitmap (null: every block counts):
    // blocks of `sectorsPerBlock` sectors from `firstBlockSector`.
    virtual Common::Error SetBitmap(uint64_t firstBlockSector, uint32_t sectorsPerBlock, uint64_t blockCount,
                                    const uint8_t* bitmap) = 0;
    // The volume and first sector the platform is about to overwrite;
    // none (null, all ones) when nothing waits.
    virtual Common::Error GetReadInfo(SnapshotVolume*& volume, uint64_t& sector) = 0;
    virtual Common::Error GetVolumeStat(uint64_t& writeCounter) = 0;
    // Read directly under an exclusive lock rather than through a snapshot.
    virtual bool IsDirectKind() const = 0;
    virtual bool IsSnapshotKind() const = 0;
    virtual uint32_t GetBlockSectors() const = 0;
    virtual int32_t GetUnusedAnswer() const = 0;
    // One block of memory for the set, owned by it.
    virtual Common::Error AllocateMemory(size_t size, void*& address) = 0;
    virtual Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) = 0;

    virtual uint64_t GetTempFileId() const { return 0; }
    // Volumes of one key may share a snapshot.
    virtual const void* GetGroupKey() const { return this; }
    virtual bool JoinSet(SnapshotVolume* /*other*/) { return false; }
    virtual Common::Error SetSnapshotHandle(uint64_t /*handle*/);
    virtual Common::Error SetVssEntries(const SnapshotVssEntry* entries, size_t count);
    virtual Common::Error CreateBlockDevice();
    virtual bool HasBlockDevice() const { return false; }
    virtual Common::Error SetExt2Optimization(bool on);
    // Whether ReadSnapshotBitmap can read the block bitmaps in the state the
    // snapshot holds.
    virtual bool SupportsSnapshotBitmap() const { return false; }
    virtual Common::Error ReadSnapshotBitmap(const SnapshotBitmapRequest& request);
};

}  // namespace Fdisk
