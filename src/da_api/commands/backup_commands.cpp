// The backup commands of the command table (29, 143 to 149).
#include "da_api/commands/backup.h"
#include "da_api/commands/da_dispatch.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_state.h"
#include "engine/disk.h"
#include "engine/holder.h"

namespace DaApi {

void CmdBackupDiscard(CommandCall&) { BackupDiscard(); }
void CmdBackupFastCheck(CommandCall&) { BackupFastCheck(); }
void CmdBackupCommit(CommandCall& call) { BackupCommit(call.argument); }
void CmdBackupDisk(CommandCall& call) { BackupSetDiskLevel(*Context().CurrentDisk(), uint32_t(call.argument)); }
void CmdBackupOpMode(CommandCall& call) { BackupSetMode(call.argument != 0); }
void CmdBackupParams(CommandCall& call) { BackupSetOptions(call.argument); }
void CmdBackupPart(CommandCall& call) {
    // A prepared partition that is not yet in the model has no level.
    if (Engine::Holder* holder = Context().CurrentHolder()) BackupSetPartitionLevel(*holder, uint32_t(call.argument));
}
void CmdBackupPrelock(CommandCall& call) { BackupSetClient(call.argument); }
void CmdBackupSpeed(CommandCall& call) { BackupSetWord(uint32_t(call.argument)); }

}  // namespace DaApi
