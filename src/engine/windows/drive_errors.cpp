// Turns a drive message into its error code and its catalog text, and a library status into an
// error that can stand as a cause. Code and text come from the same row of one constant table,
// found by linear search. A message without a row is not reported as a failure: it gives code 0
// and a null text. The status path starts from an NT status error and, for the CRC status alone,
// chains a drive error behind it.
#define WZT_SOURCE_ID 0x00E01181
#include "engine/windows/drive_errors.h"

#include <iterator>

#include "common/message_catalog.h"

namespace Engine {
namespace {

struct MessageEntry {
    DriveMessage message;
    uint32_t code;
    uint32_t entry;   // catalog entry
};

// Row order carries no meaning, since the search compares the message field. A new message needs
// its own row here, or both lookups come back empty-handed.
const MessageEntry kMessages[] = {
    {DriveMessage::kSectorSize, kErrDriveSectorSize, 1400},
    {DriveMessage::kLock, kErrDriveLock, 1401},
    {DriveMessage::kLoadLibrary, kErrLibraryLoad, 1402},
    {DriveMessage::kInitLibrary, kErrLibraryInit, 1403},
    {DriveMessage::kEmulationMode, kErrLibraryEmulation, 1404},
    {DriveMessage::kAutopartMode, kErrLibraryAutopart, 1405},
    {DriveMessage::kDriveCount, kErrDriveCount, 1406},
    {DriveMessage::kDoneLibrary, kErrDriveCount, 1407},
    {DriveMessage::kOpenDrive, kErrDriveOpen, 1408},
    {DriveMessage::kNotifyDisks, kErrNotifyDisks, 1409},
    {DriveMessage::kNotifyVolumes, kErrNotifyVolumes, 1410},
    {DriveMessage::kNotifyDisk, kErrNotifyDisk, 1411},
    {DriveMessage::kNotifyVolume, kErrNotifyVolume, 1412},
    {DriveMessage::kDisable, kErrDriveDisable, 1413},
    {DriveMessage::kAssignLetter, kErrDriveAssignLetter, 1414},
    {DriveMessage::kCloseDrive, kErrDriveClose, 1415},
    {DriveMessage::kInitializeDrive, kErrDriveInitialize, 1416},
    {DriveMessage::kUnlock, kErrDriveUnlock, 1417},
    {DriveMessage::kDriveInfo, kErrDriveInfo, 1418},
    {DriveMessage::kSkipped, kErrDriveSkipped, 1419},
    {DriveMessage::kTrackZero, kErrDriveTrackZero, 1420},
    {DriveMessage::kSizeZero, kErrDriveSizeZero, 1421},
    {DriveMessage::kVolumeByPath, kErrVolumeByPath, 1422},
    {DriveMessage::kVolumeCount, kErrVolumeCount, 1423},
    {DriveMessage::kOpenVolume, kErrVolumeOpen, 1424},
    {DriveMessage::kOffline, kErrDriveOffline, 1425},
    {DriveMessage::kReadNoBuffer, kErrDriveReadNoBuffer, 1426},
    {DriveMessage::kReadNoHandle, kErrDriveReadNoHandle, 1427},
    {DriveMessage::kReadFailed, kErrDriveRead, 1428},
    {DriveMessage::kWriteNoBuffer, kErrDriveWriteNoBuffer, 1429},
    {DriveMessage::kWriteNoHandle, kErrDriveWriteNoHandle, 1430},
    {DriveMessage::kWriteFailed, kErrDriveWrite, 1431},
    {DriveMessage::kUnknownOperation, kErrDriveUnknownOperation, 1432},
    {DriveMessage::kInvalidateNoHandle, kErrDriveInvalidateNoHandle, 1433},
    {DriveMessage::kInvalidateFailed, kErrDriveInvalidate, 1434},
    {DriveMessage::kCrc, kErrDriveCrc, 1435},
    {DriveMessage::kTransferTooLarge, kErrDriveTransferTooLarge, 1436},
};

// The result points into the constant table, so it stays valid and nobody frees it. Null means no
// row matched, which both callers test before reading a field.
const MessageEntry* Find(DriveMessage message) {
    for (const MessageEntry& e : kMessages)
        if (e.message == message) return &e;
    return nullptr;
}

}  // namespace

uint32_t DriveMessageCode(DriveMessage message) {
    const MessageEntry* e = Find(message);
    return e ? e->code : 0;
}

// For kCrc the row holds 1435, and that number, not the error code, selects the text. Callers must
// be ready for null.
const char16_t* DriveMessageText(DriveMessage message) {
    const MessageEntry* e = Find(message);
    return e ? Common::MessageText(e->entry) : nullptr;
}

// The status is not tested for success here; that is left to the caller.
Common::Error LibraryStatusCause(uint32_t status) {
    Common::Error cause = Common::MakeNtStatusError(status, WZT_SITE(1));
    if (status != kStatusCrcError) return cause;
    // The CRC error goes behind what the status error already carries (the
    // system's text of a status it does not know).
    const Fdisk::Error crc = DriveError(WZT_SITE(2), DriveMessage::kCrc);
    Common::Error inner = cause.GetCause();
    if (inner.IsEmpty()) {
        cause.AddCause(crc);
    } else {
        // The CRC error is hung on the inner cause before that cause is handed back, giving the
        // chain status error, existing cause, CRC error.
        inner.AddCause(crc);
        cause.AddCause(inner);
    }
    return cause;
}

}  // namespace Engine
