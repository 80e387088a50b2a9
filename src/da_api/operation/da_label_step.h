// The label step of the operation context: a new volume label (command 75)
// and the pending check request (command 26).  Both wait in the
// partition's parameter block until the commit; in direct mode (the
// commit's replay) they are written to the volume, by the system when it
// holds the volume, else through the resizer.  A write that fails is
// refused with error word 13, which does not stop the commit.
#pragma once

namespace DaApi {

// Command 75: the label (cut to 32 characters; null counts as empty).
void SetVolumeLabel(const char16_t* label);
// Command 26: the volume is checked when its pending parameters are
// written.
void ApplyPendingParameters();

}  // namespace DaApi
