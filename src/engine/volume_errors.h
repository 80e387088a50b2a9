// Error codes of the volume handlers and of the Windows volumes and
// snapshots (0x10xxxx engine errors with catalog texts).
#pragma once

#include <cstdint>

#include "fdisk/fdisk_error.h"

namespace Engine {

enum VolumeErrorCode : uint32_t {
    // ---- the base handler: operations a platform does not supply ---------
    kErrBaseVolCreateInt = 0x100023,
    kErrBaseVolExtend = 0x100027,
    kErrBaseVolWriteCounter = 0x100028,
    kErrBaseVolLockFast = 0x100029,
    kErrBaseVolGetLetter = 0x100084,

    // ---- Windows volumes -------------------------------------------------
    kErrWinVolCreateNoDisk = 0x100024,
    kErrWinVolCreate = 0x100025,
    kErrWinVolDelete = 0x10002D,
    kErrWinVolExtend = 0x10002E,
    kErrWinVolWriteCounter = 0x10002F,
    kErrWinVolLockFast = 0x100030,
    kErrWinVolLockFull = 0x100031,
    kErrWinVolTmpUnlock = 0x100032,
    kErrWinVolDismount = 0x100033,
    kErrWinVolUnhide = 0x100034,
    kErrWinVolUnlock = 0x100035,
    kErrWinVolOpenFilesNotCreated = 0x100036,
    kErrWinVolOpenFiles1 = 0x100037,
    kErrWinVolOpenFiles2 = 0x100038,
    kErrWinVolWriteCounterNotCreated = 0x100039,
    kErrWinVolLockSystem = 0x10003F,
    kErrWinVolAutopartClose = 0x100040,
    kErrWinVolSetLetter = 0x100041,
    kErrWinVolLetterNotCreated = 0x10008C,
    kErrWinVolLetterInfo = 0x10008D,
    kErrWinVolLocationsNotCreated = 0x10008E,
    kErrWinVolLocations1 = 0x10008F,
    kErrWinVolLocationsMemory = 0x100090,
    kErrWinVolLocations2 = 0x100091,
    kErrWinVolLocationsAnswerMemory = 0x100092,
    kErrWinVolFlagsNotCreated = 0x1000C0,
    kErrWinVolFlags = 0x1000C1,
    kErrWinVolGuidNotCreated = 0x1000C2,
    kErrWinVolGuid1 = 0x1000C3,
    kErrWinVolGuidShort = 0x1000C4,
    kErrWinVolGuidIdMemory = 0x1000C5,
    kErrWinVolGuid2 = 0x1000C6,
    kErrWinVolGuidMemory = 0x1000C8,
    kErrWinVolPathNotCreated = 0x1000C9,
    kErrWinVolPath = 0x1000CA,
    kErrWinVolDevNameNotCreated = 0x1000CB,
    kErrWinVolDevName = 0x1000CC,
    kErrWinVolDevNameMemory = 0x1000CD,
    kErrWinVolReadNoBuffer = 0x1000CE,
    kErrWinVolReadNotCreated = 0x1000CF,
    kErrWinVolRead = 0x1000D0,
    kErrWinVolWriteNoBuffer = 0x1000D1,
    kErrWinVolWriteNotCreated = 0x1000D2,
    kErrWinVolWrite = 0x1000D3,
    kErrWinVolUnknownOperation = 0x1000D4,

    // ---- Windows snapshots -----------------------------------------------
    kErrSnapStart = 0x10C442,
    kErrSnapUnlock = 0x10C443,
    kErrSnapUnlockVolume = 0x10C444,
    kErrSnapParams = 0x10C445,
    kErrSnapIncompatible = 0x10C446,
    kErrSnapCreate = 0x10C447,
    kErrSnapAddVolume = 0x10C448,
    kErrSnapLock = 0x10C449,
    kErrSnapReadInfo = 0x10C44A,
    kErrSnapInconsistent = 0x10C44B,
    kErrSnapMemory = 0x10C44C,
    kErrSnapBlockLimit = 0x10C44D,
    kErrSnapSetBitmap = 0x10C44E,
    kErrSnapVolumeStat = 0x10C44F,
    kErrSnapFileIdsMemory = 0x10C450,
    kErrSnapFileIds = 0x10C451,
    kErrSnapTempFolder = 0x10C452,
    kErrSnapTempName = 0x10C453,
    kErrSnapTempCreate = 0x10C454,
    kErrSnapTempWrite = 0x10C456,
    kErrSnapTempShortWrite = 0x10C457,
    kErrSnapTempRead = 0x10C458,
    kErrSnapTempShortRead = 0x10C459,
    kErrSnapRead = 0x10C45A,
    kErrSnapTempInfo = 0x10C465,
    kErrSnapNoStore = 0x10C466,
};

// The catalog text of a volume code; null for an unknown code.
const char16_t* VolumeCodeText(uint32_t code);

inline Fdisk::Error VolumeError(uint32_t site1, uint32_t site2, uint32_t code) {
    return Fdisk::Error(site1, site2, code, VolumeCodeText(code));
}

// The snapshot's block count does not fit the library: the count is the
// error's 64-bit parameter "blocks".
Common::Error BlockLimitError(uint32_t site1, uint32_t site2, uint64_t blocks);

// A direct read of a snapshot's volume failed: the snapshot read code
// (kErrSnapRead) with the text that names the volume.
Fdisk::Error SnapshotDirectReadError(uint32_t site1, uint32_t site2);

}  // namespace Engine
