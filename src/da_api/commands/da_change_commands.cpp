// The commands that change a partition or a disk: each runs the operation
// context's property operation (the text of a label is copied there; the
// dispatcher decides who frees the argument).
#include "da_api/operation/da_context_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_saved_values.h"

namespace DaApi {

void CmdActive(CommandCall&) { SetActive(); }
void CmdDelete(CommandCall&) { DeleteCurrent(false, false); }
void CmdHidden(CommandCall& call) { SetRestoreCode(uint8_t(call.argument)); }
void CmdLabel(CommandCall& call) { SetLabel(ArgumentText(call.argument)); }
void CmdLbaFlag(CommandCall& call) { SetDiskFlag(call.argument != 0); }
void CmdLetter(CommandCall& call) { SetDriveLetter(uint8_t(call.argument)); }
void CmdType(CommandCall& call) { SetTypeByte(uint8_t(call.argument)); }
void CmdIndex(CommandCall& call) { SetEntrySlot(uint8_t(call.argument)); }

}  // namespace DaApi
