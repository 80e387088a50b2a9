// The operation context's property operations and the delete, as the
// commands run them: in recording mode on the engine's emulated state only,
// in direct mode (the commit's replay) written to the disks.
#pragma once

#include <cstdint>

namespace DaApi {

// Deletes the current partition: `keepVolume` leaves the platform volume,
// `internal` is a delete on behalf of another operation (no record).
void DeleteCurrent(bool keepVolume, bool internal);

// The property commands (active, type byte, hidden form, table slot,
// letter, label, the disk's LBA flag).
void SetActive();
void SetTypeByte(uint8_t type);
void SetRestoreCode(uint8_t code);
void SetEntrySlot(uint8_t slot);
void SetDriveLetter(uint8_t letter);
// Takes the text over only as far as the caller says: the label is copied.
void SetLabel(const char16_t* label);
void SetDiskFlag(bool on);

}  // namespace DaApi
