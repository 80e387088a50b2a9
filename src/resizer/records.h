// The records the resizers exchange with their callers: the generic
// partition record, the parameter block of an operation and the request
// record that the request driver runs.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "resizer/helpers.h"

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class Bitmap;
class NumberArray;
class SectorBuffer;
class ChunkEnumerator;
class ResizerCallback;
class FileCallback;

// The generic partition record.  Plain data, zeroed by the constructor;
// copies share the error reference.
struct PartitionInfo {
    Fdisk::SimpleDisk* disk = nullptr;   // not owned; null: no disk (layouts only)
    uint32_t sectorSize = 0;
    uint64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint64_t trackedSectors[4] = {};     // absolute sectors carried along with the file system
    uint8_t* cancelFlag = nullptr;       // caller's byte; null: never cancelled
    uint32_t kind = 0;                   // in: the hinted kind; out: the recognised one
    uint32_t candidateKinds = 0;         // bit k (1..16): detection may try kind k
    Common::Error error;                 // outcome of the last query that filled the record
    uint32_t conditionFlags = 0;
    uint64_t fsSectors = 0;
    uint32_t sectorsPerBlock = 0;
    uint64_t blockCount = 0;
    uint64_t freeBlocks = 0;
    // Kind-specific values (FAT, NTFS, ext); zero otherwise.
    uint32_t reservedSectors = 0;
    uint32_t fsOptions = 0;
    uint32_t fatSize = 0;
    uint8_t fatCount = 0;
    uint32_t rootSize = 0;
    uint32_t usedRootEntries = 0;
    uint32_t inodeSize = 0;
    uint64_t inodeCount = 0;
    uint32_t bytesPerInode = 0;
    char16_t volumeLabel[kLabelUnits] = {};
    uint8_t volumeId[16] = {};
    uint64_t snapshotCounter = 0;
    uint64_t minimumSectors = 0;         // 0: not computed or not below the size
    uint8_t complete = 0;                // counts came from the control structures
    uint64_t totalFileBytes = 0;
    uint64_t badBlockCount = 0;
    uint64_t freeInodeCount = 0;
    uint64_t filesCount = 0;
    uint64_t directoriesCount = 0;
    uint64_t kindValues[8] = {};
    uint8_t kindData[128] = {};
};

// The parameter block of an operation (zeroed before use).
struct OperationParameters {
    uint32_t fs = 0;                     // target kind
    uint32_t blockSize = 0;              // sectors per block; 0: the processor's choice
    uint32_t reservedSectors = 0;
    uint8_t fatCount = 0;
    uint16_t rootSize = 0;
    uint8_t enable64KClusters = 0;
    uint32_t bytesPerInode = 0;
    uint32_t fsOptions = 0;
    uint32_t fsOptionsMask = 0;
    uint8_t disableFitting = 0;
    uint8_t minimizeSize = 0;
    uint8_t newSerialNumber = 0;
    uint8_t setVolumeLabel = 0;
    char16_t volumeLabel[kLabelUnits] = {};
    uint32_t extPartitionStart = 0;      // hidden sectors count from here
    uint8_t doNotFixGeometry = 0;
    const char16_t* mergeDirName = nullptr;
    ResizerCallback* callback = nullptr;
    uint64_t* callbackParent = nullptr;
    // The check request (the command interface's command 26 sets it): FAT
    // and NTFS mark the new or relabelled volume dirty, so the system
    // checks it at its next start.
    uint8_t markDirty = 0;
    // ext: the kind-specific word its layout reads.
    uint32_t kindWord = 0;
    // FAT: let FAT32 go below 65536 clusters; align the data area to this
    // many sectors (0: none).
    uint8_t allowSmallFat32 = 0;
    uint32_t alignment = 0;
    // FAT, in place with the old layout kept: the first this many clusters
    // are left free (what they hold moves elsewhere), the room a larger
    // system area is then written into.
    uint32_t keepFirstBlocksFree = 0;
    // FAT, in place, a volume whose FATs are read through the first copy:
    // the copies become one FAT as long as all of them, its entries past
    // the old clusters free, and the volume takes the clusters that FAT and
    // the partition hold.  No cluster moves and every chain stays: a nearly
    // full volume gains the room a grow needs to clear for a larger system
    // area.
    uint8_t joinFatCopies = 0;
};

// Request flags.
enum RequestFlag : uint32_t {
    kReqQuick = 0x1,
    kReqMode2 = 0x2,
    kReqDetect = 0x8,
    kReqRead = 0x10,
    kReqReadSnapshot = 0x20,
    kReqFromRecord = 0x40,
    kReqLabel = 0x80,
    kReqTarget = 0x100,
    kReqFormat = 0x200,
    kReqResize = 0x400,
    kReqMerge = 0x800,
    kReqFinalize = 0x1000,
    kReqBitmap = 0x2000,
    kReqCopyBitmap = 0x4000,
    kReqRemapTable = 0x8000,
    kReqBlockMaps = 0x10000,
    kReqFileCallback = 0x20000,
    kReqFileFilter = 0x40000,
    kReqChunks = 0x80000,
    kReqAlternate = 0x100000,
    kReqReplayDisk = 0x200000,
    kReqModifying = 0x239180,
};

// One operation: the driver creates the processors, calls their slots in a
// fixed order and destroys them before it returns.
struct ResizeRequest {
    uint32_t flags = 0;
    OperationParameters* params = nullptr;
    PartitionInfo* source = nullptr;
    PartitionInfo* second = nullptr;
    PartitionInfo* destination = nullptr;
    uint8_t* partlyWritten = nullptr;
    NumberArray* remapInit = nullptr;
    Bitmap* bitmap = nullptr;
    NumberArray* remapTable = nullptr;
    Bitmap* blockMap = nullptr;
    SectorBuffer* blockMapBuffer = nullptr;
    Bitmap* unchangedMap = nullptr;
    FileCallback* fileCallback = nullptr;
    Bitmap* filterOrBlocks = nullptr;
    uint8_t excludePagefiles = 0;
    uint64_t excludedFile = 0;
    uint32_t fileCallbackValue = 0;
    uint32_t chunkSize = 0;
    ChunkEnumerator** enumeratorOut = nullptr;
    Fdisk::SimpleDisk** replayDiskOut = nullptr;

    // Raises on failure.
    void Execute();
};

}  // namespace resizer
