// Errors of the Windows back-end's drives and local computer: the codes the
// engine's clients see (0x10xxxx) with their catalog texts, and the cause
// made from a failing status of the raw disk library.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_error.h"

namespace Engine {

// One message of the back-end.  Two messages may share a code (the drive
// count and the library shutdown both report 0x100008).
enum class DriveMessage : uint32_t {
    kSectorSize,
    kLock,
    kLoadLibrary,
    kInitLibrary,
    kEmulationMode,
    kAutopartMode,
    kDriveCount,
    kDoneLibrary,
    kOpenDrive,
    kNotifyDisks,
    kNotifyVolumes,
    kNotifyDisk,
    kNotifyVolume,
    kDisable,
    kAssignLetter,
    kCloseDrive,
    kInitializeDrive,
    kUnlock,
    kDriveInfo,
    kSkipped,
    kTrackZero,
    kSizeZero,
    kVolumeByPath,
    kVolumeCount,
    kOpenVolume,
    kOffline,
    kReadNoBuffer,
    kReadNoHandle,
    kReadFailed,
    kWriteNoBuffer,
    kWriteNoHandle,
    kWriteFailed,
    kUnknownOperation,
    kInvalidateNoHandle,
    kInvalidateFailed,
    kCrc,
    kTransferTooLarge,
};

enum DriveErrorCode : uint32_t {
    kErrDriveSectorSize = 0x100002,
    kErrDriveLock = 0x100003,
    kErrLibraryLoad = 0x100004,
    kErrLibraryInit = 0x100005,
    kErrLibraryEmulation = 0x100006,
    kErrLibraryAutopart = 0x100007,
    kErrDriveCount = 0x100008,   // also the library shutdown
    kErrDriveOpen = 0x100009,
    kErrNotifyDisks = 0x10000A,
    kErrNotifyVolumes = 0x10000B,
    kErrNotifyDisk = 0x10000C,
    kErrNotifyVolume = 0x10000D,
    kErrDriveDisable = 0x10000F,
    kErrDriveAssignLetter = 0x100010,
    kErrDriveClose = 0x100011,
    kErrDriveInitialize = 0x100012,
    kErrDriveUnlock = 0x100013,
    kErrDriveInfo = 0x100014,
    kErrDriveSkipped = 0x100015,
    kErrDriveTrackZero = 0x100016,
    kErrDriveSizeZero = 0x100017,
    kErrVolumeByPath = 0x10001F,
    kErrVolumeCount = 0x100021,
    kErrVolumeOpen = 0x100022,
    kErrDriveCrc = 0x100155,
    kErrDriveOffline = 0x100403,
    kErrDriveReadNoBuffer = 0x1000D5,
    kErrDriveReadNoHandle = 0x1000D6,
    kErrDriveRead = 0x1000D7,
    kErrDriveWriteNoBuffer = 0x1000D8,
    kErrDriveWriteNoHandle = 0x1000D9,
    kErrDriveWrite = 0x1000DA,
    kErrDriveUnknownOperation = 0x1000DB,
    kErrDriveInvalidateNoHandle = 0x1000DC,
    kErrDriveInvalidate = 0x1000DD,
    // One call of the library moves at most 2^32 - 1 sectors: a larger
    // request is refused before the call instead of being cut short.
    kErrDriveTransferTooLarge = 0x1001B0,
};

// The raw disk library reports a CRC failure with this status.
constexpr uint32_t kStatusCrcError = 23;

uint32_t DriveMessageCode(DriveMessage message);
// The catalog text of the message; null when the catalog lacks it.
const char16_t* DriveMessageText(DriveMessage message);

inline Fdisk::Error DriveError(uint32_t site1, uint32_t site2, DriveMessage message) {
    return Fdisk::Error(site1, site2, DriveMessageCode(message), DriveMessageText(message));
}

// The cause made from a failing library status: code 9 with the status as
// parameter "code"; a CRC failure carries the CRC error behind it.
Common::Error LibraryStatusCause(uint32_t status);

// The message's error with the status's cause attached.
inline Fdisk::Error DriveStatusError(uint32_t site1, uint32_t site2, DriveMessage message, uint32_t status) {
    return Fdisk::WithCause(DriveError(site1, site2, message), LibraryStatusCause(status));
}

}  // namespace Engine
