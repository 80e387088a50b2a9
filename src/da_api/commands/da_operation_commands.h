// The command handlers of the prepared operation and the context commands
// 62, 102 and 105 (the client command object that command 102 runs is
// declared with the pending list, which holds it).
#pragma once

#include <cstdint>

#include "da_api/commands/da_dispatch.h"
#include "da_api/state/da_pending.h"

namespace DaApi {

void RunObjectCommand(DaClientCommand* object);
void ConvertToDynamic(uint32_t value);
// Clears the current partition's (or free region's) sectors with `passes`
// passes; 0 does nothing.
void ZeroPartition(uint64_t passes);

void CmdContextChange(CommandCall& call);  // 8, 9, 10
void CmdContextNew(CommandCall& call);     // 11 to 14
void CmdParameter(CommandCall& call);      // 109 to 137
void CmdDeploy(CommandCall& call);         // 62
void CmdUserOp(CommandCall& call);         // 102
void CmdWipe(CommandCall& call);           // 105

}  // namespace DaApi
