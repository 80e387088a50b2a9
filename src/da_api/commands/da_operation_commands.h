// The command handlers of the prepared operation and the context commands
// 62, 102 and 105, with the client command object that command 102 runs.
#pragma once

#include <cstdint>

#include "da_api/commands/da_dispatch.h"

namespace DaApi {

// A client's command object (command 102).  The interface holds it from
// the call on; Release ends it.
class DaClientCommand {
public:
    // Gives the object up: the client frees what it holds.
    virtual void Release() = 0;
    // Carries the command out on the disks (the commit's replay).
    virtual void Apply() = 0;
    // The value kept with its operation record.
    virtual uint64_t RecordData() = 0;
    // Shows the command in the emulated state.
    virtual void Run() = 0;
    // Takes back what Run showed: undo passed the command's pending entry.
    virtual void Undo() = 0;

protected:
    ~DaClientCommand() = default;
};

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
