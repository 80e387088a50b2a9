// Error codes of the object model (0x10xxxx, engine errors with catalog
// texts).
#pragma once

#include <cstdint>

#include "fdisk/fdisk_error.h"

namespace Engine {

enum EngineErrorCode : uint32_t {
    kErrBaseDiskCount = 0x100001,
    kErrZeroSectorSize = 0x100019,
    kErrSectorSizeNotPowerOf2 = 0x10001A,
    kErrSectorBufferAlloc = 0x10001B,
    kErrSignatureNoDisk = 0x10001C,
    kErrSignatureRead = 0x10001D,
    kErrSignatureDisable = 0x10001E,
    kErrBaseVolumeCount = 0x100020,
    kErrEmulatedCount = 0x1000BC,
    kErrEmulatedParameters = 0x1000BD,
    kErrEmulatedMemory = 0x1000BE,
    kErrEmulatedConstruction = 0x1000BF,
    kErrBaseOpInt = 0x1000E1,
    kErrRemovedDisk = 0x1000E2,
    kErrEasyVolAccess = 0x1000EA,
    kErrEmulatedNoBuffer = 0x1000EB,
    kErrEmulatedNotOpen = 0x1000EC,
    kErrBaseVolOpInt = 0x1000ED,
    kErrBaseVolLockFull = 0x10002A,
    kErrBaseVolTmpUnlock = 0x10002B,
    kErrBaseVolUmount = 0x10002C,
    kErrBaseVolGetFlags = 0x100083,
    kErrSmartLockPending = 0x10003A,
    kErrSmartLockFailed = 0x10003B,
    kErrSmartLockDismount = 0x10003C,
    kErrTmpUnlockMixed = 0x10003D,
    kErrTmpUnlockLocked = 0x10003E,
    // A partition table could not be written (the cause is the I/O error).
    kErrTableWrite = 0x1001A0,
    // Sector 0 could not be read before the MBR was rebuilt and written.
    kErrTableWriteRead = 0x1001A1,
    // A start, gap or count does not fit the 32-bit fields of an MBR entry.
    kErrEntryRange = 0x1001A2,
    // Archive disks.
    kErrArchiveNoImage = 0x1000E7,
    kErrArchivePlainNoImage = 0x1000E8,
    kErrArchivePlainIo = 0x1000E9,
    // Offline volume location.
    kErrLocationNoDir = 0x100085,
    kErrLocationSystemPath = 0x100086,
    kErrLocationNoRecords = 0x100087,
    kErrLocationNoMachine = 0x100089,
    kErrLocationVolumeIndex = 0x10008A,
    kErrLocationOpenVolume = 0x10008B,
    kErrLocationNotMirror = 0x100158,
    kErrLocationLdmType = 0x100159,
};

// The catalog text of an object-model code; null for an unknown code.
const char16_t* EngineCodeText(uint32_t code);

inline Fdisk::Error EngineError(uint32_t site1, uint32_t site2, uint32_t code) {
    return Fdisk::Error(site1, site2, code, EngineCodeText(code));
}

}  // namespace Engine
